// keldrun end to end watching its VM without asking every second: each
// change another program, the guest or a crash makes is seen from VBox.log
// or the VM process within about a second (a buffered log within the
// confirming interval), and an undisturbed job costs at most one VBoxManage
// call per 10 seconds. Each case times keldrun's reaction from the stand-in's
// record of calls against the moment the test made or saw the change.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <sstream>

#include "tests/e2e/fault_harness.h"

namespace {

const std::string VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"
const double CONFIRM_SECONDS = 20;                    // keldrun's confirming query interval

double wall_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

struct CALL {
    double time = 0;
    std::string argv;  // the quoted words, joined by commas
};

std::vector<CALL> calls_of(const E2E_SLOT& e) {
    std::vector<CALL> out;
    std::istringstream in(e.calls());
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"argv\":[");
        if (line.rfind("{\"time\":", 0) != 0 || at == std::string::npos) continue;
        out.push_back({atof(line.c_str() + 8), line.substr(at + 8)});
    }
    return out;
}

// The time of the first call at or after t whose words hold `words`; 0 if none.
double first_call_after(const E2E_SLOT& e, double t, const std::string& words) {
    for (const CALL& c : calls_of(e)) {
        if (c.time >= t && c.argv.find(words) != std::string::npos) return c.time;
    }
    return 0;
}

int calls_between(const E2E_SLOT& e, double from, double to, const std::string& words) {
    int n = 0;
    for (const CALL& c : calls_of(e))
        n += c.time >= from && c.time <= to && c.argv.find(words) != std::string::npos;
    return n;
}

// The VM's log, or keldrun's slot copy of it when that holds more: the copy
// outlives the VM's folder, which clean-up removes moments after the VM's
// last lines (startvm returns once the VM runs, so keldrun's polls fall just
// after a guest's timed end).
std::string vm_log(const E2E_SLOT& e) {
    std::string log = E2E_SLOT::read_path(e.slot + "/" + VM_ABC + "/Logs/VBox.log");
    std::string copy = e.read("VBox.log");
    return copy.size() > log.size() ? copy : log;
}

