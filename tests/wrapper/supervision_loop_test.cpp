// The loop's steps against a fake VBoxManage, a fake client link and the
// test clock, in a fresh slot directory each.
#include "wrapper/supervision_loop.h"
#include "wrapper/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "api/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "tests/test_dir.h"
#include "tests/wrapper/simulated_vbox.h"
#include "vm/virtual_machine.h"
#include "wrapper/checkpoint_file.h"
#include "wrapper/job_description.h"
#include "wrapper/startup.h"

namespace {

struct FAKE_CLIENT {
    CLIENT_FLAGS flags;
    std::vector<JOB_EXIT> exits;
    int status_reports = 0;
    // CPU and checkpoint CPU time of every status report, plain and extended.
    std::vector<std::pair<double, double>> reported_cpu;
    std::vector<int> report_ex_results;  // answers of report_status_ex, then 0
    int reports_ex = 0;
    bool checkpoint_answer = true;
    int checkpoint_asks = 0;
    int checkpoints_completed = 0;
    std::vector<std::pair<std::string, std::string>> trickles;
    int trickle_answer = 0;  // what send_trickle_up returns; only a 0 is recorded
    int trickle_tries = 0;
    int reloads = 0;
    double reloaded_cpu_limit = 0;

    CLIENT_LINK link() {
        CLIENT_LINK l;
        l.read_flags = [this] { return flags; };
        l.clear_prefs_changed = [this] { flags.prefs_changed = false; };
        l.report_status = [this](double cpu, double checkpoint_cpu, double) {
            reported_cpu.emplace_back(cpu, checkpoint_cpu);
            return ++status_reports, 0;
        };
        l.report_status_ex = [this](double cpu, double checkpoint_cpu, double, int, double,
                                    double) {
            reported_cpu.emplace_back(cpu, checkpoint_cpu);
            int rc = reports_ex < static_cast<int>(report_ex_results.size())
                         ? report_ex_results[reports_ex]
                         : 0;
            reports_ex++;
            return rc;
        };
        l.time_to_checkpoint = [this] { return ++checkpoint_asks, checkpoint_answer; };
        l.checkpoint_completed = [this] { checkpoints_completed++; };
        l.send_trickle_up = [this](const char* v, const char* t) {
            trickle_tries++;
            if (trickle_answer == 0) trickles.emplace_back(v, t);
            return trickle_answer;
        };
        l.reload_init_data = [this](APP_INIT_DATA& aid) {
            reloads++;
            aid.global_preferences.cpu_usage_limit = reloaded_cpu_limit;
        };
        l.web_graphics_url = [](const char*) {};
        l.remote_desktop_addr = [](const char*) {};
        l.exit_job = [this](const JOB_EXIT& e) {
            exits.push_back(e);
            return true;
        };
        return l;
    }
};

class SupervisionLoop : public testing::Test {
  protected:
    SupervisionLoop() : scope(clock), link(client.link()), s{vm, description, aid, job, link} {
        fake.clock = &clock;
        vm.vm_name = vm.vm_base_name = "kavro_test";
        vm.watcher.after_command("running");
    }

    TEST_DIR slot{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope;
    SIMULATED_VBOX fake;
    VIRTUAL_MACHINE vm;
    JOB_DESCRIPTION description;
    APP_INIT_DATA aid;
    JOB_STATE job;
    FAKE_CLIENT client;
    CLIENT_LINK link;
    SUPERVISOR s;
};

TEST_F(SupervisionLoop, QuitLostClientOrStopSignalPowersOffAndKeepsTheVmRegistered) {
    struct CASE {
        bool quit, lost, gone;
        int sig;
        END_CAUSE cause;
        const char* logged;  // nullptr: no line of the loop's own
    } cases[] = {
        {true, false, false, 0, CAUSE_CLIENT_QUIT, "The KAVRO client asked to quit the job"},
        {false, true, false, 0, CAUSE_HEARTBEAT_LOST, nullptr},
        {false, true, true, 0, CAUSE_CLIENT_GONE, nullptr},
        {false, false, false, SIGTERM, CAUSE_SIGNAL, "SIGTERM received: keldrun stops"},
    };
    for (const CASE& c : cases) {
        client.flags = CLIENT_FLAGS();
        client.flags.quit_requested = c.quit;
        client.flags.heartbeat_lost = c.lost;
        client.flags.client_gone = c.gone;
        client.flags.stop_signal = c.sig;
        fake.state = "running";
        vm.watcher.after_command("running");
        testing::internal::CaptureStderr();
        JOB_EXIT e = check_quit_or_lost_client(s);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT) << end_cause_name(c.cause);
        EXPECT_EQ(e.delay, 86400);
        EXPECT_FALSE(e.has_reason) << "the quit exit gives the client no reason";
        EXPECT_EQ(e.cause, c.cause) << end_cause_name(e.cause);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("The KAVRO client asked"), std::string::npos) << log;
        }
        EXPECT_EQ(vm.state_for_verdict(), "running") << "the state before keldrun's power-off";
    }
    EXPECT_EQ(fake.count("poweroff"), 4);
    EXPECT_EQ(fake.count("unregistervm"), 0);
}

TEST_F(SupervisionLoop, NothingRequestedMeansNoExit) {
    EXPECT_FALSE(check_quit_or_lost_client(s).ends());
    EXPECT_FALSE(check_abort(s).ends());
    EXPECT_FALSE(check_vm_stopped(s).ends());
    EXPECT_FALSE(check_guest_out_of_memory(s).ends());
    // With a running VM and no request, the four checks work from flags, log text and the
    // watcher's state. They cost no VBoxManage call, which matters as they are made again and
    // again.
    EXPECT_TRUE(fake.commands.empty());
}

