// Run control with the fake VBoxManage and the test clock: start and the wait
// for the VM process id, poll into the run-state flags, pause and resume with
// the process priority, power off, exit status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>

#include "lib/error_codes.h"
#include "tests/threaded_child.h"
#include "vm_fixture.h"

namespace {

using RunControl = VmTest;

// Full text of the state query as vbox.lines() shows it, with the words of one call joined by
// spaces. vbox.calls holds the same calls split into words, so tests use whichever form suits
// their comparison.
const char* const SHOWVMINFO = "showvminfo kavro_0123456789abcdef --machinereadable";

// Builds a three-line answer with the state in the middle. VMStateChangeTime begins with the same
// letters as VMState, so a reader that matched only the prefix could pick up the time instead of,
// say, "saved".
std::string state_output(const char* state) {
    return std::string("name=\"kavro_0123456789abcdef\"\nVMState=\"") + state +
           "\"\nVMStateChangeTime=\"2024-01-01T00:00:00.000000000\"\n";
}

TEST_F(RunControl, StartRunsHeadlessAndWaitsForTheProcessId) {
    vbox.on("startvm", "Waiting for VM \"kavro_0123456789abcdef\" to power on...\n");
    int sleeps = 0;
    clock.on_sleep = [&](double) {
        // The hook runs inside the faked sleep, so the log first names a process id during the
        // third one. start() finds 4242 on its next read and stops there, which gives the total of
        // 3 seconds checked below.
        if (++sleeps == 3) write_vm_log("00:00:00.1 Log opened\n00:00:00.2 Process ID: 4242\n");
    };
    capture();
    EXPECT_EQ(vm.start(), 0);
    captured();
    EXPECT_EQ(vbox.lines(),
              (std::vector<std::string>{"startvm kavro_0123456789abcdef --type headless"}));
    EXPECT_EQ(vm.vm_pid, 4242);
    EXPECT_DOUBLE_EQ(clock.slept(), 3);
    EXPECT_NE(log.find(" Starting VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Successfully started VM. (PID = '4242')\n"), std::string::npos);
}

// The wait for the process id reads the log; a VM it shows running is
// running, not "starting" again and confirmed by two queries.
TEST_F(RunControl, StatesTheLogShowsDuringTheStartStandWithoutAQuery) {
    vbox.on("startvm", "Waiting for VM \"kavro_0123456789abcdef\" to power on...\n");
    // Scripted so that an unwanted query would succeed and leave the state right. The count of
    // showvminfo calls below is then what tells the log's word from VirtualBox's.
    vbox.on("showvminfo", state_output("running"));
    int sleeps = 0;
    clock.on_sleep = [&](double) {
        if (++sleeps != 2) return;
        // A live process, so that only the log's word can prompt a query.
        write_vm_log("00:00:00.1 Log opened\n00:00:00.2 Process ID: " + std::to_string(getpid()) +
                     "\n"
                     "00:00:00.3 Changing the VM state from 'CREATED' to 'POWERING_ON'\n"
                     "00:00:00.4 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
    };
    capture();
    ASSERT_EQ(vm.start(), 0);
    EXPECT_EQ(vm.watcher.state(), "running");
    vm.poll(false);
    captured();
    // Covers start() and the poll after it: the log had already shown RUNNING, so neither had a
    // reason to ask.
    EXPECT_EQ(vbox.count("showvminfo"), 0);
    EXPECT_TRUE(vm.online());
}

TEST_F(RunControl, StartWithoutHeadlessHasNoTypeWord) {
    vm.headless = false;
    // A process id has to turn up in the log here too, or start() would wait until its timeout and
    // return ERR_TIMEOUT instead of 0.
    vm_logs_on_start(vbox, "Process ID: 99\n");
    capture();
    EXPECT_EQ(vm.start(), 0);
    captured();
    ASSERT_EQ(vbox.calls.size(), 1u);
    EXPECT_EQ(vbox.calls[0], (std::vector<std::string>{"startvm", "kavro_0123456789abcdef"}));
}

TEST_F(RunControl, StartTimesOutAfter46SecondsWithoutProcessId) {
    // The log exists but names no process id, so the wait has a file to read and still must not
    // take its presence for a started VM.
    write_vm_log("00:00:00.1 Log opened\n");
    capture();
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    captured();
    EXPECT_DOUBLE_EQ(clock.slept(), 46);
    // A timed-out start leaves no process id behind, which keeps later priority and exit-status
    // calls from acting on a process.
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_NE(log.find(" VM failed to start.\n"), std::string::npos);
}

TEST_F(RunControl, FailedStartvmIsReturnedWithoutWaiting) {
    vbox.on("startvm",
            "VBoxManage: error: The machine 'x' is already locked by a session (or being locked "
            "or unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
            "(0x80bb0007), component MachineWrap, interface IMachine\n");
    capture();
    // The code printed in the output becomes the return value. 0x80BB0007 is above the largest
    // signed int, so the cast turns it into the negative number with the same bits, as start()
    // returns an int.
    EXPECT_EQ(vm.start(), static_cast<int>(0x80BB0007u));
    captured();
    EXPECT_EQ(vbox.calls.size(), 6u);  // the session lock is retried
    // These seconds belong to the retries between the six calls. A wait for the process id after
    // the last failure would add to them and end in ERR_TIMEOUT.
    EXPECT_DOUBLE_EQ(clock.slept(), 31);
    EXPECT_NE(log.find(" VM failed to start.\n"), std::string::npos);
}

// startvm exits 1 whenever it fails (VBoxManageMisc.cpp); what it printed
// says whether the VM came up anyway and which code the failure is.
TEST_F(RunControl, StartvmExitStatusOneIsAStartOnlyWhenItSaysSo) {
    struct CASE {
        const char* output;
        int expected;
    };
    // The three outputs cover the three ways to a result: the sentence about a successful start
    // gives 0, a printed code is returned as it is, and an error without a code becomes
    // VBM_E_FAILED.
    const CASE cases[] = {
        {"Waiting for VM \"kavro_0123456789abcdef\" to power on...\nVM "
         "\"kavro_0123456789abcdef\" has been successfully started.\n",
         0},
        {"Waiting for VM \"kavro_0123456789abcdef\" to power on...\nVBoxManage: error: The "
         "virtual machine 'kavro_0123456789abcdef' has terminated unexpectedly during startup "
         "with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
         "(0x80004005), component MachineWrap, interface IMachine\n",
         static_cast<int>(0x80004005u)},
        {"VBoxManage: error: Invalid session type 'x'\n", VBM_E_FAILED},
    };
    for (const CASE& c : cases) {
        // The newest fake receives the calls, so each case starts with an empty call list and its
        // own script, and the count of 1 below holds for that case alone.
        SCRIPTED_VBOX fresh;
        // The log offers 4242 in the failing cases too, so a vm_pid of 0 afterwards shows that a
        // failed start does not take up an id it could have read.
        vm_logs_on_start(fresh, "00:00:00.2 Process ID: 4242\n");
        fresh.on("startvm", c.output);
        fresh.exits_with("startvm", VBM_EXIT_FAILURE);
        // Clears the 4242 left by the first case, so that the later checks for 0 do not depend on
        // what an earlier start stored.
        vm.vm_pid = 0;
        capture();
        EXPECT_EQ(vm.start(), c.expected) << c.output;
        captured();
        // Unlike the session lock in the test above, none of these outcomes is worth another try.
        EXPECT_EQ(fresh.calls.size(), 1u);
        EXPECT_EQ(vm.vm_pid, c.expected == 0 ? 4242 : 0);
        EXPECT_EQ(log.find(" Successfully started VM.") != std::string::npos, c.expected == 0);
    }
}

TEST_F(RunControl, PollSetsFlagsQuietlyWithoutTraceFiles) {
    vbox.on("showvminfo", state_output("deletingsnapshotlivepaused"));
    // Begins with the suspended flag set, so the poll has to clear it. The scripted state ends in
    // "paused" yet counts as online and not suspended, which a search for that word inside the
    // name would get wrong.
    vm.watcher.after_command("paused");
    capture();
    vm.poll(false);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{SHOWVMINFO}));
    EXPECT_TRUE(vm.online());
    EXPECT_FALSE(vm.suspended());
    struct stat st;
    EXPECT_NE(stat("vbox_trace.txt", &st), 0);
    EXPECT_NE(stat("vbox_replay.txt", &st), 0);
}

