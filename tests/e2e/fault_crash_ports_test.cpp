// keldrun killed after it created the VM with its forwarded port but before
// the first checkpoint: the restarted job must still report the port that
// the registered VM forwards, or its web graphics are lost for good.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

int host_port_in(const std::string& xml) {
    size_t at = xml.find("<host_port>");
    return at == std::string::npos ? 0 : atoi(xml.c_str() + at + 11);
}

TEST(CrashRestartPorts, KillBeforeTheFirstCheckpointKeepsTheForwardedPort) {
    E2E_SLOT e;
    // The first start of the VM takes a while: the wrapper is killed inside it.
    e.set_scenario("hang startvm 5 first 1\n");
    e.job(
        basic_job("<job_duration>6</job_duration><enable_network/>"
                  "<pf_guest_port>80</pf_guest_port>"));
    pid_t c = e.start({"--field", "result_name=abc"}, {}, 60);
    CLIENT_GUARD guard_c(c);
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] { return e.calls().find("\"startvm\"") != std::string::npos; }, 30))
        << e.log();
    std::string calls = e.calls();
    size_t rule = calls.find("\"--natpf1\",\"");
    ASSERT_NE(rule, std::string::npos) << calls;
    // The rule is "name,tcp,127.0.0.1,HOST,,GUEST".
    std::string text = calls.substr(rule + 12, calls.find('"', rule + 12) - rule - 12);
    int created_port = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%*[^,],tcp,%*[^,],%d", &created_port), 1) << text;
    pid_t w = wrapper_pid(c);
    ASSERT_GT(w, 0);
    kill(w, SIGKILL);
    ASSERT_EQ(E2E_SLOT::wait_for(c, 30), 0);
    EXPECT_FALSE(e.exists("vbox_checkpoint.txt"));

    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_EQ(host_port_in(e.read("vbox_port_forward.xml")), created_port)
        << e.read("vbox_port_forward.xml") << "\n"
        << e.read("vbox_checkpoint.txt");
    EXPECT_NE(e.transcript().find("http://localhost:" + std::to_string(created_port)),
              std::string::npos)
        << "the client was not told the forwarded port";
}

}  // namespace