TEST_F(SupervisionLoop, AbortCleansUpAndFinishesWith194) {
    client.flags.abort_requested = true;
    testing::internal::CaptureStderr();
    JOB_EXIT e = check_abort(s);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 194);
    EXPECT_EQ(e.cause, CAUSE_CLIENT_ABORT);
    EXPECT_NE(log.find("The KAVRO client aborted the job"), std::string::npos) << log;
    EXPECT_EQ(fake.count("unregistervm"), 1);
}

TEST_F(SupervisionLoop, StoppedVmEndsAccordingToWhy) {
    struct Case {
        const char* name;
        double duration, elapsed;
        const char* state;
        const char* log;
        JOB_EXIT::KIND kind;
        int status;
        bool cleaned_up;
        int poweroffs;
        END_CAUSE cause;
        const char* reason = nullptr;  // a temporary exit's
    };
    const Case cases[] = {
        {"no duration: normal exit", 0, 50, "poweroff", "", JOB_EXIT::FINISH, 0, true, 0,
         CAUSE_COMPLETED},
        {"duration reached", 20, 21, "poweroff", "", JOB_EXIT::FINISH, 0, true, 0, CAUSE_COMPLETED},
        {"before the duration", 3600, 100, "poweroff", "", JOB_EXIT::FINISH, 194, true, 0,
         CAUSE_PREMATURE_SHUTDOWN},
        {"crashed", 0, 100, "aborted", "", JOB_EXIT::FINISH, 194, true, 0, CAUSE_VM_CRASHED},
        // Its process runs on: it is powered off, and still ends as a crash.
        {"guru meditation", 0, 100, "gurumeditation", "", JOB_EXIT::FINISH, 194, true, 1,
         CAUSE_GURU_MEDITATION},
        {"host out of memory", 0, 100, "poweroff", "...VERR_NO_MEMORY...", JOB_EXIT::TEMPORARY_EXIT,
         0, false, 0, CAUSE_HOST_OUT_OF_MEMORY,
         "VM Hypervisor was unable to allocate enough memory."},
        // keldrun never saves the VM: its process was stopped with its state
        // saved, and the guest is not done, with a duration or without.
        {"saved by VirtualBox, no duration", 0, 50, "saved", "", JOB_EXIT::TEMPORARY_EXIT, 0, false,
         0, CAUSE_VM_SAVED, "VM was saved outside of keldrun."},
        {"saved by VirtualBox, before the duration", 3600, 100, "saved", "",
         JOB_EXIT::TEMPORARY_EXIT, 0, false, 0, CAUSE_VM_SAVED, "VM was saved outside of keldrun."},
    };
    for (const Case& c : cases) {
        fake.commands.clear();
        fake.state = c.state;
        vm.watcher.after_command(c.state);
        vm.state_before_poweroff.clear();  // one VM plays every case
        vm.watcher.log_facts() = VM_LOG_FACTS();
        vm.watcher.log_facts().note_line(c.log);
        description.job_duration = c.duration;
        job.elapsed_time = c.elapsed;
        JOB_EXIT e = check_vm_stopped(s);
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.cause, c.cause) << c.name << ": " << end_cause_name(e.cause);
        // The verdict reports the state the VM was found in, not keldrun's power-off.
        EXPECT_EQ(vm.state_for_verdict(), c.state) << c.name;
        if (c.kind == JOB_EXIT::FINISH) {
            EXPECT_EQ(e.status, c.status) << c.name;
        }
        if (c.reason) EXPECT_EQ(e.reason, c.reason) << c.name;
        EXPECT_EQ(fake.count("unregistervm") == 1, c.cleaned_up) << c.name;
        EXPECT_EQ(fake.count("controlvm kavro_test poweroff"), c.poweroffs) << c.name;
    }
}

// A keldrun killed in its clean-up must leave the end known: the record is
// there, with the status, before the first removal command runs.
TEST_F(SupervisionLoop, EveryEndIsRecordedBeforeTheVmIsRemoved) {
    struct Case {
        const char* name;
        std::function<JOB_EXIT()> step;
        int status;
        const char* cause;
        bool removes;
    };
    auto stopped = [&](double duration) {
        description.job_duration = duration;
        fake.state = "poweroff";
        vm.watcher.after_command("poweroff");
        return check_vm_stopped(s);
    };
    const Case cases[] = {
        {"abort",
         [&] {
             client.flags.abort_requested = true;
             return check_abort(s);
         },
         194, "client-abort", true},
        {"guest shut down", [&] { return stopped(0); }, 0, "completed", true},
        {"premature shutdown", [&] { return stopped(3600); }, 194, "premature-shutdown", true},
        {"duration reached",
         [&] {
             description.job_duration = 10;
             return check_job_duration(s);
         },
         0, "completed", true},
        {"guest out of memory",
         [&] {
             vm.watcher.log_facts().note_line(
                 "00:00:09.1 VMMDev: Guest Log: guest said EXIT_OUT_OF_MEMORY");
             return check_guest_out_of_memory(s);
         },
         205, "guest-out-of-memory", false},
    };
    // The guest-out-of-memory line stays in the log facts: its case comes last.
    for (const Case& c : cases) {
        unlink("vbox_job_end.txt");
        client.flags = CLIENT_FLAGS();
        fake.state = "running";
        vm.watcher.after_command("running");
        description.job_duration = 0;
        job.elapsed_time = 50;
        std::string at_removal = "(no removal)";
        fake.before_each = [&](const std::string& line) {
            if (at_removal == "(no removal)" &&
                (line.rfind("unregistervm", 0) == 0 || line.rfind("closemedium", 0) == 0)) {
                at_removal = TEST_DIR::read_file("vbox_job_end.txt");
            }
        };
        JOB_EXIT e = c.step();
        fake.before_each = nullptr;
        std::string record = std::to_string(c.status) + " kavro_test " + c.cause + "\n";
        ASSERT_EQ(e.kind, JOB_EXIT::FINISH) << c.name;
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(TEST_DIR::read_file("vbox_job_end.txt"), record) << c.name;
        EXPECT_EQ(at_removal, c.removes ? record : "(no removal)") << c.name;
    }
}