TEST_F(RunControl, PollOnRealRunningOutput) {
    vbox.on("showvminfo", vbox_fixture("showvminfo-machinereadable-running-4.3-mac.txt"));
    vm.poll(false);
    EXPECT_TRUE(vm.online());
    EXPECT_FALSE(vm.crashed());
}

TEST_F(RunControl, PollLogsLeavingTheRunningStatesAndEachStateChangeOnce) {
    vm.watcher.after_command("paused");
    vbox.on("showvminfo", state_output("saved"));
    capture();
    vm.poll(true);
    vm.poll(true);
    captured();
    EXPECT_FALSE(vm.online() || vm.saving() || vm.restoring() || vm.suspended() || vm.crashed());
    // Said by both polls, because it reports the state found and not a change of state.
    EXPECT_EQ(occurrences(log, " VM is no longer is a running state. It is in 'saved'.\n"), 2);
    // The old state is 'poweroff' and not 'paused' because the comparison is with the last state
    // logged. after_command() moves the watcher's state without logging it, so the first logged
    // change still starts from the initial value.
    EXPECT_EQ(occurrences(log, " VM state change detected. (old = 'poweroff', new = 'saved')\n"),
              1);
    EXPECT_EQ(occurrences(log, "VM state change detected."), 1);
}

TEST_F(RunControl, CrashedStatesAreNotLoggedAsLeavingAndSetCrashed) {
    vbox.on("showvminfo", state_output("gurumeditation"));
    capture();
    vm.poll(true);
    captured();
    EXPECT_TRUE(vm.crashed());
    EXPECT_FALSE(vm.online());
    EXPECT_EQ(log.find("no longer is a running state"), std::string::npos);
    EXPECT_NE(log.find("(old = 'poweroff', new = 'gurumeditation')"), std::string::npos);
}

