// keldrun end to end when the VM process is stopped from outside mid-job.
// Killed, the VM has stopped: the loop must see it, say so, end with the
// premature-shutdown status and leave nothing registered. Sent a signal that
// VBoxHeadless answers by saving the VM's state (VBoxHeadless.cpp: SIGHUP,
// SIGINT, SIGTERM), the job is not done: it is given back with the VM and its
// state kept, and the restart goes on from them.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(VmKilled, LoopReportsPrematureShutdownAndCleansUp) {
    E2E_SLOT e;
    e.job(
        basic_job("<job_duration>60</job_duration><enable_network/>"
                  "<pf_guest_port>80</pf_guest_port>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {}, 90);
    CLIENT_GUARD guard_client(client);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    std::vector<pid_t> vms = vm_processes(e);
    ASSERT_EQ(vms.size(), 1u);
    ASSERT_EQ(kill(vms[0], SIGKILL), 0);

    ASSERT_EQ(E2E_SLOT::wait_for(client, 90), 0) << e.log();
    std::string log = e.log();
    EXPECT_EQ(E2E_SLOT::count(log, "VM Premature Shutdown Detected."), 1) << log;
    // The VM process is not the wrapper's child: no exit status to read.
    EXPECT_NE(e.summary().find("\"exit_status\":194"), std::string::npos) << e.summary();
    EXPECT_FALSE(e.exists("kavro_finish_called"));
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_EQ(disks_registered(e), 0);
    EXPECT_TRUE(vm_processes(e).empty());
}

// Without a duration a stopped VM is a finished job: a saved one was taken
// for one, reported a success and deleted with its state.
TEST(VmKilled, ASavedVmIsGivenBackKeptAndTheRestartGoesOn) {
    for (int sig : {SIGTERM, SIGHUP}) {
        std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        E2E_SLOT e;
        e.job(basic_job(""));
        pid_t client = e.start({"--field", "result_name=abc"}, {}, 90);
        CLIENT_GUARD guard_client(client);
        // No duration, so no progress to wait for: the loop's first
        // preference step says it runs.
        ASSERT_TRUE(E2E_SLOT::wait_until(
            [&] { return e.log().find("Checkpoint Interval is now") != std::string::npos; }, 60))
            << e.log();
        std::vector<pid_t> vms = vm_processes(e);
        ASSERT_EQ(vms.size(), 1u) << name;
        ASSERT_EQ(kill(vms[0], sig), 0);

        ASSERT_EQ(E2E_SLOT::wait_for(client, 90), 0) << name << "\n" << e.log();
        std::string log = e.log();
        EXPECT_EQ(e.read("kavro_temporary_exit"), "86400\nVM was saved outside of keldrun.\n")
            << name << "\n"
            << log;
        EXPECT_FALSE(e.exists("kavro_finish_called")) << name << "\n" << log;
        EXPECT_NE(log.find("keldrun verdict: outcome=rescheduled cause=vm-saved"),
                  std::string::npos)
            << log;
        EXPECT_NE(
            e.vboxmanage({"showvminfo", VM_ABC, "--machinereadable"}).find("VMState=\"saved\""),
            std::string::npos)
            << name << ": the VM and its state are not kept";

        unlink((e.slot + "/kavro_temporary_exit").c_str());  // the client takes it
        e.job(basic_job("<job_duration>4</job_duration>"));
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << name;
        EXPECT_TRUE(e.exists("kavro_finish_called")) << name << "\n" << e.log();
        EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
        EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << name;
        EXPECT_TRUE(vm_processes(e).empty()) << name;
    }
}

}  // namespace