TEST_F(SupervisionLoop, GuestOutOfMemoryFinishesWith205) {
    vm.watcher.log_facts().note_line("00:00:09.1 VMMDev: Guest Log: guest said EXIT_OUT_OF_MEMORY");
    JOB_EXIT e = check_guest_out_of_memory(s);
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 205);
    EXPECT_EQ(e.cause, CAUSE_GUEST_OUT_OF_MEMORY);
    EXPECT_EQ(fake.count("poweroff"), 1);
}

// Three suspended iterations send one pause command, so the loop has to remember that the VM is
// paused. Elapsed time stands still at 100 meanwhile, and the first iteration after the resume
// brings it to 101.
TEST_F(SupervisionLoop, SuspendPausesOnceFreezesElapsedAndStillObeysQuit) {
    job.elapsed_time = 100;
    client.flags.suspended = true;
    for (int i = 0; i < 3; i++) ASSERT_FALSE(run_iteration(s));
    EXPECT_EQ(fake.count("controlvm kavro_test pause"), 1);
    EXPECT_DOUBLE_EQ(job.elapsed_time, 100);
    EXPECT_EQ(client.status_reports, 0) << "no progress reports while suspended";

    client.flags.suspended = false;
    ASSERT_FALSE(run_iteration(s));
    EXPECT_EQ(fake.count("controlvm kavro_test resume"), 1);
    EXPECT_DOUBLE_EQ(job.elapsed_time, 101);

    // The second half suspends first and quits afterwards, because the paused branch of an
    // iteration must not skip the check for a quit.
    client.flags.suspended = true;
    ASSERT_FALSE(run_iteration(s));
    client.flags.quit_requested = true;
    EXPECT_TRUE(run_iteration(s));
    // A single check returns its JOB_EXIT to the caller; run_iteration passes it on through the
    // link and returns true, so here the exit is found at the client.
    ASSERT_EQ(client.exits.size(), 1u);
    EXPECT_EQ(client.exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
}

TEST_F(SupervisionLoop, PauseRefusedBySessionLockGivesTheJobBack) {
    fake.fail["pause"] = 0x80BB0007u;
    JOB_EXIT e = keep_paused(s);
    EXPECT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(e.reason, "VM job unmanageable, restarting later.");
    EXPECT_EQ(e.cause, CAUSE_SESSION_LOCKED);
    EXPECT_EQ(e.step, "pause VM") << "the step that failed, not the power-off after it";
    EXPECT_TRUE(e.has_code);
    EXPECT_EQ(e.code, static_cast<int>(0x80BB0007u));

    fake.fail["pause"] = 0x80004005u;  // any other failure: try again next time
    vm.watcher.after_command("running");
    EXPECT_FALSE(keep_paused(s).ends());
}

TEST_F(SupervisionLoop, PacingCountsSlowIterationsUpToAMinute) {
    struct Case {
        double query_seconds;
        double elapsed_added;
        double slept;
    };
    // An iteration normally lasts one second: a query of 0.25 s leaves 0.75 s to sleep. One of 7 s
    // has overrun the second, so it counts as 7 and nothing is slept. One of 90 s is beyond the
    // minute, so it counts as a single second and a full pause follows.
    const Case cases[] = {{0.25, 1, 0.75}, {7, 7, 0}, {90, 1, 1}, {0, 1, 1}};
    vm.watcher.query_every_second = true;  // every iteration pays the slow query
    for (const Case& c : cases) {
        // A clock per case keeps slept() to the pauses of this one iteration.
        TEST_CLOCK local;
        TEST_CLOCK_SCOPE in(local);
        fake.clock = &local;
        fake.state_query_seconds = c.query_seconds;
        job.elapsed_time = 0;
        ASSERT_FALSE(run_iteration(s));
        EXPECT_NEAR(job.elapsed_time, c.elapsed_added, 1e-9) << c.query_seconds;
        EXPECT_NEAR(local.slept(), c.slept, 0.011) << c.query_seconds;
    }
    // The fake still points to the last case's clock, which no longer exists, so it gets the
    // fixture's back.
    fake.clock = &clock;
}

// A signal may end the pause a little early; the rest of the second is slept
// so that elapsed time does not run ahead of the wall clock.
TEST_F(SupervisionLoop, PauseCutShortIsFinished) {
    fake.state_query_seconds = 0.25;
    bool first = true;
    // Setting the clock back by 10 ms after the first sleep looks to the loop like waking early.
    // It must notice by reading the clock again and not by trusting the length it asked for.
    clock.on_sleep = [&](double) {
        if (first) clock.advance(-0.01);  // woke 10 ms before it should have
        first = false;
    };
    ASSERT_FALSE(run_iteration(s));
    // The hook refers to a local variable of this test, so it is removed before that variable goes
    // away.
    clock.on_sleep = nullptr;
    std::vector<double> sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_NEAR(sleeps[0], 0.75, 1e-9);
    EXPECT_NEAR(sleeps[1], 0.01, 1e-5);  // sub-second pauses are whole microseconds
    EXPECT_DOUBLE_EQ(job.elapsed_time, 1);
}

TEST_F(SupervisionLoop, CheckpointWaitsForItsIntervalAndTheFirstOffset) {
    description.minimum_checkpoint_interval = 600;
    job.checkpoint_offset = 250;
    job.elapsed_time = 849;
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    EXPECT_EQ(client.checkpoint_asks, 0) << "asked before the interval passed";

    job.elapsed_time = 850;
    job.job_cpu_time = 400;
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    EXPECT_EQ(fake.count("snapshot kavro_test take kavro_850"), 1);
    EXPECT_DOUBLE_EQ(job.last_checkpoint_time, 850);
    EXPECT_DOUBLE_EQ(job.checkpoint_offset, 0);
    EXPECT_EQ(client.checkpoints_completed, 1);
    EXPECT_EQ(TEST_DIR::read_file("vbox_checkpoint.txt"), "850.000000 400.000000 0 0\n");

    job.elapsed_time = 1449;
    checkpoint_if_due(s);
    EXPECT_EQ(client.checkpoint_asks, 1);
    job.elapsed_time = 1450;
    client.checkpoint_answer = false;  // the runtime says not yet
    checkpoint_if_due(s);
    EXPECT_EQ(fake.count("take kavro_1450"), 0);
    EXPECT_EQ(client.checkpoints_completed, 1);
}

// The checkpoint file holds elapsed and CPU time; with several busy virtual
// CPUs the CPU time is a multiple of the elapsed time, and it must not push
// the first snapshot after a restart that far out.
TEST_F(SupervisionLoop, FirstCheckpointAfterARestartComesAtItsInterval) {
    TEST_DIR::write_file("vbox_checkpoint.txt", "1000.000000 4000.000000 0 0\n");
    STARTUP restarted;
    ASSERT_FALSE(restore_progress(restarted));
    job = restarted.job;
    description.minimum_checkpoint_interval = 600;
    job.elapsed_time = 1599;
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    EXPECT_EQ(fake.count("take"), 0);
    job.elapsed_time = 1600;
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    EXPECT_EQ(fake.count("snapshot kavro_test take kavro_1600"), 1);
}

// The client takes the checkpoint's CPU time as the job's CPU time at the
// last checkpoint: it is never the elapsed time and never above the current
// CPU time, after a restart as after a snapshot.
TEST_F(SupervisionLoop, CheckpointCpuTimeIsTheJobsCpuTimeAtTheSnapshot) {
    TEST_DIR::write_file("vbox_checkpoint.txt", "1000.000000 40.000000 0 0\n");
    STARTUP restarted;
    ASSERT_FALSE(restore_progress(restarted));
    job = restarted.job;
    description.minimum_checkpoint_interval = 600;
    fake.state = "running";
    ASSERT_FALSE(run_iteration(s));
    ASSERT_FALSE(client.reported_cpu.empty());
    EXPECT_DOUBLE_EQ(client.reported_cpu.back().second, 40) << "after the restart";

    job.elapsed_time = 1600;
    job.job_cpu_time = 52.5;
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    ASSERT_EQ(fake.count("take kavro_1600"), 1);
    job.job_cpu_time = 53;
    ASSERT_FALSE(run_iteration(s));
    job.net_report_pending = true;
    report_network_counters(s);
    ASSERT_GE(client.reported_cpu.size(), 3u);
    for (size_t i = client.reported_cpu.size() - 2; i < client.reported_cpu.size(); i++) {
        EXPECT_DOUBLE_EQ(client.reported_cpu[i].second, 52.5) << "report " << i;
        EXPECT_LE(client.reported_cpu[i].second, client.reported_cpu[i].first);
    }
    EXPECT_DOUBLE_EQ(job.last_checkpoint_time, 1600) << "the interval still counts elapsed time";
}

TEST_F(SupervisionLoop, FailedSnapshotGivesTheJobBack) {
    description.minimum_checkpoint_interval = 0;
    job.elapsed_time = 10;
    fake.fail["snapshot"] = 0x80004005u;
    JOB_EXIT e = checkpoint_if_due(s);
    EXPECT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(e.reason, "VM job unmanageable, restarting later.");
    EXPECT_EQ(e.cause, CAUSE_CHECKPOINT_FAILED);
    EXPECT_EQ(e.step, "create new snapshot");
    EXPECT_EQ(e.code, static_cast<int>(0x80004005u));
    EXPECT_EQ(fake.count("poweroff"), 1);
    EXPECT_EQ(client.checkpoints_completed, 1) << "the critical section stays open";
    EXPECT_FALSE(TEST_DIR::read_file("vbox_checkpoint.txt").size());
}

// Closing the checkpoint's section would let the runtime end the process on
// a quit or abort that arrived during the snapshot, leaving the VM running.
TEST_F(SupervisionLoop, QuitOrAbortDuringASnapshotIsObeyedBeforeTheSectionCloses) {
    description.minimum_checkpoint_interval = 0;
    job.elapsed_time = 10;
    client.flags.quit_requested = true;
    JOB_EXIT e = checkpoint_if_due(s);
    EXPECT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(fake.count("take kavro_10"), 1);
    EXPECT_EQ(fake.count("poweroff"), 1);
    EXPECT_EQ(client.checkpoints_completed, 0);
    EXPECT_EQ(TEST_DIR::read_file("vbox_checkpoint.txt"), "10.000000 0.000000 0 0\n");

    client.flags = CLIENT_FLAGS();
    client.flags.abort_requested = true;
    fake.state = "running";
    vm.watcher.after_command("running");
    job.elapsed_time = 20;
    e = checkpoint_if_due(s);
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 194);
    EXPECT_EQ(client.checkpoints_completed, 0);
}