TEST_F(RunControl, FailedOrStatelessQueryKeepsTheFlags) {
    // Neither answer yields a state: the first is an error with a code, the second is well formed
    // but has no VMState line. Taking either for "not online" would end a VM that may be running.
    for (const char* out :
         {"VBoxManage: error: Could not find a registered machine named 'x'\nVBoxManage: error: "
          "Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap\n",
          "name=\"kavro_0123456789abcdef\"\n"}) {
        SCRIPTED_VBOX fresh;
        fresh.on("showvminfo", out);
        vm.watcher.after_command("paused");
        // Moving the clock makes the poll ask. Without a query the flags would stay as they were
        // for the wrong reason, which the call count below rules out.
        clock.advance(RUN_STATE_WATCHER::CONFIRM_SECONDS);  // a confirming query is due
        capture();
        vm.poll(false);
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(fresh.calls.size(), 1u) << out;
        EXPECT_TRUE(vm.online() && vm.suspended()) << out;
    }
}

TEST_F(RunControl, PollEchoesEachGuestLineOnce) {
    vm.watcher.vm_started(vm.vm_base_name + "/Logs/VBox.log");
    write_vm_log("00:00:01.000000 VMMDev: Guest Log: hello from the guest\n");
    vbox.on("showvminfo", state_output("running"));
    capture();
    vm.poll(false);
    vm.poll(false);
    captured();
    // Two polls over an unchanged log give one echo, so the place reached in the log is kept from
    // poll to poll. The time stamp in front of the line is dropped.
    EXPECT_EQ(occurrences(log, " Guest Log: hello from the guest\n"), 1);
    EXPECT_EQ(log.find("00:00:01"), std::string::npos);
}

// The previous run's log is still there when startvm returns (its VM
// process has not moved it aside yet): its process id and its guest's lines
// are not this run's.
TEST_F(RunControl, TheLogOfAnEarlierRunIsNotRead) {
    // This id is readable from the first moment. A start() that trusted it would return with 1111
    // before the second sleep, and the rename below would not happen.
    write_vm_log(
        "00:00:00.1 Process ID: 1111\n00:00:09.0 VMMDev: Guest Log: from the earlier run\n");
    vbox.on("startvm", "VM has been successfully started.\n");
    vbox.on("showvminfo", state_output("running"));
    int sleeps = 0;
    clock.on_sleep = [&](double) {
        // Acts on one sleep only, since a second rename would move this run's log aside as well.
        if (++sleeps != 2) return;
        std::string path = vm.vm_base_name + "/Logs/VBox.log";
        // Renaming, not overwriting, keeps the old log as a separate file, so the new VBox.log is
        // a different file under the same path.
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        write_vm_log("00:00:00.1 Process ID: 2222\n00:00:01.0 VMMDev: Guest Log: this run\n");
    };
    capture();
    EXPECT_EQ(vm.start(), 0);
    vm.poll(false);
    captured();
    EXPECT_EQ(vm.vm_pid, 2222);
    EXPECT_EQ(log.find("from the earlier run"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "Guest Log: this run\n"), 1) << log;
}

