// keldrun end to end against what VirtualBox's log says: the guest's own
// words in it, and whose words count.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

// A guest that prints VirtualBox's sentences into its log port: a guru
// meditation, a pause, a power-off and a host memory failure, all in its own
// words. The job runs to its duration as if nothing had been said.
TEST(KeldrunVmLog, AGuestPrintingStateSentencesRunsToItsEnd) {
    E2E_SLOT e;
    e.set_scenario(
        "at 1 guestlog Changing the VM state from 'RUNNING' to 'SUSPENDING'\n"
        "at 1 guestlog Changing the VM state from 'SUSPENDING' to 'SUSPENDED'\n"
        "at 2 guestlog Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n"
        "at 3 guestlog Changing the VM state from 'RUNNING' to 'FATAL_ERROR'\n"
        "at 4 guestlog Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
        "at 4 guestlog Changing the VM state from 'POWERING_OFF' to 'OFF'\n"
        "at 4 guestlog Changing the VM state from 'OFF' to 'DESTROYING'\n"
        "at 4 guestlog Changing the VM state from 'DESTROYING' to 'TERMINATED'\n"
        "at 5 guestlog VERR_NO_MEMORY VERR_SVM_IN_USE\n");
    e.job(basic_job("<job_duration>10</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 90), 0) << e.log();
    std::string summary = e.summary(), log = e.log(), calls = e.calls();
    EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << summary;
    EXPECT_EQ(log.find("Premature Shutdown"), std::string::npos) << log;
    EXPECT_EQ(log.find("NOTE: VirtualBox has failed to allocate"), std::string::npos) << log;
    EXPECT_EQ(E2E_SLOT::count(calls, "\"resume\""), 0) << "a running VM was resumed:\n" << calls;
    // The guest's lines are still echoed, each once.
    EXPECT_EQ(E2E_SLOT::count(log,
                              "Guest Log: Changing the VM state from 'RUNNING' to "
                              "'GURU_MEDITATION'"),
              1)
        << log;
}

// A VM that failed for want of host memory, then wrote far more than the
// 8 KB tail the dump shows (its statistics, as VirtualBox does on the way
// down): the job is still given back for another time, not ended as a crash.
TEST(KeldrunVmLog, HostMemoryFailureCountsBeneathAPileOfStatistics) {
    E2E_SLOT e;
    std::string scenario = "at 3 log PGMR3PhysAllocateHandyPages: VERR_NO_MEMORY\n";
    for (int i = 0; i < 400; ++i) {
        scenario += "at 3 log /PGM/CPU0/RZ/Trap0e/Time2/HandlerPhysical " + std::to_string(i) +
                    " calls 12345 ticks/call\n";
    }
    scenario += "at 4 crash aborted\n";
    e.set_scenario(scenario);
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 90), 0) << e.log();
    std::string summary = e.summary(), log = e.log();
    EXPECT_NE(summary.find("VM Hypervisor was unable to allocate enough memory."),
              std::string::npos)
        << summary;
    EXPECT_NE(log.find("NOTE: VirtualBox has failed to allocate enough memory to continue."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("VM Premature Shutdown Detected."), std::string::npos) << log;
}

}  // namespace
