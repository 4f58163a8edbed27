// keldrun killed with SIGKILL at random moments (start-up, supervision loop,
// during a snapshot, right after one while the checkpoint is written) and
// started again in the same slot, twenty times in a row. Nothing may be lost:
// the checkpoint file is always whole, elapsed time never goes back, and the
// job completes in the end with nothing left registered or running.
#include <gtest/gtest.h>

#include <glob.h>
#include <math.h>

#include <random>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

enum class MOMENT { progress, startup, loop, snapshot, checkpoint_write };

const char* moment_name(MOMENT m) {
    switch (m) {
        case MOMENT::progress:
            return "loop, after some progress";
        case MOMENT::startup:
            return "start-up";
        case MOMENT::loop:
            return "loop";
        case MOMENT::snapshot:
            return "snapshot";
        default:
            return "checkpoint write";
    }
}

// The stand-in VM's state word ("running", "livesnapshotting", ...), or "".
std::string vm_state(const E2E_SLOT& e) {
    std::string state;
    glob_t g;
    if (glob((e.home + "/vbox-stub/run/*/state").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            std::string text = E2E_SLOT::read_path(g.gl_pathv[i]);
            size_t at = text.find("state=");
            if (at != std::string::npos) state = text.substr(at + 6, text.find('\n', at) - at - 6);
        }
        globfree(&g);
    }
    return state;
}

// A snapshot is "onlinesnapshotting" ("livesnapshotting" with --live).
bool snapshotting(const E2E_SLOT& e) {
    std::string state = vm_state(e);
    return state == "onlinesnapshotting" || state == "livesnapshotting";
}

bool reports_progress(const std::string& transcript_path) {
    for (const STATUS_SEEN& r : status_reports(E2E_SLOT::read_path(transcript_path))) {
        if (r.fraction > 0) return true;
    }
    return false;
}

// The checkpoint must be one whole line of four values; returns its elapsed time.
double checked_elapsed(const E2E_SLOT& e, const std::string& where) {
    std::string text = e.read("vbox_checkpoint.txt");
    double elapsed = -1, cpu = -1;
    int pf = -1, rd = -1;
    EXPECT_EQ(sscanf(text.c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf, &rd), 4)
        << where << ": damaged checkpoint '" << text << "'";
    EXPECT_EQ(E2E_SLOT::count(text, "\n"), 1) << where << ": '" << text << "'";
    EXPECT_EQ(text.back(), '\n') << where;
    return elapsed;
}

// Waits for the moment to come, then a random bit more; false if it never
// came, or the client ended first.
bool wait_for_moment(const E2E_SLOT& e, MOMENT m, const std::string& transcript, pid_t client,
                     std::mt19937& rng) {
    std::uniform_real_distribution<double> jitter(0, 1);
    auto ended = [&] { return parent_of(client) == 0; };
    bool came = true;
    switch (m) {
        case MOMENT::progress:
            came = E2E_SLOT::wait_until(
                [&] {
                    double elapsed = 0;
                    return ended() ||
                           (sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf", &elapsed) == 1 &&
                            elapsed >= 25);
                },
                60);
            usleep(static_cast<useconds_t>(jitter(rng) * 1e6));
            break;
        case MOMENT::startup:
            usleep(static_cast<useconds_t>((0.05 + 1.5 * jitter(rng)) * 1e6));
            break;
        case MOMENT::loop:
            came =
                E2E_SLOT::wait_until([&] { return ended() || reports_progress(transcript); }, 60);
            usleep(static_cast<useconds_t>(2.0 * jitter(rng) * 1e6));
            break;
        case MOMENT::snapshot:
            came = E2E_SLOT::wait_until([&] { return ended() || snapshotting(e); }, 60);
            usleep(static_cast<useconds_t>(0.4 * jitter(rng) * 1e6));
            break;
        case MOMENT::checkpoint_write:
            came = E2E_SLOT::wait_until([&] { return ended() || snapshotting(e); }, 60) &&
                   E2E_SLOT::wait_until([&] { return !snapshotting(e); }, 10);
            usleep(static_cast<useconds_t>(0.3 * jitter(rng) * 1e6));
            break;
    }
    return came && !ended();
}