TEST_F(RunControl, PollNotesAVmProcessThatIsGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Reaping the child removes it from the process table. Until then it would remain as a zombie
    // whose process id still exists.
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;
    vbox.on("showvminfo", state_output("running"));
    capture();
    vm.poll(false);
    captured();
    EXPECT_NE(log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"),
              std::string::npos);
    // The missing process is reported, but VirtualBox answered "running", and the flags follow
    // that answer.
    EXPECT_TRUE(vm.online());
}

// A real multi-threaded process stands for the VM process so that the
// priorities of all its threads can be read.
class Priority : public VmTest {
  protected:
    std::unique_ptr<THREADED_CHILD> vm_process;
    pid_t child = 0;
    void SetUp() override {
        // Three extra threads and the main one make the four that nice_of_child() expects.
        vm_process.reset(new THREADED_CHILD(3));
        child = vm_process->pid;
        vm.vm_pid = child;
    }
    void TearDown() override { vm_process.reset(); }
    // The nice value all threads share, or -100 when they differ.
    int nice_of_child() {
        std::map<int, int> nices = vm_process->nices();
        if (nices.size() != 4) return -100;
        for (const auto& t : nices)
            if (t.second != nices.begin()->second) return -100;
        return nices.begin()->second;
    }
};

TEST_F(Priority, PauseRestoresPriorityAndSetsSuspended) {
    // On Linux this changes the main thread alone, as nice values there belong to threads. The
    // four then differ, and the restore has to bring them all back to 0.
    setpriority(PRIO_PROCESS, static_cast<id_t>(child), 10);
    vbox.on("controlvm", "");
    capture();
    EXPECT_EQ(vm.pause(), 0);
    captured();
    EXPECT_TRUE(vm.suspended());
    EXPECT_EQ(vbox.calls[0],
              (std::vector<std::string>{"controlvm", "kavro_0123456789abcdef", "pause"}));
    EXPECT_NE(log.find(" Restoring VM Process priority.\n"), std::string::npos);
    // Lowering a nice value normally needs root, so other accounts check the log line and skip the
    // value.
    if (geteuid() == 0) {
        EXPECT_EQ(nice_of_child(), 0);
    }
}

TEST_F(Priority, ResumeLowersPriorityAndClearsSuspended) {
    vm.watcher.after_command("paused");
    vbox.on("controlvm", "");
    capture();
    EXPECT_EQ(vm.resume(), 0);
    captured();
    EXPECT_FALSE(vm.suspended());
    EXPECT_EQ(vbox.calls[0],
              (std::vector<std::string>{"controlvm", "kavro_0123456789abcdef", "resume"}));
    // Checked for any account, because going from 0 up to 10 needs no privilege.
    EXPECT_EQ(nice_of_child(), 10);
    EXPECT_NE(log.find(" Lowering VM Process priority.\n"), std::string::npos);
}

TEST_F(Priority, FailedPauseLeavesSuspendedButPriorityWasReset) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(child), 10);
    vbox.on("controlvm",
            "VBoxManage: error: Invalid machine state: PoweredOff\nVBoxManage: error: Details: "
            "code VBOX_E_INVALID_VM_STATE (0x80bb0002), component ConsoleWrap, interface "
            "IConsole, callee nsISupports\nVBoxManage: error: Context: \"Pause()\" at line 101 "
            "of file VBoxManageControlVM.cpp\n");
    capture();
    EXPECT_EQ(vm.pause(), static_cast<int>(0x80BB0002u));
    captured();
    // The suspended flag follows a pause that succeeded, while the priority is restored whatever
    // the command's outcome.
    EXPECT_FALSE(vm.suspended());
    EXPECT_EQ(vbox.calls.size(), 6u);  // pause retries every failure
    if (geteuid() == 0) {
        EXPECT_EQ(nice_of_child(), 0);
    }
}

// A pause of a VM that is not running: the refusal cannot change on a retry.
TEST_F(Priority, PauseRefusedWithoutACodeFailsAtOnce) {
    vbox.on("controlvm",
            "VBoxManage: error: Machine 'kavro_0123456789abcdef' is not currently "
            "running\n");
    // With a failing status and no code in the text, the result is the general VBM_E_FAILED. The
    // single call below contrasts with the six made when a code was printed.
    vbox.exits_with("controlvm", VBM_EXIT_FAILURE);
    capture();
    EXPECT_EQ(vm.pause(), VBM_E_FAILED);
    captured();
    EXPECT_FALSE(vm.suspended());
    EXPECT_EQ(vbox.calls.size(), 1u);
    EXPECT_NE(log.find("is not currently running"), std::string::npos);
}

