// A restart after runs killed while the VM was busy. SIGKILL ends keldrun,
// not the VBoxManage call it was waiting for: the first run is killed during
// a long snapshot that cannot be cancelled, so its watchdog's power-off is
// refused until that snapshot ends;
// the second is killed while it waits for that watchdog. The third start must
// wait the VM out and run the job, not give it back for a day.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

// A snapshot without --live shows as "onlinesnapshotting" (paused for it);
// one with --live as "livesnapshotting".
bool snapshotting(const E2E_SLOT& e) {
    std::string info = e.vboxmanage({"showvminfo", VM_ABC, "--machinereadable"});
    return info.find("VMState=\"onlinesnapshotting\"") != std::string::npos ||
           info.find("VMState=\"livesnapshotting\"") != std::string::npos;
}

// Kills the keldrun under client c and waits for the client to end.
void kill_wrapper(const E2E_SLOT& e, pid_t c, const char* where) {
    pid_t w = wrapper_pid(c);
    ASSERT_GT(w, 0) << where << ": keldrun ended by itself\n" << e.summary() << e.log();
    kill(w, SIGKILL);
    ASSERT_EQ(E2E_SLOT::wait_for(c, 30), 0) << where;
    ASSERT_NE(e.summary().find("\"signal\":9"), std::string::npos) << where << e.summary();
}

TEST(CrashRestartBusyVm, RestartWaitsOutTheCallsOfKilledRuns) {
    E2E_SLOT e;
    LEFTOVER_CALLS_GUARD calls_guard(e);
    e.set_scenario("guest snapshot-seconds 10\nguest snapshot-uncancelable\n");
    const std::string job =
        "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
        "<enable_network/><pf_guest_port>80</pf_guest_port>";
    e.job(basic_job("<job_duration>3000</job_duration>" + job));
    const std::vector<std::string> client = {"--field", "result_name=abc", "--field",
                                             "checkpoint_period=1"};

    // First run: killed while its snapshot is taken; the snapshot goes on.
    pid_t a = e.start(client, {}, 120);
    CLIENT_GUARD guard_a(a);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return snapshotting(e); }, 60)) << e.log();
    kill_wrapper(e, a, "first run");
    if (HasFatalFailure()) return;

    // Second run: killed while it waits for the first run's watchdog, whose
    // power-off waits for the snapshot to end.
    const std::string waiting = "Waiting for the watchdog of an earlier run to finish with the VM.";
    pid_t b = e.start(client, {}, 120);
    CLIENT_GUARD guard_b(b);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return E2E_SLOT::count(e.log(), waiting) == 1; }, 30))
        << e.log();
    kill_wrapper(e, b, "second run");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(snapshotting(e)) << "the test lost its race: the snapshot is over";

    // Third run, left alone with a short remaining duration.
    e.job(basic_job("<job_duration>8</job_duration>" + job));
    ASSERT_EQ(e.run(client, {}, 120), 0) << e.log();
    std::string log = e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << log;
    EXPECT_EQ(e.summary().find("\"temporary_exit\":["), std::string::npos) << e.summary() << log;
    EXPECT_TRUE(e.exists("kavro_finish_called"));
    EXPECT_EQ(E2E_SLOT::count(log, waiting), 2) << log;
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    EXPECT_TRUE(stop_leftover_calls(e, 30)) << "a killed run's VBoxManage call never ended";
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10))
        << "a stand-in VM process is still running";
}

}  // namespace
