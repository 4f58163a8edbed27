// keldrun end to end when the started VM never names its process in
// VBox.log: the start fails, and the VM it started must not run on or stay
// registered.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(NoProcessId, TheStartedVmIsPoweredOffAndRemoved) {
    E2E_SLOT e;
    e.set_scenario("guest no-pid-line\n");
    e.job(basic_job("<job_duration>60</job_duration>"));
    // The 46 s wait for the process id, shortened for the test.
    setenv("KELDRUN_TEST_PID_WAIT", "3", 1);
    pid_t client = e.start({"--field", "result_name=abc"}, {}, 90);
    unsetenv("KELDRUN_TEST_PID_WAIT");
    CLIENT_GUARD guard_client(client);
    ASSERT_EQ(E2E_SLOT::wait_for(client, 90), 0) << e.log();

    std::string log = e.log();
    EXPECT_NE(log.find("VM failed to start."), std::string::npos) << log;
    // kavro_finish(-182): the low byte of the timeout code.
    EXPECT_NE(e.summary().find("\"exit_status\":74"), std::string::npos) << e.summary();
    EXPECT_NE(log.find("keldrun verdict: outcome=failure cause=no-process-id status=74"),
              std::string::npos)
        << log;
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e) << log;
    EXPECT_EQ(disks_registered(e), 0) << e.vboxmanage({"list", "hdds"});
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10))
        << "the VM started without a process id still runs\n"
        << log;
}

}  // namespace