// Without the privilege to raise a priority again (a volunteer's account),
// the restore is refused and the log says so instead of claiming it.
TEST_F(Priority, ARefusedRestoreIsLoggedAsRefused) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // A separate process gives up its privileges, since the test process could not get them back
    // for the tests that follow.
    pid_t actor = fork();
    if (actor == 0) {
        close(out[0]);
        // The group goes first: once the user id is changed, the right to change the group is
        // gone. Leaving with 2 writes nothing to the pipe, so the check for the lowering line
        // fails.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        {
            // Created after the user change, so it belongs to the same user and may be lowered.
            // Two extra threads and the main one give the "3 of 3" in the message, and the inner
            // block ends before _exit(), which runs no destructors.
            THREADED_CHILD own(2);  // the actor's own VM process
            vm.vm_pid = own.pid;
            dup2(out[1], 2);
            vm.lower_vm_priority();
            vm.restore_vm_priority();
        }
        _exit(0);
    }
    // The reader must drop its own copy of the write end, or read() would not report the end of
    // the data and the loop would hang.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // Waits after the pipe is drained: in the other order, an actor blocked on a full pipe would
    // keep both processes waiting.
    waitpid(actor, nullptr, 0);
    EXPECT_NE(text.find(" Lowering VM Process priority.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Restoring VM Process priority."), std::string::npos) << text;
    EXPECT_NE(text.find(" VM Process priority not restored: the system refused 3 of 3 threads "
                        "(Permission denied).\n"),
              std::string::npos)
        << text;
}

// Threads the VM process gives another value later are lowered by the next poll.
TEST_F(Priority, PollLowersThreadsThatChangedSinceTheLowering) {
    if (geteuid() != 0) GTEST_SKIP() << "an unprivileged thread cannot raise its own priority";
    THREADED_CHILD late(1, 0);
    vm.vm_pid = late.pid;
    vbox.on("showvminfo", state_output("running"));
    // Lowers the threads that exist now. The one started next is not among them, so the poll has
    // exactly one to report, while those already at 10 are not counted again.
    vm.lower_vm_priority();
    late.start_late_thread();
    capture();
    vm.poll(false);
    captured();
    EXPECT_NE(log.find(" Lowering VM Process priority of 1 new threads.\n"), std::string::npos)
        << log;
    for (const auto& t : late.nices()) EXPECT_EQ(10, t.second) << "thread " << t.first;
}

TEST_F(RunControl, PriorityIsLeftAloneWithoutProcessId) {
    capture();
    // With vm_pid 0 a priority call would hit the caller, because setpriority() takes 0 to mean
    // the calling process. Both methods therefore have to return before it, without a log line.
    vm.lower_vm_priority();
    vm.restore_vm_priority();
    EXPECT_EQ(captured(), "");
}

TEST_F(RunControl, PoweroffOfAVmNotOnlineSendsNothing) {
    capture();
    EXPECT_EQ(vm.poweroff(), 0);
    captured();
    // Neither a command nor a query goes out: the known state is enough to report success.
    EXPECT_TRUE(vbox.calls.empty());
    EXPECT_NE(log.find(" Powering off VM.\n"), std::string::npos);
}

TEST_F(RunControl, PoweroffWaitsUntilTheStateLeavesRunning) {
    // Without this the VM would count as already off and poweroff() would send nothing.
    vm.watcher.after_command("running");
    vbox.on("controlvm", "0%...10%...100%\n");
    // The answers are used up in order, one per query. "stopping" still counts as not yet off, so
    // three queries with a one-second sleep between them make the 2 seconds below.
    vbox.on("showvminfo",
            std::vector<std::string>{state_output("stopping"), state_output("stopping"),
                                     state_output("poweroff")});
    capture();
    EXPECT_EQ(vm.poweroff(), 0);
    captured();
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{"controlvm kavro_0123456789abcdef poweroff",
                                                      SHOWVMINFO, SHOWVMINFO, SHOWVMINFO}));
    EXPECT_DOUBLE_EQ(clock.slept(), 2);
    EXPECT_NE(log.find(" Successfully powered off VM.\n"), std::string::npos);
}