// The same holds when the snapshot failed: the section must not close on a
// quit or abort, or the runtime ends the process with the VM still running
// (quit) or still registered (abort).
TEST_F(SupervisionLoop, QuitOrAbortDuringAFailedSnapshotIsObeyedBeforeTheSectionCloses) {
    struct Case {
        bool quit;
        JOB_EXIT::KIND kind;
        int status;
        int unregisters;
    };
    for (Case c :
         {Case{true, JOB_EXIT::TEMPORARY_EXIT, 0, 0}, Case{false, JOB_EXIT::FINISH, 194, 1}}) {
        client.flags = CLIENT_FLAGS();
        (c.quit ? client.flags.quit_requested : client.flags.abort_requested) = true;
        client.checkpoints_completed = 0;
        fake.commands.clear();
        fake.state = "running";
        vm.watcher.after_command("running");
        description.minimum_checkpoint_interval = 0;
        job.elapsed_time = 10;
        fake.fail["snapshot"] = 0x80004005u;
        JOB_EXIT e = checkpoint_if_due(s);
        EXPECT_EQ(e.kind, c.kind) << c.quit;
        EXPECT_EQ(e.status, c.status) << c.quit;
        EXPECT_FALSE(e.has_reason) << "the client's request decides, not the failed snapshot";
        EXPECT_EQ(client.checkpoints_completed, 0) << c.quit;
        EXPECT_GE(fake.count("poweroff"), 1) << c.quit;
        EXPECT_EQ(fake.count("unregistervm"), c.unregisters) << c.quit;
    }
}

