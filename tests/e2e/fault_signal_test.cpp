// keldrun asked to stop by a signal (a shutdown's SIGTERM, a person's
// Ctrl-C): the run ends as the client's quit does, the VM stopped and kept,
// and the restart completes. A second signal while it stops ends keldrun at
// once, and the VM still does not run on.
#include <gtest/gtest.h>

#include "lib/clock.h"
#include "tests/e2e/fault_harness.h"

namespace {

// Each start and run below passes result_name=abc. Under another name the searches for this one
// would find nothing, and the check that the VM is gone would pass without proving anything.
const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

// Each signal gets a fresh slot and two runs in it: the first is stopped mid-job and must leave
// the VM registered, the second must find the job unfinished, complete it and remove the VM.
TEST(StopSignal, MidJobEndsAsAQuitAndTheRestartCompletes) {
    for (int sig : {SIGTERM, SIGINT}) {
        std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        E2E_SLOT e;
        e.job(basic_job("<job_duration>6</job_duration>"));
        pid_t client = e.start({"--field", "result_name=abc"}, {}, 60);
        CLIENT_GUARD guard_client(client);
        // The signal has to land in the running loop; sent earlier, it would test a stop during
        // start-up instead.
        ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
        pid_t w = wrapper_pid(client);
        ASSERT_GT(w, 0);
        ASSERT_EQ(kill(w, sig), 0);

        ASSERT_EQ(E2E_SLOT::wait_for(client, 60), 0) << name;
        std::string log = e.log();
        // Signal 0 shows that keldrun caught the signal and exited by itself; a death by SIGTERM
        // would be reported as 15, as in the next test.
        EXPECT_NE(e.summary().find("\"exit_status\":0,\"signal\":0"), std::string::npos)
            << name << ": " << e.summary();
        EXPECT_EQ(e.read("kavro_temporary_exit"), "86400\n") << name << "\n" << log;
        EXPECT_FALSE(e.exists("kavro_finish_called")) << name;
        EXPECT_NE(log.find(name + " received: keldrun stops as on the client's quit"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("keldrun verdict: outcome=quit cause=signal status=0"),
                  std::string::npos)
            << log;
        EXPECT_NE(vms_registered(e).find(VM_ABC), std::string::npos) << name << ": not kept";
        EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10))
            << name << ": the VM runs on";
        // An orderly end: its watchdog ends without acting.
        EXPECT_TRUE(E2E_SLOT::wait_until([&] { return e.watchdogs().empty(); }, 10)) << name;
        EXPECT_EQ(log.find("Watchdog:"), std::string::npos) << log;

        unlink((e.slot + "/kavro_temporary_exit").c_str());  // the client takes it
        // The same slot and result_name lead this run to the job that the first one left.
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << name;
        EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos)
            << name << ": " << e.summary() << e.log();
        EXPECT_TRUE(e.exists("kavro_finish_called")) << name;
        EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << name;
    }
}

// The order matters: the faulty power-off is in place before the first signal, and the second is
// sent only once the log shows the power-off has begun.
TEST(StopSignal, SecondSignalWhileStoppingEndsAtOnceAndTheVmStillStops) {
    E2E_SLOT e;
    LEFTOVER_CALLS_GUARD calls_guard(e);
    e.set_scenario("guest cpu 0.1\n");
    e.job(basic_job("<job_duration>60</job_duration>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {}, 90);
    CLIENT_GUARD guard_client(client);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    pid_t w = wrapper_pid(client);
    ASSERT_GT(w, 0);
    // keldrun's power-off hangs, then is refused: only the watchdog's works.
    replace_scenario(e,
                     "guest cpu 0.1\nhang controlvm:poweroff 3 first 1\n"
                     "refuse controlvm:poweroff first 1\n");
    ASSERT_EQ(kill(w, SIGTERM), 0);
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] { return e.log().find("Powering off VM.") != std::string::npos; }, 30))
        << e.log();
    // The clock starts before the signal, so the time covers keldrun's whole exit. The limit of 2
    // s lies below the scenario's hang of 3, so a keldrun that sat it out would fail here.
    double second = monotonic_seconds();
    ASSERT_EQ(kill(w, SIGTERM), 0);
    ASSERT_EQ(E2E_SLOT::wait_for(client, 30), 0);
    EXPECT_LT(monotonic_seconds() - second, 2) << "keldrun waited for its power-off";
    // This time keldrun does die by the signal, SIGTERM being 15; the verdict's status 143 is 128
    // + 15.
    EXPECT_NE(e.summary().find("\"signal\":15"), std::string::npos) << e.summary();
    EXPECT_NE(e.log().find("SIGTERM received again while stopping: exiting at once\n"
                           "keldrun verdict: outcome=quit cause=signal status=143"),
              std::string::npos)
        << e.log();

    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 15))
        << "the VM runs on\n"
        << e.log();
    EXPECT_NE(vms_registered(e).find(VM_ABC), std::string::npos) << "kept for the restart";
    // The PID ties the line to the keldrun that was signalled, so the watchdog acted on its death.
    EXPECT_NE(e.log().find("Watchdog: keldrun (PID " + std::to_string(w)), std::string::npos)
        << e.log();
}

}  // namespace