// A run killed after the checkpoint that used the job's time up: its
// restart ends with 197 at once, and takes the VM the killed run left
// registered and running with it rather than leaving it on the host.
TEST(CrashRestart, UsedUpTimeAtRestartRemovesTheLeftoverVm) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>3000</job_duration>"));
    pid_t c = e.start({"--field", "result_name=abc"}, {}, 60);
    CLIENT_GUARD guard_c(c);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    pid_t w = wrapper_pid(c);
    ASSERT_GT(w, 0);
    kill(w, SIGKILL);
    ASSERT_EQ(E2E_SLOT::wait_for(c, 30), 0);
    ASSERT_NE(vms_registered(e).find(VM_ABC), std::string::npos) << "nothing left to remove";

    e.write("vbox_checkpoint.txt", "100.000000 50.000000 0 0\n");
    e.job(basic_job("<job_duration>50</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":197"), std::string::npos) << e.summary();
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    EXPECT_EQ(disks_registered(e), 0) << e.vboxmanage({"list", "hdds"});
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10))
        << "the leftover VM still runs";
}

TEST(CrashRestart, TwentyKillsInARowLoseNothing) {
    unsigned seed = static_cast<unsigned>(time(nullptr));
    std::mt19937 rng(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed));
    E2E_SLOT e;
    LEFTOVER_CALLS_GUARD calls_guard(e);
    e.set_scenario("guest cpu 0.1\nguest snapshot-seconds 0.6\n");
    // Long enough that no killed run can finish it; the last run shortens it.
    std::string job =
        "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
        "<enable_network/><pf_guest_port>80</pf_guest_port>";
    e.job(basic_job("<job_duration>3000</job_duration>" + job));
    const std::vector<std::string> client = {"--field", "result_name=abc", "--field",
                                             "checkpoint_period=1"};
    const MOMENT cycle[] = {MOMENT::startup, MOMENT::loop, MOMENT::snapshot,
                            MOMENT::checkpoint_write};
    double last_elapsed = 0;
    // Every round ends in its kill: nothing may end a run of this job by
    // itself, not even a VM still busy with the killed run's last call.
    for (int round = 0; round < 20; round++) {
        // Each run's first snapshot waits for the random offset (18 s here),
        // so the snapshot rounds take a while.
        MOMENT m = round == 0 ? MOMENT::progress : cycle[round % 4];
        std::string where = "round " + std::to_string(round) + " (" + moment_name(m) + ")";
        std::string transcript = e.root + "/transcript_" + std::to_string(round) + ".jsonl";
        std::vector<std::string> args = client;
        args.insert(args.end(), {"--transcript", transcript});
        pid_t c = e.start(args, {}, 120);
        CLIENT_GUARD guard_c(c);
        bool came = wait_for_moment(e, m, transcript, c, rng);
        pid_t w = wrapper_pid(c);
        if (w > 0) kill(w, SIGKILL);
        ASSERT_EQ(E2E_SLOT::wait_for(c, 60), 0) << where;
        ASSERT_TRUE(w > 0 && e.summary().find("\"signal\":9") != std::string::npos)
            << where << ": the run ended by itself: " << e.summary() << "\n"
            << e.log();
        EXPECT_TRUE(came) << where << ": the moment never came\n" << e.log();
        if (!e.exists("vbox_checkpoint.txt")) continue;  // killed before the first save
        double elapsed = checked_elapsed(e, where);
        EXPECT_GE(elapsed, last_elapsed) << where << ": elapsed time went back";
        last_elapsed = elapsed;
    }
    EXPECT_GE(last_elapsed, 25) << "the progress of the first run was lost";

    // The last run is left alone; a short remaining duration keeps it brief.
    int duration = static_cast<int>(ceil(last_elapsed)) + 4;
    e.job(basic_job("<job_duration>" + std::to_string(duration) + "</job_duration>" + job));
    ASSERT_EQ(e.run(client, {}, 120), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << e.log();
    EXPECT_TRUE(e.exists("kavro_finish_called"));
    EXPECT_GE(checked_elapsed(e, "final run"), last_elapsed);
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    EXPECT_EQ(disks_registered(e), 0) << e.vboxmanage({"list", "hdds"});
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10))
        << "a stand-in VM process is still running";
    EXPECT_TRUE(stop_leftover_calls(e, 30)) << "a killed run's VBoxManage call never ended";
}

}  // namespace