// A checkpoint that could not be saved means a restart resumes from older
// progress; the log says so with the code. Here the name is taken by a
// directory, so the rename over it fails.
TEST_F(SupervisionLoop, CheckpointFileThatCannotBeSavedIsLogged) {
    ASSERT_EQ(mkdir("vbox_checkpoint.txt", 0755), 0);
    description.minimum_checkpoint_interval = 0;
    job.elapsed_time = 10;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkpoint_if_due(s).ends());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Could not save the checkpoint file vbox_checkpoint.txt: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(-"), std::string::npos) << "no code in: " << log;
    EXPECT_EQ(client.checkpoints_completed, 1) << "the snapshot itself was taken";
}

TEST_F(SupervisionLoop, TrickleUpCarriesTheElapsedTime) {
    // The next trickle-up counts from the last one sent and not in multiples of the interval: sent
    // at 5000, the following one is due at 5000 + 3600 = 8600. The message is called cpu_time but
    // carries the elapsed time.
    job.trickle_interval = 3600;
    job.elapsed_time = 5000;  // restored: the first running iteration sends at once
    trickle_up_if_due(s);
    job.elapsed_time = 5001;
    trickle_up_if_due(s);
    ASSERT_EQ(client.trickles.size(), 1u);
    EXPECT_EQ(client.trickles[0].first, "cpu_time");
    EXPECT_EQ(client.trickles[0].second, "<cpu_time>5000.000000</cpu_time>");
    job.elapsed_time = 8600;
    trickle_up_if_due(s);
    EXPECT_EQ(client.trickles.size(), 2u);
}

// While the client has not taken the last trickle-up, the periodic one waits
// in line and goes once it is free, with the time it was due; one that fails
// to be written is logged once and tried again each second.
TEST_F(SupervisionLoop, TrickleUpWaitsItsTurn) {
    job.trickle_interval = 3600;
    job.elapsed_time = 3600;
    client.trickle_answer = ERR_IN_PROGRESS;
    testing::internal::CaptureStderr();
    trickle_up_if_due(s);
    std::string waiting = testing::internal::GetCapturedStderr();
    EXPECT_EQ(waiting, "") << "nothing was sent yet";
    client.trickle_answer = 0;
    job.elapsed_time = 3602;
    testing::internal::CaptureStderr();
    trickle_up_if_due(s);
    std::string sent = testing::internal::GetCapturedStderr();
    ASSERT_EQ(client.trickles.size(), 1u);
    EXPECT_EQ(client.trickles[0].second, "<cpu_time>3600.000000</cpu_time>");
    EXPECT_NE(sent.find("Status Report: Trickle-Up Event."), std::string::npos) << sent;
    EXPECT_DOUBLE_EQ(job.last_trickle_time, 3600);

    client.trickle_answer = ERR_FOPEN;
    job.elapsed_time = 7300;
    testing::internal::CaptureStderr();
    trickle_up_if_due(s);
    int tries = client.trickle_tries;
    job.elapsed_time = 7301;
    trickle_up_if_due(s);
    std::string failed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.trickle_tries, tries + 1) << "tried again the next second";
    EXPECT_EQ(failed, failed.substr(0, failed.find('\n') + 1)) << "logged once: " << failed;
    EXPECT_NE(failed.find("Sending Trickle-Up Event failed (-108)"), std::string::npos) << failed;
    client.trickle_answer = 0;
    job.elapsed_time = 7302;
    trickle_up_if_due(s);
    ASSERT_EQ(client.trickles.size(), 2u);
    EXPECT_EQ(client.trickles[1].second, "<cpu_time>7300.000000</cpu_time>");
}

// The flag is cleared as part of applying the change, so the second call neither reloads nor sends
// the limit again. The limit of 50 arrives as the argument of the execution cap.
TEST_F(SupervisionLoop, PreferenceChangeReloadsAndAppliesThrottles) {
    client.flags.prefs_changed = true;
    client.reloaded_cpu_limit = 50;
    apply_changed_preferences(s);
    EXPECT_FALSE(client.flags.prefs_changed);
    EXPECT_EQ(client.reloads, 1);
    EXPECT_EQ(fake.count("controlvm kavro_test cpuexecutioncap 50"), 1);
    apply_changed_preferences(s);
    EXPECT_EQ(client.reloads, 1);
}