TEST_F(RunControl, PoweroffGivesUpAfter300Seconds) {
    vm.watcher.after_command("running");
    vbox.on("controlvm", "");
    // A single answer is repeated for as many queries as are made, so the VM stays running until
    // the limit.
    vbox.on("showvminfo", state_output("running"));
    capture();
    EXPECT_EQ(vm.poweroff(), ERR_EXEC);
    captured();
    EXPECT_GE(clock.slept(), 300);
    // Leaves room for the last step to run past the limit, as the time is checked between sleeps.
    // The result is ERR_EXEC although the command itself was accepted.
    EXPECT_LE(clock.slept(), 302);
    EXPECT_NE(log.find(" VM did not power off when requested.\n"), std::string::npos);
}

// Guru meditation is not online, but its process runs on and holds the
// session until it is powered off.
TEST_F(RunControl, PoweroffOfAVmInGuruMeditationPowersItOff) {
    vm.watcher.after_command("gurumeditation");
    vbox.on("controlvm", "0%...10%...100%\n");
    vbox.on("showvminfo",
            std::vector<std::string>{state_output("gurumeditation"), state_output("poweroff")});
    capture();
    EXPECT_EQ(vm.poweroff(), 0);
    captured();
    EXPECT_EQ(vbox.count("controlvm kavro_0123456789abcdef poweroff"), 1);
    EXPECT_EQ(vbox.count("showvminfo"), 2);
    EXPECT_EQ(vm.watcher.state(), "poweroff");
    EXPECT_NE(log.find(" Successfully powered off VM.\n"), std::string::npos);
}

TEST_F(RunControl, FailedPoweroffCommandIsExecFailure) {
    vm.watcher.after_command("running");
    vbox.on("controlvm", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    capture();
    // The printed code 0x80004005 is not passed on, unlike in start() and pause(). After a refused
    // command there is nothing to wait for, hence no query.
    EXPECT_EQ(vm.poweroff(), ERR_EXEC);
    captured();
    EXPECT_EQ(vbox.count("showvminfo"), 0);
}

// The VM stopped between the last poll and the power-off: VBoxManage refuses
// with status 1 and no code (VBoxManageControlVM.cpp), which is the outcome
// asked for; any other refusal is not.
TEST_F(RunControl, PoweroffOfAVmThatStoppedMeanwhileSucceeds) {
    struct CASE {
        const char* output;
        const char* state;
        int expected;
    };
    const CASE cases[] = {
        {"VBoxManage: error: Machine 'kavro_0123456789abcdef' is not currently running\n",
         "poweroff", 0},
        {"VBoxManage: error: Invalid parameter 'poweroff'\n", "running", ERR_EXEC},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("controlvm", c.output);
        fresh.exits_with("controlvm", VBM_EXIT_FAILURE);
        fresh.on("showvminfo", state_output(c.state));
        // The first case leaves the VM off. Set back to running, the second one sends its command
        // again instead of returning 0 at once.
        vm.watcher.after_command("running");
        capture();
        EXPECT_EQ(vm.poweroff(), c.expected) << c.output;
        captured();
        EXPECT_EQ(fresh.count("controlvm"), 1);
        EXPECT_EQ(log.find("Error in poweroff VM") != std::string::npos, c.expected != 0) << log;
    }
}

TEST_F(RunControl, ExitStatusOfAChildVmProcess) {
    // Starts at 1 so that the 0 expected below must have been written by the call.
    unsigned long code = 1;
    EXPECT_EQ(vm.read_vm_exit_status(code), 0);
    EXPECT_EQ(code, 0u);  // no process id yet: nothing is waited for
    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.vm_pid = child;
    // The child may not have ended yet, so the call is repeated for about 2 seconds at most, 2000
    // times 1 ms. A code of 0 means "no status yet" here, which works because the child's exit
    // status is not 0.
    for (int i = 0; i < 2000 && code == 0; ++i) {
        vm.read_vm_exit_status(code);
        if (code == 0) usleep(1000);
    }
    // The value is the raw wait status and not the exit code: on Linux an exit with 3 is stored as
    // 3 * 256 = 768, and the macros take it apart.
    EXPECT_TRUE(WIFEXITED(static_cast<int>(code)));
    EXPECT_EQ(WEXITSTATUS(static_cast<int>(code)), 3);
}

}  // namespace
