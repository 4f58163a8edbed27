// keldrun end to end against what VirtualBox's log says: the guest's own
// words in it, and whose words count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A VM that failed for want of host memory, then wrote its statistics as
// VirtualBox does while it is destroyed (VM.cpp), far more than the 8 KB
// tail the dump shows: the job is still given back for another time, not
// ended as a crash.
TEST(KeldrunVmLog, HostMemoryFailureCountsBeneathTheStatistics) {
    E2E_SLOT e;
    e.set_scenario(
        "guest statistics-bytes 30000\n"
        "at 3 log PGMR3PhysAllocateHandyPages: VERR_NO_MEMORY\n"
        "at 3.5 poweroff\n");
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

// VirtualBox pauses the VM itself while the host's disk is full, and again
// after every resume: keldrun says so once, tries to resume after 10 s,
// and counts none of it as the job's, which therefore does not end.
TEST(KeldrunVmLog, ALastingDiskFullIsNotJobTime) {
    E2E_SLOT e;
    e.set_scenario("at 1 runtime-error DrvVD_DISKFULL\n");
    e.job(basic_job("<job_duration>6</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "17:quit"}, {}, 90), 0) << e.log();
    std::string log = e.log(), calls = e.calls(), summary = e.summary();
    EXPECT_EQ(E2E_SLOT::count(log,
                              "NOTE: VirtualBox has paused the VM because the disk holding "
                              "this job is full"),
              1)
        << log;
    EXPECT_EQ(E2E_SLOT::count(calls, "\"resume\""), 1) << calls;
    EXPECT_EQ(log.find("called kavro_finish(0)"), std::string::npos)
        << "the paused time made the job's duration:\n"
        << log;
    std::string vm_log = E2E_SLOT::read_path(e.slot + "/VBox.log");
    EXPECT_EQ(E2E_SLOT::count(vm_log, "VM: Raising runtime error 'DrvVD_DISKFULL'"), 2) << vm_log;
}

// Memory that is low for a few seconds: the first resume holds, and the job
// runs its duration after the pause.
TEST(KeldrunVmLog, MemoryLowThatClearsEndsInTheJobsOwnTime) {
    E2E_SLOT e;
    e.set_scenario("at 1 runtime-error HostMemoryLow 4\n");
    e.job(basic_job("<job_duration>6</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 90), 0) << e.log();
    std::string log = e.log(), calls = e.calls(), summary = e.summary();
    EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << summary;
    EXPECT_NE(log.find("because this computer is running low on memory"), std::string::npos) << log;
    EXPECT_EQ(E2E_SLOT::count(log, "VirtualBox's pause (HostMemoryLow) is over"), 1) << log;
    EXPECT_EQ(E2E_SLOT::count(calls, "\"resume\""), 1) << calls;
}

// The process ids keldrun reported, in order.
std::vector<std::string> started_pids(const std::string& log) {
    std::vector<std::string> pids;
    const std::string mark = "Successfully started VM. (PID = '";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t begin = at + mark.size();
        pids.push_back(log.substr(begin, log.find('\'', begin) - begin));
    }
    return pids;
}

// A restart finds the earlier run's log where its new VM process will write
// its own, which a slow start has not made yet: neither that log's process
// id nor its guest's lines are this run's.
TEST(KeldrunVmLog, ARestartTakesNothingFromTheEarlierRunsLog) {
    E2E_SLOT e;
    e.set_scenario("guest log-delay 3\nat 1 guestlog a line of this run\n");
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "10:quit"}, {}, 60), 0) << e.log();
    ASSERT_EQ(E2E_SLOT::count(e.log(), "Guest Log: a line of this run"), 1) << e.log();
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "10:quit"}, {}, 60), 0) << e.log();
    std::string log = e.log();
    EXPECT_EQ(E2E_SLOT::count(log, "Guest Log: a line of this run"), 2) << log;
    std::vector<std::string> pids = started_pids(log);
    ASSERT_EQ(pids.size(), 2u) << log;
    EXPECT_NE(pids[0], pids[1]) << "the restart took the earlier VM process's id:\n" << log;
}

}  // namespace