// The log states the interval snapshots really come at: the longer of the
// job's minimum and the client's period (whole seconds, 300 when none).
TEST_F(SupervisionLoop, PreferenceChangeLogsTheCheckpointIntervalUsed) {
    const struct {
        double minimum, period;
        const char* line;
    } cases[] = {
        {10, 5, "Checkpoint Interval is now 10 seconds.\n"},
        {600, 1, "Checkpoint Interval is now 600 seconds.\n"},
        {0, 5, "Checkpoint Interval is now 5 seconds.\n"},
        {60, 0, "Checkpoint Interval is now 300 seconds.\n"},
        {30, 59.9, "Checkpoint Interval is now 59 seconds.\n"},
        {3e9 + 0.5, 5, "Checkpoint Interval is now 3000000000 seconds.\n"},
    };
    for (const auto& c : cases) {
        description.minimum_checkpoint_interval = c.minimum;
        aid.checkpoint_period = c.period;
        client.flags.prefs_changed = true;
        testing::internal::CaptureStderr();
        apply_changed_preferences(s);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.minimum << " " << c.period << log;
    }
}

TEST_F(SupervisionLoop, DurationReachedWritesOutputAndFinishes) {
    description.job_duration = 20;
    description.enable_vorn_dataformat = true;
    job.elapsed_time = 20;
    EXPECT_FALSE(check_job_duration(s).ends());
    job.elapsed_time = 21;
    JOB_EXIT e = check_job_duration(s);
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.cause, CAUSE_COMPLETED);
    EXPECT_EQ(TEST_DIR::read_file("output"), "Work Unit completed!\n");
    EXPECT_EQ(fake.count("unregistervm"), 1);
}

// The project reads the result from "output": a job that could not write it
// must not finish as done.
TEST_F(SupervisionLoop, UnwritableOutputFileIsNoSuccess) {
    struct CASE {
        const char* name;
        bool full_disk;  // else a directory in the way
        int status;
    } cases[] = {{"directory", false, ERR_FOPEN}, {"full disk", true, ERR_WRITE}};
    for (const CASE& c : cases) {
        if (c.full_disk) {
            ASSERT_EQ(symlink("/dev/full", "output"), 0);
        } else {
            ASSERT_EQ(mkdir("output", 0700), 0);
        }
        description.job_duration = 20;
        description.enable_vorn_dataformat = true;
        job.elapsed_time = 21;
        testing::internal::CaptureStderr();
        JOB_EXIT e = check_job_duration(s);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.kind, JOB_EXIT::FINISH) << c.name;
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.cause, CAUSE_OUTPUT_NOT_WRITTEN) << c.name;
        EXPECT_NE(log.find("ERROR: can't write the file 'output': "), std::string::npos) << log;
        ASSERT_EQ(c.full_disk ? unlink("output") : rmdir("output"), 0);
    }
}

// A guest that wrote its failure report must not end as a success, whichever
// way the job would have ended; a crash says more than its report.
TEST_F(SupervisionLoop, GuestFailureFileOutranksEverySuccess) {
    enum STEP { STOPPED, DURATION, TENTH };
    struct CASE {
        const char* name;
        STEP step;
        const char* state;
        const char* report;  // null: no file
        bool sharing;
        bool ends;
        int status;
        END_CAUSE cause;
    } cases[] = {
        {"guest powered off", STOPPED, "poweroff", "7 bad input\n", true, true, 7,
         CAUSE_GUEST_REPORTED_FAILURE},
        {"powered off, report without a line feed", STOPPED, "poweroff", "7", true, true, 7,
         CAUSE_GUEST_REPORTED_FAILURE},
        {"powered off, unusable status", STOPPED, "poweroff", "194\n", true, true, 194,
         CAUSE_GUEST_REPORTED_FAILURE},
        {"VM crashed", STOPPED, "aborted", "7\n", true, true, 194, CAUSE_VM_CRASHED},
        {"no sharing: the guest has no such file", STOPPED, "poweroff", "7\n", false, true, 0,
         CAUSE_COMPLETED},
        {"no report", STOPPED, "poweroff", nullptr, true, true, 0, CAUSE_COMPLETED},
        {"duration reached", DURATION, "running", "9\n", true, true, 9,
         CAUSE_GUEST_REPORTED_FAILURE},
        {"while running", TENTH, "running", "11 gave up\n", true, true, 11,
         CAUSE_GUEST_REPORTED_FAILURE},
        {"while running, line not finished", TENTH, "running", "11", true, false, 0, CAUSE_UNKNOWN},
    };
    ASSERT_EQ(mkdir("shared", 0755), 0);
    for (const CASE& c : cases) {
        remove("shared/failed");
        if (c.report) TEST_DIR::write_file("shared/failed", c.report);
        description.guest_failure_file = "failed";
        vm.settings.enable_shared_directory = c.sharing;
        fake.commands.clear();
        fake.state = c.state;
        vm.watcher.after_command(c.state);
        description.job_duration = c.step == DURATION ? 20 : 0;
        job.elapsed_time = 21;
        job.loop_count = 10;
        testing::internal::CaptureStderr();
        JOB_EXIT e = c.step == STOPPED    ? check_vm_stopped(s)
                     : c.step == DURATION ? check_job_duration(s)
                                          : every_tenth_iteration(s);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.ends(), c.ends) << c.name;
        if (!c.ends) continue;
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.cause, c.cause) << c.name << ": " << end_cause_name(e.cause);
        EXPECT_EQ(fake.count("unregistervm"), 1) << c.name << ": the VM is removed";
        bool said = log.find("ERROR: the guest reported that its job failed (shared/failed)") !=
                    std::string::npos;
        EXPECT_EQ(said, c.cause == CAUSE_GUEST_REPORTED_FAILURE) << c.name << ": " << log;
    }
}

