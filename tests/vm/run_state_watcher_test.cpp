// The run-state watcher against a VBox.log written as the VM process writes
// it (one descriptor, one write per line), the fake VBoxManage, the test
// clock and real processes: what it learns from the log, from the VM
// process's end and from VirtualBox, and when it asks.
#include "vm/run_state_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vm_fixture.h"

namespace {

const char* const VM = "kavro_0123456789abcdef";

std::string state_output(const std::string& state) {
    return std::string("name=\"") + VM + "\"\nVMState=\"" + state + "\"\n";
}

std::string state_line(const char* from, const char* to) {
    return std::string("00:00:02.945981 Changing the VM state from '") + from + "' to '" + to + "'";
}

class Watcher : public ::testing::Test {
  protected:
    TEST_DIR dir{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope{clock};
    SCRIPTED_VBOX vbox;
    RUN_STATE_WATCHER watcher;
    WATCH_TARGET target;
    int log_fd = -1;
    std::string log;

    Watcher() {
        mkdir("Logs", 0755);
        target.vm_name = VM;
        target.log_path = "Logs/VBox.log";
        log_fd = open(target.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        vbox.on("showvminfo", state_output("running"));
    }
    ~Watcher() override { close(log_fd); }

    // The VM process writes one line, as VirtualBox does: one write.
    void vm_logs(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(log_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A started VM, running, whose power-on the log has shown.
    void start_running() {
        watcher.after_command("starting");
        watcher.vm_started(target.log_path);
        vm_logs(state_line("POWERING_ON", "RUNNING"));
        look();
        vbox.calls.clear();
    }
    // One second of the supervision loop.
    void look(bool log_state = false) {
        watcher.watch(target, log_state);
        clock.advance(1);
    }
    int queries() const { return vbox.count("showvminfo"); }
    void capture() { testing::internal::CaptureStderr(); }
    const std::string& captured() { return log = testing::internal::GetCapturedStderr(); }
};

// What other programs and the guest do, as the log shows it: the watcher
// knows at once and asks nobody.
TEST_F(Watcher, StateLinesSetTheStateWithoutAQuery) {
    struct CASE {
        const char* what;
        std::vector<std::pair<const char*, const char*>> lines;
        const char* state;
    };
    const CASE cases[] = {
        {"external pause", {{"RUNNING", "SUSPENDING"}, {"SUSPENDING", "SUSPENDED"}}, "paused"},
        {"resume",
         {{"RUNNING", "SUSPENDING"},
          {"SUSPENDING", "SUSPENDED"},
          {"SUSPENDED", "RESUMING"},
          {"RESUMING", "RUNNING"}},
         "running"},
        {"reset", {{"RUNNING", "RESETTING"}, {"RESETTING", "RUNNING"}}, "running"},
    };
    for (const CASE& c : cases) {
        start_running();
        for (const auto& l : c.lines) vm_logs(state_line(l.first, l.second));
        look();
        EXPECT_EQ(watcher.state(), c.state) << c.what;
        EXPECT_EQ(queries(), 0) << c.what;
        watcher.after_command("running");
    }
}

// Guru meditation, and a fatal error, which VirtualBox shows as "paused"
// although nothing but a power-off leads on: crashed, the process still there.
TEST_F(Watcher, StuckVmsAreCrashedWithTheirProcessStillThere) {
    struct CASE {
        const char* from;
        const char* to;
        const char* answer;
    };
    const CASE cases[] = {
        {"RUNNING", "GURU_MEDITATION", "gurumeditation"},
        {"RUNNING", "FATAL_ERROR", "paused"},
        {"RUNNING_LS", "FATAL_ERROR_LS", "paused"},
    };
    for (const CASE& c : cases) {
        start_running();
        vbox.on("showvminfo", state_output(c.answer));
        vm_logs(state_line(c.from, c.to));
        look();
        EXPECT_TRUE(watcher.flags().crashed) << c.to;
        EXPECT_FALSE(watcher.flags().online) << c.to;
        EXPECT_FALSE(watcher.flags().suspended) << c.to << ": it is not to be resumed";
        EXPECT_TRUE(watcher.has_vm_process()) << c.to << ": it must still be powered off";
        vbox.on("showvminfo", state_output("running"));
    }
}

// VirtualBox answers "paused" for a VM in FATAL_ERROR: the answer does not
// make it resumable; its power-off ends the crash, and the note is said once.
TEST_F(Watcher, FatalErrorOutlastsVirtualBoxsPausedUntilThePowerOff) {
    start_running();
    capture();
    vbox.on("showvminfo", state_output("paused"));
    vm_logs("00:00:02.9 VM: Raising runtime error 'SetRuntimeError' (fFlags=0x1)");
    vm_logs(state_line("RUNNING", "FATAL_ERROR"));
    vm_logs(
        "00:00:02.9 Console: VM runtime error: fatal=true, errorID=SetRuntimeError "
        "message=\"No message!\"");
    look();
    clock.advance(RUN_STATE_WATCHER::CONFIRM_SECONDS);
    look();
    EXPECT_EQ(queries(), 2);
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_TRUE(watcher.flags().crashed);
    EXPECT_FALSE(watcher.flags().suspended);
    vbox.on("showvminfo", state_output("stopping"));
    vm_logs(state_line("FATAL_ERROR", "POWERING_OFF"));
    look();
    EXPECT_EQ(watcher.state(), "stopping");
    EXPECT_FALSE(watcher.flags().crashed);
    captured();
    EXPECT_EQ(occurrences(log, "stopped with a fatal error (state FATAL_ERROR)"), 1) << log;
    EXPECT_NE(log.find("VirtualBox said (SetRuntimeError): No message!"), std::string::npos) << log;
}

// Real lines: 7.2.12 wrote one after other text without a line feed; releases
// before 5.0 end it with a period.
TEST_F(Watcher, StateLinesAreFoundWhereRealLogsPutThem) {
    watcher.after_command("starting");
    watcher.vm_started(target.log_path);
    std::string real = vbox_fixture("vboxlog-start-to-guru-meditation-7.2.12-OSE-headless.txt");
    std::string upto_running = real.substr(0, real.find("VBoxHeadless: starting event loop"));
    ASSERT_EQ(write(log_fd, upto_running.data(), upto_running.size()),
              static_cast<ssize_t>(upto_running.size()));
    look();
    EXPECT_EQ(watcher.state(), "running");
    vbox.calls.clear();
    vm_logs("00:00:03.1 Changing the VM state from 'RUNNING' to 'SUSPENDING'.");
    vm_logs("00:00:03.2 Changing the VM state from 'SUSPENDING' to 'SUSPENDED'.");
    look();
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_EQ(queries(), 0);
}

// One VM process of its own: a fresh log and a fresh watcher, its VM running.
struct ONE_RUN {
    RUN_STATE_WATCHER watcher;
    WATCH_TARGET target;
    int fd = -1;

    explicit ONE_RUN(const std::string& name) {
        target.vm_name = VM;
        target.log_path = "Logs/" + name + ".log";
        fd = open(target.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        watcher.after_command("starting");
        watcher.vm_started(target.log_path);
        logs(state_line("POWERING_ON", "RUNNING"));
        watcher.watch(target, false);
    }
    ~ONE_RUN() { close(fd); }
    void logs(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

std::string guest_says(const std::string& text) {
    return "00:00:05.100000 VMMDev: Guest Log: " + text;
}

std::string guest_state(const char* from, const char* to) {
    return guest_says(std::string("Changing the VM state from '") + from + "' to '" + to + "'");
}

// Whatever the guest writes into its log port, or its Additions call
// themselves, is not VirtualBox's word: only VirtualBox's own lines, glued
// to other text or not, move the state.
TEST_F(Watcher, OnlyVirtualBoxsOwnStateLinesCount) {
    struct CASE {
        const char* what;
        std::vector<std::string> lines;
        const char* state;
    };
    const CASE cases[] = {
        {"guest guru meditation", {guest_state("RUNNING", "GURU_MEDITATION")}, "running"},
        {"guest fatal error", {guest_state("RUNNING", "FATAL_ERROR")}, "running"},
        {"guest pause",
         {guest_state("RUNNING", "SUSPENDING"), guest_state("SUSPENDING", "SUSPENDED")},
         "running"},
        {"guest power-off",
         {guest_state("RUNNING", "POWERING_OFF"), guest_state("POWERING_OFF", "OFF"),
          guest_state("OFF", "DESTROYING"), guest_state("DESTROYING", "TERMINATED")},
         "running"},
        {"an unknown state from the guest", {guest_state("RUNNING", "DANCING")}, "running"},
        {"the Additions' name",
         {"00:00:06.810946 VMMDev: Guest Additions information report: Version 7.2.4 r170995 "
          "'Changing the VM state from 'RUNNING' to 'SUSPENDED''"},
         "running"},
        {"guest text glued after VirtualBox's",
         {"00:00:00.158102 fallback virtual nameserver: 50462730VMMDev: Guest Log: Changing the "
          "VM state from 'RUNNING' to 'GURU_MEDITATION'"},
         "running"},
        {"VirtualBox's line glued after its own text (7.2.12)",
         {"00:00:00.158102 fallback virtual nameserver: 50462730Changing the VM state from "
          "'RUNNING' to 'SUSPENDING'",
          state_line("SUSPENDING", "SUSPENDED")},
         "paused"},
    };
    int n = 0;
    for (const CASE& c : cases) {
        ONE_RUN run("case" + std::to_string(n++));
        vbox.calls.clear();
        for (const std::string& line : c.lines) run.logs(line);
        run.watcher.watch(run.target, false);
        EXPECT_EQ(run.watcher.state(), c.state) << c.what;
        EXPECT_EQ(queries(), 0) << c.what << ": the guest made keldrun ask";
    }
}

// The log's word that the VM has ended is taken only with VirtualBox's, or
// with the VM process's end: a query that fails leaves a VM whose process
// may still run as it was, so nothing is removed on the log's word alone.
TEST_F(Watcher, AnEndInTheLogWaitsForVirtualBoxOrTheProcessEnd) {
    const std::vector<std::string> powered_off = {
        state_line("RUNNING", "POWERING_OFF"), state_line("POWERING_OFF", "OFF"),
        state_line("OFF", "DESTROYING"), state_line("DESTROYING", "TERMINATED")};
    struct CASE {
        const char* what;
        std::vector<std::string> lines;
        const char* answer;  // nullptr: the query fails
        bool process_ends;
        const char* state;
        bool ends_job;
    };
    const CASE cases[] = {
        {"off, unanswered, process runs", powered_off, nullptr, false, "stopping", false},
        {"off, unanswered, process gone", powered_off, nullptr, true, "poweroff", true},
        {"off, answered", powered_off, "poweroff", false, "poweroff", true},
        {"guru meditation, unanswered",
         {state_line("RUNNING", "GURU_MEDITATION")},
         nullptr,
         true,
         "running",
         false},
        {"guru meditation, answered",
         {state_line("RUNNING", "GURU_MEDITATION")},
         "gurumeditation",
         false,
         "gurumeditation",
         true},
        {"fatal error, unanswered",
         {state_line("RUNNING", "FATAL_ERROR")},
         nullptr,
         false,
         "running",
         false},
        {"fatal error, answered",
         {state_line("RUNNING", "FATAL_ERROR")},
         "paused",
         false,
         "paused",
         true},
    };
    int n = 0;
    for (const CASE& c : cases) {
        ONE_RUN run("end" + std::to_string(n++));
        pid_t child = fork();
        if (child == 0) {
            ::pause();
            _exit(0);
        }
        run.target.vm_pid = child;
        run.watcher.watch(run.target, false);
        if (c.answer) {
            vbox.on("showvminfo", state_output(c.answer));
        } else {
            vbox.on("showvminfo", "VBoxManage: error: The object is not ready\n");
            vbox.exits_with("showvminfo", VBM_EXIT_FAILURE);
        }
        if (c.process_ends) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (const std::string& line : c.lines) run.logs(line);
        for (int second = 0; second < 3; ++second) run.watcher.watch(run.target, false);
        EXPECT_EQ(run.watcher.state(), c.state) << c.what;
        EXPECT_EQ(!run.watcher.flags().online, c.ends_job) << c.what;
        if (!c.process_ends) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        vbox.exits.clear();
        vbox.on("showvminfo", state_output("running"));
    }
}

// VirtualBox keeps answering "running" to a log that says the VM is gone:
// keldrun asks each second for a while, then goes by VirtualBox, and says so.
TEST_F(Watcher, AnEndVirtualBoxKeepsDenyingIsDropped) {
    start_running();
    capture();
    vm_logs(state_line("RUNNING", "GURU_MEDITATION"));
    for (int second = 0; second < 15; ++second) look();
    captured();
    EXPECT_EQ(watcher.state(), "running");
    EXPECT_FALSE(watcher.flags().crashed);
    EXPECT_EQ(queries(), 10);
    EXPECT_EQ(occurrences(log, "keldrun goes by VirtualBox"), 1) << log;
}

// The VM process logs a command's effect before the command returns, and
// what came after it: a resume VirtualBox undid at once leaves a paused VM.
TEST_F(Watcher, TheLogOutranksACommandsOutcome) {
    start_running();
    vm_logs(state_line("RUNNING", "SUSPENDING"));
    vm_logs(state_line("SUSPENDING", "SUSPENDED"));
    look();
    vm_logs(state_line("SUSPENDED", "RESUMING"));
    vm_logs(state_line("RESUMING", "RUNNING"));
    vm_logs("00:00:03.0 VM: Raising runtime error 'DrvVD_DISKFULL' (fFlags=0x6)");
    vm_logs(state_line("RUNNING", "SUSPENDING"));
    vm_logs(state_line("SUSPENDING", "SUSPENDED"));
    watcher.after_command("running");
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_TRUE(watcher.log_facts().held_by_runtime_error());
    watcher.after_command("running");  // a log that says nothing more
    EXPECT_EQ(watcher.state(), "running");
}

// An undisturbed job is asked only by the confirming query: every 20 s until
// VirtualBox has agreed with the log, then once a minute; a log that stops
// showing the state changes proves nothing and keeps the 20 s.
TEST_F(Watcher, AnUndisturbedJobIsAskedOnlyByTheConfirmingQuery) {
    struct CASE {
        const char* what;
        const char* line;  // written at the start
        std::vector<double> gaps;
    };
    const CASE cases[] = {
        {"a log that shows the state changes",
         "00:01:00.0 VMMDev: Guest Log: busy",
         {20, 60, 60, 60}},
        {"a muted log",
         "00:01:00.0 32768 messages from group VM (#81), muting it.",
         {20, 20, 20, 20}},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("showvminfo", state_output("running"));
        std::vector<double> asked;
        fresh.on_call = [&asked](const std::vector<std::string>&) {
            asked.push_back(monotonic_seconds());
        };
        double started = monotonic_seconds();  // startvm's own word counts as the first
        start_running();
        asked.clear();
        vm_logs(c.line);
        for (int second = 0; second < 205; ++second) {
            if (second % 7 == 0) vm_logs("00:01:00.0 VMMDev: Guest Log: busy");
            look();
        }
        EXPECT_EQ(watcher.state(), "running") << c.what;
        std::vector<double> gaps;
        for (size_t i = 0; i < asked.size() && gaps.size() < c.gaps.size(); ++i)
            gaps.push_back(asked[i] - (i ? asked[i - 1] : started));
        EXPECT_EQ(gaps, c.gaps) << c.what;
    }
}

TEST_F(Watcher, EverySecondOptionAsksOnEveryLook) {
    start_running();
    watcher.query_every_second = true;
    for (int i = 0; i < 10; ++i) look();
    EXPECT_EQ(queries(), 10);
}

// Only VirtualBox can say how a VM that left its process ended.
TEST_F(Watcher, FinalStateLinesAreDecidedByAQuery) {
    struct CASE {
        std::vector<std::pair<const char*, const char*>> lines;
        const char* answer;
    };
    const CASE cases[] = {
        {{{"RUNNING", "POWERING_OFF"}, {"POWERING_OFF", "OFF"}}, "poweroff"},
        {{{"SUSPENDED", "SAVING"},
          {"SAVING", "SUSPENDED"},
          {"SUSPENDED", "POWERING_OFF"},
          {"POWERING_OFF", "OFF"},
          {"OFF", "DESTROYING"},
          {"DESTROYING", "TERMINATED"}},
         "saved"},
    };
    for (const CASE& c : cases) {
        start_running();
        for (const auto& l : c.lines) vm_logs(state_line(l.first, l.second));
        vbox.on("showvminfo", state_output(c.answer));
        look();
        EXPECT_EQ(queries(), 1) << c.answer;
        EXPECT_EQ(watcher.state(), c.answer);
        EXPECT_FALSE(watcher.has_vm_process());
        look();
        EXPECT_EQ(queries(), 1) << "an ended VM needs no second answer";
        vbox.on("showvminfo", state_output("running"));
    }
}

// VirtualBox may still say "stopping" (or "running") when the log already
// shows the end: it is asked again each second until it agrees.
TEST_F(Watcher, AnAnswerBehindTheLogIsAskedAgain) {
    start_running();
    vm_logs(state_line("RUNNING", "POWERING_OFF"));
    vm_logs(state_line("POWERING_OFF", "OFF"));
    vbox.on("showvminfo",
            std::vector<std::string>{state_output("stopping"), state_output("stopping"),
                                     state_output("poweroff")});
    look();
    EXPECT_TRUE(watcher.flags().online);
    look();
    look();
    EXPECT_EQ(watcher.state(), "poweroff");
    look();
    EXPECT_EQ(queries(), 3);
}

// A real process stands for the VM process.
TEST_F(Watcher, TheVmProcessEndIsSeenAtOnceAndAsked) {
    start_running();
    pid_t child = fork();
    if (child == 0) {
        ::pause();
        _exit(0);
    }
    target.vm_pid = child;
    look();
    EXPECT_EQ(queries(), 0);
    EXPECT_FALSE(watcher.vm_process_ended());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    vbox.on("showvminfo",
            std::vector<std::string>{state_output("running"), state_output("aborted")});
    capture();
    look();
    look();
    captured();
    EXPECT_TRUE(watcher.vm_process_ended());
    EXPECT_EQ(queries(), 2) << "VirtualBox had not seen the end at first";
    EXPECT_EQ(watcher.state(), "aborted");
    EXPECT_TRUE(watcher.flags().crashed);
    EXPECT_NE(log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"),
              std::string::npos);
}

TEST_F(Watcher, AChangeLearntByAskingIsConfirmedOnTheNextLook) {
    start_running();
    clock.advance(RUN_STATE_WATCHER::CONFIRM_SECONDS);
    vbox.on("showvminfo", state_output("paused"));  // paused by a program the log does not show
    look();
    EXPECT_EQ(watcher.state(), "paused");
    look();
    look();
    EXPECT_EQ(queries(), 2);
}

// A buffered or silent log shows no state line: the confirming query finds
// the change, and the log says once why keldrun cannot know sooner.
TEST_F(Watcher, WithoutStateLinesTheConfirmingQueryFindsTheChange) {
    watcher.after_command("starting");
    watcher.vm_started(target.log_path);
    vm_logs("00:00:00.1 Process ID: 1234");
    capture();
    look();
    EXPECT_EQ(watcher.state(), "running");
    vbox.on("showvminfo", state_output("paused"));
    int seconds = 0;
    while (watcher.state() != "paused" && seconds < 60) look(), seconds++;
    captured();
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_LE(seconds, RUN_STATE_WATCHER::CONFIRM_SECONDS + 1);
    EXPECT_EQ(occurrences(log, "NOTE: VBox.log shows none of the VM's state changes"), 1) << log;
}

TEST_F(Watcher, UnknownStateLineIsAskedAboutAndSaidOnce) {
    start_running();
    vm_logs(state_line("RUNNING", "DANCING"));
    vm_logs(state_line("DANCING", "SINGING"));
    vbox.on("showvminfo", state_output("paused"));
    capture();
    look();
    captured();
    EXPECT_EQ(queries(), 1);
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_EQ(occurrences(log, "names a VM state keldrun does not know ('DANCING')"), 1) << log;
    EXPECT_EQ(occurrences(log, "NOTE:"), 1);
}

// The VM keeps writing the file it opened: a renamed log is read on.
TEST_F(Watcher, RenamedLogIsReadOnAndSaidOnce) {
    start_running();
    ASSERT_EQ(rename("Logs/VBox.log", "Logs/VBox.log.1"), 0);
    TEST_DIR::write_file("Logs/VBox.log", "someone else's file\n");
    capture();
    look();
    EXPECT_EQ(queries(), 1) << "asked when the rename is seen";
    vm_logs(state_line("RUNNING", "SUSPENDING"));
    vm_logs(state_line("SUSPENDING", "SUSPENDED"));
    look();
    look();
    captured();
    EXPECT_EQ(watcher.state(), "paused");
    EXPECT_EQ(occurrences(log, "NOTE: VBox.log was renamed"), 1) << log;
}

TEST_F(Watcher, MutedVmGroupIsSaidOnce) {
    start_running();
    vm_logs("01:02:03.0 32768 messages from group VM (#81), muting it.");
    vm_logs("01:02:03.1 32768 messages from group DEV_E1000 (#30), muting it.");
    capture();
    look();
    look();
    captured();
    EXPECT_EQ(occurrences(log, "its VM group is muted"), 1) << log;
}

TEST_F(Watcher, StateChangesAreLoggedOnceEach) {
    start_running();
    capture();
    look(true);
    vm_logs(state_line("RUNNING", "SUSPENDING"));
    vm_logs(state_line("SUSPENDING", "SUSPENDED"));
    look(true);
    look(true);
    captured();
    EXPECT_EQ(occurrences(log, " VM state change detected. (old = 'poweroff', new = 'running')\n"),
              1);
    EXPECT_EQ(occurrences(log, " VM state change detected. (old = 'running', new = 'paused')\n"),
              1);
    EXPECT_EQ(occurrences(log, "VM state change detected."), 2);
}

}  // namespace