double stamp_seconds(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    return sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

// When the VM process wrote the first line holding `needle`, on the wall
// clock: its stamp counts from the process start, and the "Log opened" line
// names the wall time of its own stamp. 0 when either line is missing.
double vm_log_line_time(const std::string& log, const std::string& needle) {
    size_t opened = log.find(" Log opened ");
    size_t found = log.find(needle);
    if (opened == std::string::npos || found == std::string::npos) return 0;
    size_t opened_line = log.rfind('\n', opened) + 1;  // npos + 1 is 0
    size_t found_line = log.rfind('\n', found) + 1;
    struct tm tm = {};
    double fraction = 0;
    const char* iso = log.c_str() + opened + 12;
    if (sscanf(iso, "%d-%d-%dT%d:%d:%d%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &fraction) != 7)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double wall = static_cast<double>(timegm(&tm)) + fraction;
    return wall + stamp_seconds(log.substr(found_line)) - stamp_seconds(log.substr(opened_line));
}

std::string words(const std::string& verb, const std::string& action) {
    return "\"" + verb + "\",\"" + VM_ABC + "\",\"" + action + "\"";
}

// A job under way: the client started, the loop reporting.
class Watching : public ::testing::Test {
  protected:
    E2E_SLOT e;
    pid_t client = 0;

    void start(const std::string& settings, const std::vector<std::string>& keldrun_args = {},
               const std::vector<std::string>& client_args = {}, bool wait = true) {
        e.job(basic_job(settings));
        std::vector<std::string> args = {"--field", "result_name=abc"};
        args.insert(args.end(), client_args.begin(), client_args.end());
        client = e.start(args, keldrun_args, 120);
        if (!wait) return;
        ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    }
    // Waits for the VM log to show `text`; when the VM wrote it.
    double wait_for_vm_log(const std::string& text) {
        E2E_SLOT::wait_until([&] { return vm_log(e).find(text) != std::string::npos; }, 60);
        return vm_log_line_time(vm_log(e), text);
    }
    int finish() { return E2E_SLOT::wait_for(client, 120); }
    // Waits up to `seconds` for keldrun's first call of `what` after t; how
    // long after t it came, or -1 when it did not.
    double delay_of_call(double t, const std::string& what, double seconds) {
        E2E_SLOT::wait_until([&] { return first_call_after(e, t, what) > 0; }, seconds);
        double at = first_call_after(e, t, what);
        return at > 0 ? at - t : -1;
    }
    void TearDown() override {
        if (client > 0 && waitpid(client, nullptr, WNOHANG) == 0) {
            kill(client, SIGTERM);
            waitpid(client, nullptr, 0);
        }
    }
};

TEST_F(Watching, GuestPowerOffIsSeenWithinASecond) {
    e.set_scenario("guest runtime 6\n");
    start("<job_duration>0</job_duration>", {}, {}, false);  // no progress without a duration
    double off = wait_for_vm_log("to 'POWERING_OFF'");
    ASSERT_GT(off, 0) << e.log();
    ASSERT_EQ(finish(), 0) << e.log();
    double cleanup = first_call_after(e, off - 1, "\"unregistervm\"");
    ASSERT_GT(cleanup, 0) << e.calls();
    EXPECT_LT(cleanup - off, 2.5) << "keldrun reacted late";
    EXPECT_EQ(E2E_SLOT::count(e.log(), "Virtual machine exited."), 1) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
}

TEST_F(Watching, CrashIsSeenFromTheProcessEndWithinASecond) {
    start("<job_duration>60</job_duration>");
    std::vector<pid_t> vms = vm_processes(e);
    ASSERT_EQ(vms.size(), 1u);
    double killed = wall_now();
    ASSERT_EQ(kill(vms[0], SIGKILL), 0);
    ASSERT_EQ(finish(), 0) << e.log();
    double asked = first_call_after(e, killed, words("showvminfo", "--machinereadable"));
    ASSERT_GT(asked, 0) << e.calls();
    EXPECT_LT(asked - killed, 1.5);
    EXPECT_EQ(E2E_SLOT::count(e.log(), "VM Premature Shutdown Detected."), 1) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":194"), std::string::npos) << e.summary();
}

// Its process runs on after a guru meditation, or after a fatal error, which
// VirtualBox shows as "paused" and refuses to resume: keldrun powers it off
// and removes it, and the job still ends as a crash. (Before, a fatal error
// was resumed every second, failing each time, for as long as the job ran.)
class StuckVm : public Watching {
  protected:
    void expect_powered_off_and_removed(const char* vm_log_line, const char* our_log) {
        start("<job_duration>60</job_duration>");
        double stuck = wait_for_vm_log(vm_log_line);
        ASSERT_GT(stuck, 0) << e.log();
        ASSERT_EQ(finish(), 0) << e.log();
        double off = first_call_after(e, stuck - 1, words("controlvm", "poweroff"));
        ASSERT_GT(off, 0) << e.calls();
        EXPECT_LT(off - stuck, 2.5);
        EXPECT_EQ(first_call_after(e, stuck - 1, words("controlvm", "resume")), 0) << e.calls();
        EXPECT_NE(e.log().find(our_log), std::string::npos) << e.log();
        EXPECT_EQ(E2E_SLOT::count(e.log(), "VM Premature Shutdown Detected."), 1) << e.log();
        EXPECT_NE(e.summary().find("\"exit_status\":194"), std::string::npos) << e.summary();
        EXPECT_TRUE(vm_processes(e).empty());
        EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    }
};

TEST_F(StuckVm, GuruMeditationIsPoweredOffAndRemoved) {
    e.set_scenario("at 4 crash gurumeditation\n");
    expect_powered_off_and_removed("to 'GURU_MEDITATION'",
                                   "(old = 'running', new = 'gurumeditation')");
}

TEST_F(StuckVm, FatalErrorIsPoweredOffAndRemovedNotResumed) {
    e.set_scenario("at 4 crash fatal-error\n");
    expect_powered_off_and_removed(
        "to 'FATAL_ERROR'",
        "NOTE: VBox.log says the VM stopped with a fatal error (state FATAL_ERROR)");
}

// keldrun resumes a VM another program paused, as its loop always did; now
// it learns of the pause from the log, without asking.
TEST_F(Watching, ExternalPauseIsSeenWithinASecond) {
    start("<job_duration>30</job_duration>");
    double paused = wall_now();
    std::string out = e.vboxmanage({"controlvm", VM_ABC, "pause"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    double delay = delay_of_call(paused, words("controlvm", "resume"), 10);
    ASSERT_GE(delay, 0) << e.log();
    EXPECT_LT(delay, 2.5);
    EXPECT_NE(e.log().find("(old = 'running', new = 'paused')"), std::string::npos) << e.log();
    ASSERT_EQ(finish(), 0);
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
}

// While the client keeps the job suspended, a VM another program resumes is
// paused again.
TEST_F(Watching, ExternalResumeOfASuspendedJobIsUndone) {
    start("<job_duration>30</job_duration>", {}, {"--at", "3:suspend", "--at", "12:resume"});
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] { return first_call_after(e, 0, words("controlvm", "pause")) > 0; }, 30));
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] {
            return e.vboxmanage({"showvminfo", VM_ABC, "--machinereadable"})
                       .find("VMState=\"paused\"") != std::string::npos;
        },
        10));
    double resumed = wall_now();
    std::string out = e.vboxmanage({"controlvm", VM_ABC, "resume"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    double delay = delay_of_call(resumed, words("controlvm", "pause"), 8);
    ASSERT_GE(delay, 0) << e.log();
    EXPECT_LT(delay, 2.5);
    ASSERT_EQ(finish(), 0);
}

// The job is given back with the saved VM kept, as soon as keldrun sees it.
TEST_F(Watching, ExternalSavestateGivesTheJobBackWithinASecond) {
    start("<job_duration>60</job_duration>");
    std::string out = e.vboxmanage({"controlvm", VM_ABC, "savestate"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    double done = wall_now();
    ASSERT_EQ(finish(), 0) << e.log();
    struct stat st;
    ASSERT_EQ(stat((e.slot + "/kavro_temporary_exit").c_str(), &st), 0) << e.log();
    double given_back = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    EXPECT_LT(given_back - done, 2.5);
    EXPECT_NE(e.log().find("new = 'saved')"), std::string::npos) << e.log();
    EXPECT_NE(e.log().find("cause=vm-saved"), std::string::npos) << e.log();
    EXPECT_EQ(first_call_after(e, 0, "\"unregistervm\""), 0) << e.calls();
}

// VirtualBox keeps writing the file it opened; keldrun reads on in it.
TEST_F(Watching, RenamedLogIsReadOn) {
    start("<job_duration>30</job_duration>");
    std::string logs = e.slot + "/" + VM_ABC + "/Logs/";
    ASSERT_EQ(rename((logs + "VBox.log").c_str(), (logs + "VBox.log.moved").c_str()), 0);
    std::ofstream(logs + "VBox.log") << "not the VM's log\n";
    usleep(1500000);  // let keldrun see the rename first
    double paused = wall_now();
    std::string out = e.vboxmanage({"controlvm", VM_ABC, "pause"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    double delay = delay_of_call(paused, words("controlvm", "resume"), 10);
    ASSERT_GE(delay, 0) << e.log();
    EXPECT_LT(delay, 2.5);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(E2E_SLOT::count(e.log(), "NOTE: VBox.log was renamed"), 1) << e.log();
}

// A buffered log shows no state line: the confirming query finds the pause.
TEST_F(Watching, BufferedLogChangeIsFoundByTheConfirmingQuery) {
    e.set_scenario("guest log-buffered 1000000\n");
    start("<job_duration>45</job_duration>");
    double paused = wall_now();
    std::string out = e.vboxmanage({"controlvm", VM_ABC, "pause"});
    ASSERT_EQ(out.find("error"), std::string::npos) << out;
    double delay = delay_of_call(paused, words("controlvm", "resume"), CONFIRM_SECONDS + 10);
    ASSERT_GE(delay, 0) << e.log();
    EXPECT_LT(delay, CONFIRM_SECONDS + 2.5);
    EXPECT_EQ(E2E_SLOT::count(e.log(), "NOTE: VBox.log shows none of the VM's state changes"), 1)
        << e.log();
    ASSERT_EQ(finish(), 0);
}

// Between its start and its end, an undisturbed job makes at most one
// VBoxManage call per 10 seconds; --query_every_second makes one a second.
TEST(WatchingCost, UndisturbedJobAndTheEverySecondOption) {
    for (bool every_second : {false, true}) {
        E2E_SLOT e;
        e.job(basic_job("<job_duration>32</job_duration>"));
        std::vector<std::string> args;
        if (every_second) args.push_back("--query_every_second");
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, args, 120), 0) << e.log();
        double started = first_call_after(e, 0, "\"startvm\"");
        double ended = first_call_after(e, started, words("controlvm", "poweroff"));
        ASSERT_GT(started, 0);
        ASSERT_GT(ended, started + 20) << e.calls();
        double from = started + 4, to = ended - 2;
        int all = calls_between(e, from, to, "\"VBoxManage\"");
        double rate = all / (to - from);
        if (every_second) {
            EXPECT_GE(rate, 0.8) << all << " calls in " << to - from << " s";
        } else {
            EXPECT_LE(rate, 0.1) << all << " calls in " << to - from << " s\n" << e.calls();
        }
    }
}

}  // namespace