TEST_F(SupervisionLoop, FractionDoneFromDurationOrFileNeverAboveOne) {
    description.job_duration = 3600;
    job.elapsed_time = 1800;
    update_fraction_done(s);
    EXPECT_DOUBLE_EQ(job.fraction_done, 0.5);
    job.elapsed_time = 4000;
    update_fraction_done(s);
    EXPECT_DOUBLE_EQ(job.fraction_done, 1);

    description.job_duration = 0;
    description.fraction_done_filename = "progress";
    TEST_DIR::write_file("progress", "0.25\n");
    update_fraction_done(s);
    EXPECT_DOUBLE_EQ(job.fraction_done, 0.25);
}

TEST_F(SupervisionLoop, TriggersAreScannedEveryTenthIteration) {
    ASSERT_EQ(mkdir("shared", 0755), 0);
    description.trickle_trigger_files = {"result"};
    description.completion_trigger_file = "done";
    TEST_DIR::write_file("shared/result", "r1");
    TEST_DIR::write_file("shared/done", "");
    job.loop_count = 9;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(every_tenth_iteration(s).ends());
    trickle_up_if_due(s);  // sends what waits
    EXPECT_TRUE(client.trickles.empty());
    job.loop_count = 10;
    EXPECT_FALSE(every_tenth_iteration(s).ends());
    trickle_up_if_due(s);
    ASSERT_EQ(client.trickles.size(), 1u);
    EXPECT_EQ(client.trickles[0].second, "r1");
    EXPECT_DOUBLE_EQ(job.completion_seen_at, clock.now());

    clock.advance(60);
    job.loop_count = 20;
    EXPECT_FALSE(every_tenth_iteration(s).ends());
    std::string waiting = testing::internal::GetCapturedStderr();
    clock.advance(10);
    job.loop_count = 30;
    testing::internal::CaptureStderr();
    JOB_EXIT e = every_tenth_iteration(s);
    std::string ending = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 0);
    // One line when the trigger is first seen, one when it ends the job.
    const std::string seen = "Completion trigger file 'done' seen; the job ends in 60 seconds.\n";
    EXPECT_NE(waiting.find(seen), std::string::npos) << waiting;
    EXPECT_EQ(waiting.find(seen), waiting.rfind(seen)) << waiting;
    EXPECT_EQ(waiting.find("ending the job"), std::string::npos) << waiting;
    EXPECT_NE(ending.find("Completion trigger file 'done' found; ending the job.\n"),
              std::string::npos)
        << ending;
}

// A completion gets the dump a failure gets: the line before it says the job
// succeeded, and the VM's log, removed with the VM just before, is there
// from its slot copy.
TEST_F(SupervisionLoop, CompletionSaysTheJobSucceededBeforeAWholeLogDump) {
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("kavro_test", 0755), 0);
    ASSERT_EQ(mkdir("kavro_test/Logs", 0755), 0);
    const std::string vm_log =
        "00:00:01.000000 Changing the VM state from 'RESUMING' to "
        "'RUNNING'\n00:00:09.000000 Guest Log: writing results\n";
    TEST_DIR::write_file("kavro_test/Logs/VBox.log", vm_log);
    vm.copy_vm_log();  // as each poll does
    description.completion_trigger_file = "done";
    TEST_DIR::write_file("shared/done", "");
    job.completion_seen_at = clock.now() - 61;

    testing::internal::CaptureStderr();
    JOB_EXIT e = scan_completion_trigger(s);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind, JOB_EXIT::FINISH);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(fake.count("unregistervm"), 1);
    struct stat st;
    ASSERT_NE(stat("kavro_test/Logs/VBox.log", &st), 0) << "the VM's own log outlived it";
    size_t dump = out.find("\n    Hypervisor System Log:\n");
    ASSERT_NE(dump, std::string::npos) << out;
    const std::string success =
        "The job succeeded (the guest created 'done'). VirtualBox's logs follow for the project "
        "team; they do not mean that anything failed.\n";
    ASSERT_GE(dump, success.size()) << out;
    EXPECT_EQ(out.substr(dump - success.size(), success.size()), success) << out;
    EXPECT_NE(out.find("\n    VM Execution Log:\n\n" + vm_log + "\n    VM Trace Log:\n"),
              std::string::npos)
        << out;
}

// VirtualBox pausing the VM itself on a runtime error, as VM.cpp and
// ConsoleImpl.cpp log it, into the log the watcher follows; while the
// condition lasts, every resume is followed at once by the same error.
class VirtualBoxPause : public SupervisionLoop {
  protected:
    int fd = -1;
    int resumes_seen = 0;
    int resumes_before_clear = 1 << 30;  // the condition ends after this many
    std::string id = "DrvVD_DISKFULL";
    std::string message =
        "Host system reported disk full. VM execution is suspended. You can resume after "
        "freeing some space";
    std::string log;

