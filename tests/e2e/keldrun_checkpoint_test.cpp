// keldrun end to end: snapshots as checkpoints, and a wrapper killed after a
// checkpoint that resumes from it when started again in the same slot.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

// Gives 0 until two numbers can be read from the checkpoint file, so the waits below take an
// absent or incomplete checkpoint as "not yet".
double checkpointed_elapsed(const E2E_SLOT& e) {
    double elapsed = 0, cpu = 0;
    if (sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu) != 2) return 0;
    return elapsed;
}

TEST(KeldrunCheckpoint, SnapshotsRotateAndAKilledWrapperResumesFromTheLast) {
    E2E_SLOT e;
    // With the image's time 0 the first snapshot comes at about 19 s.
    e.job(
        basic_job("<job_duration>120</job_duration>"
                  "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>"));
    pid_t client =
        e.start({"--field", "result_name=abc", "--field", "checkpoint_period=1"}, {}, 90);
    double first = 0;
    // The lambda stores each reading in first, so the value that ends the wait is the one compared
    // with later.
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return (first = checkpointed_elapsed(e)) >= 19; }, 40))
        << e.log();
    double later = 0;
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return (later = checkpointed_elapsed(e)) > first; }, 15))
        << "the checkpoint file was not rewritten";
    EXPECT_GE(later - first, 2) << "snapshots closer than the minimum interval";
    // SIGKILL goes to the wrapper, not the client, so keldrun gets no chance to save or clean up.
    pid_t keldrun = find_child_process(client, "keldrun");
    ASSERT_GT(keldrun, 0);
    ASSERT_EQ(kill(keldrun, SIGKILL), 0);
    ASSERT_EQ(E2E_SLOT::wait_for(client, 30), 0);
    // Read again after the client has ended, because another checkpoint may have landed between
    // later and the kill.
    double saved = checkpointed_elapsed(e);
    std::string calls = e.calls();
    EXPECT_GE(E2E_SLOT::count(calls, "\"take\",\"kavro_"), 2) << calls;
    EXPECT_GE(E2E_SLOT::count(calls, "\"snapshot\",\"kavro_900150983cd24fb0\",\"delete\""), 1)
        << "older snapshots were kept";

    // Quitting at 5 s is enough to see the resume without running out the 120 s job.
    ASSERT_EQ(
        e.run({"--field", "result_name=abc", "--field", "checkpoint_period=1", "--at", "5:quit"},
              {}, 60),
        0)
        << e.log();
    calls = e.calls();
    EXPECT_EQ(E2E_SLOT::count(calls, "\"createvm\""), 1) << "the VM was created again";
    EXPECT_EQ(E2E_SLOT::count(calls, "\"restorecurrent\""), 1);
    double resumed = 0;
    for (const STATUS_SEEN& r : status_reports(e.transcript())) {
        // Only the first nonzero fraction counts: 0.2 gives 24 s, which fits a saved 22 s, while a
        // fresh start would give nearly 0.
        if (r.fraction > 0 && resumed == 0) resumed = r.fraction * 120;
    }
    EXPECT_NEAR(resumed, saved, 2.5) << "elapsed time did not continue from the checkpoint";
}

// Kills keldrun once a checkpoint after `after` is written, leaving the VM
// running; the VM then holds one snapshot, the one that checkpoint names.
double kill_after_checkpoint(E2E_SLOT& e, pid_t client, double after) {
    double saved = 0;
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return (saved = checkpointed_elapsed(e)) > after; }, 45))
        << e.log();
    pid_t keldrun = find_child_process(client, "keldrun");
    EXPECT_GT(keldrun, 0);
    if (keldrun > 0) kill(keldrun, SIGKILL);
    EXPECT_EQ(E2E_SLOT::wait_for(client, 30), 0);
    std::string list = e.vboxmanage({"snapshot", "kavro_900150983cd24fb0", "list"});
    EXPECT_EQ(E2E_SLOT::count(list, "Name: "), 1) << list;
    EXPECT_NE(list.find("Name: kavro_" + std::to_string(static_cast<long long>(saved)) + " "),
              std::string::npos)
        << "the snapshot kept is not the checkpoint's: " << list;
    return saved;
}

// Where the client's last run started counting from (each run has a transcript of its own).
double resumed_elapsed(const E2E_SLOT& e) {
    for (const STATUS_SEEN& r : status_reports(e.transcript()))
        if (r.fraction > 0) return r.fraction * 120;
    return 0;
}

// keldrun's own snapshot lists (the test's have no -q).
int keldrun_lists(const E2E_SLOT& e) {
    return E2E_SLOT::count(e.calls(), "\"-q\",\"snapshot\",\"kavro_900150983cd24fb0\",\"list\"");
}

// A checkpoint takes the snapshot (VirtualBox pauses the VM for it) and
// deletes the one before by its UUID; after a restart against the kept VM
// the first checkpoint lists the snapshots instead. Both kinds are restored.
TEST(KeldrunCheckpoint, EachKindOfCheckpointIsTheOneARestartContinuesFrom) {
    E2E_SLOT e;
    e.job(
        basic_job("<job_duration>120</job_duration>"
                  "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>"));
    const std::vector<std::string> client = {"--field", "result_name=abc", "--field",
                                             "checkpoint_period=1"};
    // The second checkpoint of a VM made in this run: deleted by UUID.
    double first = kill_after_checkpoint(e, e.start(client, {}, 90), 20);
    EXPECT_EQ(keldrun_lists(e), 0) << e.calls();
    EXPECT_EQ(E2E_SLOT::count(e.calls(), "\"pause\""), 0) << "VirtualBox pauses for the snapshot";

    // The first checkpoint after a restart against the kept VM: listed.
    double second = kill_after_checkpoint(e, e.start(client, {}, 90), first);
    EXPECT_NEAR(resumed_elapsed(e), first, 2.5) << "did not continue from " << first;
    EXPECT_EQ(keldrun_lists(e), 1) << e.calls();

    std::vector<std::string> quit = client;
    quit.insert(quit.end(), {"--at", "4:quit"});
    ASSERT_EQ(e.run(quit, {}, 60), 0) << e.log();
    EXPECT_NEAR(resumed_elapsed(e), second, 2.5) << "did not continue from " << second;
    EXPECT_EQ(E2E_SLOT::count(e.calls(), "\"createvm\""), 1) << "the VM was created again";
}

}  // namespace
