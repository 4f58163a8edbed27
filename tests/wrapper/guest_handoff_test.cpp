// Hand-off to the guest's floppy, the port reports and the throttles.
#include "wrapper/guest_handoff.h"

#include <gtest/gtest.h>
#include <string.h>

#include "api/app_init_data.h"
#include "floppyio/floppy_io.h"
#include "tests/test_dir.h"
#include "tests/wrapper/simulated_vbox.h"
#include "vm/virtual_machine.h"
#include "wrapper/client_link.h"
#include "wrapper/job_description.h"

namespace {

// Gives each test its own directory, VM, job and client link. The tests use bare file names, which
// resolve inside that directory.
class GuestHandoff : public testing::Test {
  protected:
    GuestHandoff() {
        vm.vm_name = "kavro_test";
        vm.virtualbox_version = "7.0.14";  // bandwidth groups need 4.2.0 or newer
        // The link's two outlets are replaced by recorders, so a test can see which addresses were
        // told to the client and that none were told when none should be.
        client.web_graphics_url = [this](const char* u) { urls.push_back(u); };
        client.remote_desktop_addr = [this](const char* a) { addrs.push_back(a); };
    }

    // What the guest side of the floppy reads.
    std::string guest_reads() {
        // Reads the image that vm.floppy has written, so it must exist already and keep its
        // contents when it is opened a second time.
        FloppyIO guest("vm_floppy.img", F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
        return guest.receive();
    }

    // Declared first, so the directory is entered before the other members are built and left only
    // after they are destroyed.
    TEST_DIR slot{TEST_DIR::ENTER};
    SIMULATED_VBOX fake;
    VIRTUAL_MACHINE vm;
    JOB_DESCRIPTION job;
    APP_INIT_DATA aid;
    CLIENT_LINK client;
    std::vector<std::string> urls, addrs;
};

TEST_F(GuestHandoff, FloppyGetsTheWholeInitDataOrTheEnvironmentLines) {
    std::string init(20000, 'x');  // longer than the floppy region
    // The marker is 15 characters long and replaces 15, so the text stays at 20000 and its
    // beginning can be told from the filler.
    init.replace(0, 15, "<app_init_data>");
    TEST_DIR::write_file("init_data.xml", init);
    vm.settings.enable_floppyio = true;
    vm.floppy.reset(new FloppyIO("vm_floppy.img", 0));
    send_init_data_to_floppy(aid, job, vm);
    // Text that is too long is cut at its end, not refused: the guest gets the first 14334 of the
    // 20000 characters.
    EXPECT_EQ(guest_reads(), init.substr(0, 14334));

    // The same call now builds its lines from aid instead of sending the file. The exact
    // comparison also shows that nothing of the longer first message is left behind.
    job.enable_vorn_dataformat = true;
    strcpy(aid.user_name, "ann");
    strcpy(aid.authenticator, "key");
    aid.userid = 5;
    aid.hostid = 6;
    aid.user_total_credit = 12.5;
    send_init_data_to_floppy(aid, job, vm);
    EXPECT_EQ(guest_reads(),
              "KAVRO_USERNAME=ann\nKAVRO_AUTHENTICATOR=key\nKAVRO_USERID=5\nKAVRO_HOSTID=6\n"
              "KAVRO_USER_TOTAL_CREDIT=12.5\nKAVRO_HOST_TOTAL_CREDIT=0\n");
}

TEST_F(GuestHandoff, PortReportsOnlyForPortsInUse) {
    // A guest port alone is not enough: with host port 0 neither the client nor the report file is
    // told anything.
    vm.settings.pf_guest_port = 80;
    vm.pf_host_port = 0;  // no forwarding rule was made
    vm.remote_desktop_port = 0;
    report_port_forward(vm, client);
    report_remote_desktop(vm, client);
    EXPECT_TRUE(urls.empty());
    EXPECT_TRUE(addrs.empty());
    EXPECT_EQ(TEST_DIR::read_file("vbox_port_forward.xml"), "");

    vm.pf_host_port = 40123;
    vm.remote_desktop_port = 5902;
    report_port_forward(vm, client);
    report_remote_desktop(vm, client);
    EXPECT_EQ(urls, std::vector<std::string>{"http://localhost:40123"});
    EXPECT_EQ(addrs, std::vector<std::string>{"localhost:5902"});
    EXPECT_NE(TEST_DIR::read_file("vbox_port_forward.xml").find("<host_port>40123</host_port>"),
              std::string::npos);
    EXPECT_NE(TEST_DIR::read_file("vbox_remote_desktop.xml").find("<host_port>5902</host_port>"),
              std::string::npos);
}

TEST_F(GuestHandoff, ThrottlesFromThePreferences) {
    struct Case {
        double cpu, down, up;
        const char* cap;
        const char* limit;  // nullptr: no bandwidth command
    };
    // The cap is cut to a whole percent but kept at 1 or more: 99.9 gives 99 and 0.5 gives 1,
    // while 0 means no cap, so 100. The lower of the two rates sets the limit, and a rate of 0
    // does not count: 4096 and 2048 give 2K, and so do 0 and 2048.
    const Case cases[] = {
        {0, 0, 0, "cpuexecutioncap 100", nullptr},
        {0.5, 0, 2048, "cpuexecutioncap 1", "--limit 2K"},
        {99.9, 4096, 2048, "cpuexecutioncap 99", "--limit 2K"},
        {50, 500, 0, "cpuexecutioncap 50", "--limit 1024G"},  // below 1 KB/s is 0 KB/s
    };
    for (const Case& c : cases) {
        // The recorded commands would otherwise add up over the rows, and each count below expects
        // exactly one from its own row.
        fake.commands.clear();
        aid.global_preferences.cpu_usage_limit = c.cpu;
        aid.global_preferences.max_bytes_sec_down = c.down;
        aid.global_preferences.max_bytes_sec_up = c.up;
        apply_throttles(aid, vm);
        EXPECT_EQ(fake.count(c.cap), 1) << c.cap;
        if (c.limit) {
            EXPECT_EQ(fake.count(c.limit), 1) << c.limit;
        } else {
            EXPECT_EQ(fake.count("bandwidthctl"), 0);
        }
    }
}

}  // namespace
