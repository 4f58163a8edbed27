/*
 * Pins the exact texts handed to the guest and written to the port reports, and the arithmetic
 * behind the throttles. The functions take plain values and return their result, so no VM, floppy
 * or directory is set up.
 */
#include "wrapper/handoff_text.h"

#include <gtest/gtest.h>

TEST(EnvironmentHandoffText, SixLinesInOrder) {
    EXPECT_EQ(environment_handoff_text("", "abc123", 17, 42, 0, 1234.5),
              "KAVRO_USERNAME=\n"
              "KAVRO_AUTHENTICATOR=abc123\n"
              "KAVRO_USERID=17\n"
              "KAVRO_HOSTID=42\n"
              "KAVRO_USER_TOTAL_CREDIT=0\n"
              "KAVRO_HOST_TOTAL_CREDIT=1234.5\n");
    // Credits are printed with up to 17 significant digits, enough to read the same double back:
    // 0.1 becomes 0.10000000000000001, while 1e20 stays short.
    std::string t = environment_handoff_text("Ann Lee", "k", -1, 0, 0.1, 1e20);
    EXPECT_NE(t.find("KAVRO_USERNAME=Ann Lee\n"), std::string::npos);
    EXPECT_NE(t.find("KAVRO_USER_TOTAL_CREDIT=0.10000000000000001\n"), std::string::npos) << t;
    EXPECT_NE(t.find("KAVRO_HOST_TOTAL_CREDIT=1e+20\n"), std::string::npos) << t;
}

TEST(ReportFiles, ExactTexts) {
    EXPECT_EQ(port_forward_xml(40001, 80),
              "<port_forwarding>\n  <rule>\n    <host_port>40001</host_port>\n    "
              "<guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n");
    EXPECT_EQ(remote_desktop_xml(5901),
              "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
}

TEST(Throttles, CpuCapFromPreference) {
    // Zero means no limit, hence 100; other values lose their fraction and are held to 1 to 100.
    // 1e300 does not fit an int, so the upper bound has to be applied before the conversion.
    const std::pair<double, int> cases[] = {{0, 100}, {0.5, 1}, {99.9, 99}, {50, 50},
                                            {-5, 1},  {1, 1},   {100, 100}, {1e300, 100}};
    for (auto [limit, cap] : cases) EXPECT_EQ(cpu_cap_percent(limit), cap) << limit;
}

TEST(Throttles, NetworkLimitIsTheSmallerNonZero) {
    struct Case {
        double down, up, limit;
    };
    const Case cases[] = {{0, 2048, 2048}, {4096, 2048, 2048}, {2048, 0, 2048},
                          {0, 0, 0},       {1000, 5000, 1000}, {3000, 3000, 3000}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(network_limit_bytes(c.down, c.up), c.limit) << c.down << " " << c.up;
    }
}
