// keldrun end to end when the VM process is killed from outside mid-job: the
// loop must see the VM stop, say so, end with the premature-shutdown status
// and leave nothing registered.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(VmKilled, LoopReportsPrematureShutdownAndCleansUp) {
    for (int sig : {SIGKILL, SIGTERM}) {
        E2E_SLOT e;
        e.job(
            basic_job("<job_duration>60</job_duration><enable_network/>"
                      "<pf_guest_port>80</pf_guest_port>"));
        pid_t client = e.start({"--field", "result_name=abc"}, {}, 90);
        CLIENT_GUARD guard_client(client);
        ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
        std::vector<pid_t> vms = vm_processes(e);
        ASSERT_EQ(vms.size(), 1u) << "signal " << sig;
        ASSERT_EQ(kill(vms[0], sig), 0);

        ASSERT_EQ(E2E_SLOT::wait_for(client, 90), 0) << e.log();
        std::string log = e.log();
        EXPECT_EQ(E2E_SLOT::count(log, "VM Premature Shutdown Detected."), 1) << log;
        // The VM process is not the wrapper's child: no exit status to read.
        EXPECT_NE(e.summary().find("\"exit_status\":194"), std::string::npos) << e.summary();
        EXPECT_FALSE(e.exists("kavro_finish_called"));
        EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << "signal " << sig;
        EXPECT_EQ(disks_registered(e), 0);
        EXPECT_TRUE(vm_processes(e).empty());
    }
}

}  // namespace
