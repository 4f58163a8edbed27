// keldrun end to end under the client's control: suspend, resume, quit,
// abort and a client that stops answering; restarts in the same slot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/e2e_slot.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

bool registered(const E2E_SLOT& e) {
    return e.vboxmanage({"list", "vms"}).find(VM_ABC) != std::string::npos;
}

TEST(KeldrunControl, SuspendFreezesElapsedTimeUntilResume) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>12</job_duration>"));
    ASSERT_EQ(
        e.run({"--field", "result_name=abc", "--at", "4:suspend", "--at", "10:resume"}, {}, 90), 0)
        << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    std::string calls = e.calls();
    EXPECT_EQ(E2E_SLOT::count(calls, "\"controlvm\",\"" + std::string(VM_ABC) + "\",\"pause\""), 1);
    EXPECT_EQ(E2E_SLOT::count(calls, "\"controlvm\",\"" + std::string(VM_ABC) + "\",\"resume\""),
              1);
    // While suspended nothing is reported and the fraction does not move.
    std::vector<STATUS_SEEN> r = status_reports(e.transcript());
    ASSERT_GE(r.size(), 2u);
    size_t gap = 0;
    for (size_t i = 1; i < r.size(); i++) {
        if (r[i].t - r[i - 1].t > r[gap + 1].t - r[gap].t) gap = i - 1;
    }
    EXPECT_GE(r[gap + 1].t - r[gap].t, 4.5) << "no pause in the reports";
    EXPECT_LE(r[gap + 1].fraction - r[gap].fraction, 2.5 / 12) << "elapsed time ran on";
}

TEST(KeldrunControl, QuitWhileSuspendedIsObeyed) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "3:suspend", "--at", "6:quit"}, {}, 60),
              0);
    EXPECT_NE(e.summary().find("\"temporary_exit\":[\"86400\"]"), std::string::npos) << e.summary();
    EXPECT_TRUE(registered(e)) << "a quit job must stay registered for its restart";
}

// A quit whose restart request cannot be written (a directory in its way, a
// full disk) must not turn into a finished job: the VM and its image stay,
// no success marker is left, and the log says why.
TEST(KeldrunControl, QuitWithAnUnwritableRestartRequestKeepsTheJob) {
    struct CASE {
        const char* name;
        bool full_disk;
    } cases[] = {{"unopenable", false}, {"full disk", true}};
    for (const CASE& c : cases) {
        E2E_SLOT e;
        e.job(basic_job("<job_duration>60</job_duration>"));
        if (c.full_disk) {
            ASSERT_EQ(symlink("/dev/full", (e.slot + "/kavro_temporary_exit").c_str()), 0);
        } else {
            ASSERT_EQ(mkdir((e.slot + "/kavro_temporary_exit").c_str(), 0700), 0);
        }
        ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "5:quit"}, {}, 60), 0) << c.name;
        std::string summary = e.summary(), log = e.log();
        EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << c.name << summary;
        EXPECT_NE(summary.find("\"finish_called\":false"), std::string::npos) << c.name << summary;
        EXPECT_EQ(log.find("called kavro_finish"), std::string::npos) << c.name << log;
        EXPECT_NE(log.find("Can't write kavro_temporary_exit: "), std::string::npos)
            << c.name << log;
        EXPECT_NE(log.find("ERROR: the request to run this job again later could not be written"),
                  std::string::npos)
            << c.name << log;
        EXPECT_TRUE(registered(e)) << c.name << ": the VM was cleaned away";
        EXPECT_TRUE(e.exists("vm_image.vdi")) << c.name;
        EXPECT_EQ(e.calls().find("unregistervm"), std::string::npos) << c.name;
    }
}

TEST(KeldrunControl, QuitThenRestartResumesTheRegisteredVmFromItsSnapshot) {
    E2E_SLOT e;
    // With the image's time 0 the first snapshot comes at about 19 s.
    e.job(
        basic_job("<job_duration>40</job_duration>"
                  "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"));
    std::string pipe = e.root + "/control";
    pid_t client = e.start(
        {"--field", "result_name=abc", "--field", "checkpoint_period=1", "--control-pipe", pipe},
        {}, 90);
    // Quit once a snapshot with the VM's CPU time is on disk.
    double elapsed = 0, cpu = 0;
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] {
            return sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu) == 2 &&
                   elapsed >= 19 && cpu > 0;
        },
        60))
        << e.log();
    ASSERT_TRUE(send_control_word(pipe, "quit"));
    ASSERT_EQ(E2E_SLOT::wait_for(client, 60), 0);
    EXPECT_NE(e.summary().find("\"temporary_exit\":[\"86400\"]"), std::string::npos) << e.summary();
    EXPECT_TRUE(registered(e));
    // A snapshot may have finished between the read above and the quit.
    ASSERT_EQ(sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu), 2);

    ASSERT_EQ(e.run({"--field", "result_name=abc", "--field", "checkpoint_period=1"}, {}, 60), 0)
        << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    std::string calls = e.calls();
    EXPECT_EQ(E2E_SLOT::count(calls, "\"createvm\""), 1) << "the VM was created again";
    EXPECT_EQ(E2E_SLOT::count(calls, "\"restorecurrent\""), 1);
    // The first report, naming the VM's process, comes before any progress.
    double first = 0;
    for (const STATUS_SEEN& r : status_reports(e.transcript())) {
        if (r.fraction > 0 && first == 0) first = r.fraction;
    }
    EXPECT_NEAR(first * 40, elapsed, 2.5) << "elapsed time started over";
    EXPECT_FALSE(registered(e));
}

TEST(KeldrunControl, AbortCleansUpAndEndsWith194) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "4:abort"}, {}, 60), 0);
    EXPECT_NE(e.summary().find("\"exit_status\":194"), std::string::npos) << e.summary();
    EXPECT_FALSE(registered(e));
}

TEST(KeldrunControl, LostHeartbeatPowersOffAndRetriesLater) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>120</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--stop-heartbeat-at", "2"}, {}, 90), 0);
    EXPECT_NE(e.summary().find("\"temporary_exit\":[\"86400\"]"), std::string::npos) << e.summary();
    EXPECT_NE(e.calls().find("\"poweroff\""), std::string::npos);
    EXPECT_TRUE(registered(e));
}

}  // namespace