    static int count_in(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            n++;
        return n;
    }
    VirtualBoxPause() {
        mkdir("kavro_test", 0755);
        mkdir("kavro_test/Logs", 0755);
        vm.watcher.vm_started("kavro_test/Logs/VBox.log");
        fd = open("kavro_test/Logs/VBox.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
        line("Changing the VM state from 'POWERING_ON' to 'RUNNING'");
        vm.disk_image_file = "vm_image.vdi";
        clock.on_sleep = [this](double) { after_a_second(); };
    }
    ~VirtualBoxPause() override { close(fd); }
    void line(const std::string& text) {
        std::string l = "00:00:10.000000 " + text + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void raise() {
        line("VM: Raising runtime error '" + id + "' (fFlags=0x6)");
        line("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
        line("Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
        line("Console: VM runtime error: fatal=false, errorID=" + id + " message=\"" + message +
             "\"");
        fake.state = "paused";
    }
    // What the VM process did in the second after keldrun's resume.
    void after_a_second() {
        int resumes = fake.count("resume");
        if (resumes == resumes_seen) return;
        resumes_seen = resumes;
        line("Changing the VM state from 'SUSPENDED' to 'RESUMING'");
        line("Changing the VM state from 'RESUMING' to 'RUNNING'");
        if (resumes <= resumes_before_clear) raise();
    }
    // Runs the loop for up to seconds; the exit it ended with, if any.
    JOB_EXIT run_for(double seconds) {
        testing::internal::CaptureStderr();
        double until = clock.now() + seconds;
        while (clock.now() < until && !run_iteration(s)) {
        }
        log = testing::internal::GetCapturedStderr();
        return client.exits.empty() ? JOB_EXIT() : client.exits.back();
    }
};

// A full disk that lasts: resumes at 10 s, then twice as long each time up
// to 5 minutes, the paused time not counted, the volunteer told once, and
// after 30 minutes the job given back with the VM kept.
TEST_F(VirtualBoxPause, ALastingPauseIsRetriedLessOftenAndGivenBack) {
    fake.say["showhdinfo"] = "Capacity:       20480 MBytes\nSize on disk:   5120 MBytes\n";
    job.elapsed_time = 100;
    ASSERT_FALSE(run_for(3).ends());
    raise();
    JOB_EXIT e = run_for(2000);
    ASSERT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT) << log;
    EXPECT_EQ(e.cause, CAUSE_VIRTUALBOX_PAUSED_DISK_FULL) << end_cause_name(e.cause);
    EXPECT_EQ(e.reason, "VirtualBox paused the VM: the host's disk is full.");
    EXPECT_NEAR(clock.now() - TEST_CLOCK::start, 3 + 1800, 5);
    EXPECT_NEAR(job.elapsed_time, 103, 1) << "the paused time was counted";
    // Tries at 10, 30, 70, 150, 310, 610, 910, 1210 and 1510 s of the pause.
    EXPECT_EQ(fake.count("resume"), 9) << log;
    EXPECT_EQ(fake.count("unregistervm"), 0) << "a job given back keeps its VM";
    EXPECT_EQ(count_in(log,
                       "NOTE: VirtualBox has paused the VM because the disk holding "
                       "this job is full (the file system of " +
                           current_slot_directory()),
              1)
        << log;
    EXPECT_NE(log.find("holds 5120 MB of its 20480 MB and may still grow by up to 15360 MB"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NOTE: VirtualBox has kept the VM paused for 30 minutes (DrvVD_DISKFULL)."),
              std::string::npos)
        << log;
}

// Once the condition is over, the next resume holds: the job runs on and
// its time counts again from there.
TEST_F(VirtualBoxPause, APauseThatClearsEndsWithTheNextResume) {
    resumes_before_clear = 2;
    raise();
    EXPECT_FALSE(run_for(120).ends()) << log;
    EXPECT_EQ(fake.count("resume"), 3) << log;
    EXPECT_EQ(vm.watcher.state(), "running");
    EXPECT_FALSE(job.virtualbox_pause.active);
    // The third try, at 70 s of the pause, held: 50 s of the 120 counted.
    EXPECT_NEAR(job.elapsed_time, 120 - 71, 2) << log;
    EXPECT_EQ(count_in(log, "VirtualBox's pause (DrvVD_DISKFULL) is over"), 1) << log;
}

// What the volunteer reads: words they can act on, each error in full once.
TEST_F(VirtualBoxPause, EachKindIsExplainedInItsOwnWords) {
    struct CASE {
        const char* id;
        const char* message;
        const char* says;
    };
    const CASE cases[] = {
        {"HostMemoryLow",
         "Unable to allocate and lock memory. The virtual machine will be paused. Please close "
         "applications to free up memory or close the VM",
         "because this computer is running low on memory. Closing other programs frees some"},
        {"DrvVD_ISCSIDOWN",
         "The iSCSI target has stopped responding. VM execution is suspended. You can resume "
         "when it is available again",
         "NOTE: VirtualBox has paused the VM (DrvVD_ISCSIDOWN): The iSCSI target has stopped "
         "responding."},
    };
    for (const CASE& c : cases) {
        id = c.id;
        message = c.message;
        resumes_before_clear = fake.count("resume") + 1;
        raise();
        run_for(40);
        EXPECT_NE(log.find(c.says), std::string::npos) << c.id << ":\n" << log;
        EXPECT_EQ(count_in(log, "NOTE: VirtualBox has paused the VM"), 1) << log;
    }
}

// A refused report leaves the request pending and the next call repeats it. Once it is accepted,
// further calls send nothing: three calls make two reports.
TEST_F(SupervisionLoop, RefusedNetworkReportIsRetried) {
    job.net_report_pending = true;
    client.report_ex_results = {-103};
    report_network_counters(s);
    EXPECT_TRUE(job.net_report_pending);
    report_network_counters(s);
    EXPECT_FALSE(job.net_report_pending);
    report_network_counters(s);
    EXPECT_EQ(client.reports_ex, 2);
}

// The cable command differs for a running and a stopped VM; both end in
// "1 off" / "1 on" (first network card).
TEST_F(SupervisionLoop, NetworkSuspensionFollowsTheClient) {
    vm.settings.enable_network = true;
    client.flags.network_suspended = true;
    follow_network_suspension(s);
    EXPECT_TRUE(vm.network_suspended);
    follow_network_suspension(s);
    EXPECT_EQ(fake.count("1 off"), 1) << "the cable was pulled twice";
    client.flags.network_suspended = false;
    follow_network_suspension(s);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_EQ(fake.count("1 on"), 1);
    vm.settings.enable_network = false;
    client.flags.network_suspended = true;
    follow_network_suspension(s);
    EXPECT_EQ(fake.commands.size(), 2u) << "a job without network has no cable to pull";
}

}  // namespace
