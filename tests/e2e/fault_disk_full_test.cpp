// keldrun end to end with the slot's disk full: the slot directory is a
// small file system of its own, filled up mid-job. The previous checkpoint
// must stay whole, and once space returns the job checkpoints again and
// completes; a guest's trickle-up reaches the client whole or not at all,
// and goes once space returns.
#include <gtest/gtest.h>

#include <dirent.h>

#include "tests/e2e/fault_harness.h"
#include "tests/e2e/small_slot.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

int snapshots_taken(const E2E_SLOT& e) {
    return E2E_SLOT::count(e.calls(), std::string("\"snapshot\",\"") + VM_ABC + "\",\"take\"");
}

int checkpoint_temporaries(const E2E_SLOT& e) {
    int n = 0;
    if (DIR* d = opendir(e.slot.c_str())) {
        while (struct dirent* ent = readdir(d)) {
            if (strncmp(ent->d_name, "vbox_checkpoint.txt.", 20) == 0) n++;
        }
        closedir(d);
    }
    return n;
}

TEST(DiskFull, PreviousCheckpointSurvivesAndCheckpointsResume) {
    E2E_SLOT e;
    if (!mount_small_slot(e)) GTEST_SKIP() << "no small file system can be mounted here";
    UNMOUNT_SLOT unmount{e.slot};
    // The mount hid the image the harness wrote; write it again, time 0.
    e.write("vm_image.vdi", "stand-in disk image");
    struct timespec times[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, (e.slot + "/vm_image.vdi").c_str(), times, 0);
    e.set_scenario("guest cpu 0.1\n");
    // With the image's time 0 the first snapshot comes at about 19 s.
    e.job(
        basic_job("<job_duration>34</job_duration>"
                  "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"));
    pid_t client =
        e.start({"--field", "result_name=abc", "--field", "checkpoint_period=1"}, {}, 120);
    CLIENT_GUARD guard_client(client);

    double elapsed = 0;
    auto checkpointed = [&] {
        return sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf", &elapsed) == 1 && elapsed > 0;
    };
    ASSERT_TRUE(E2E_SLOT::wait_until(checkpointed, 60)) << e.log();
    ASSERT_TRUE(fill_up(e.slot + "/filler")) << "the slot's file system did not fill up";
    std::string before = e.read("vbox_checkpoint.txt");
    int taken = snapshots_taken(e);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return snapshots_taken(e) >= taken + 2; }, 30))
        << "no snapshot was taken while the disk was full";
    // Give the checkpoint write after the last snapshot its moment.
    sleep(1);
    EXPECT_EQ(e.read("vbox_checkpoint.txt"), before) << "the checkpoint was damaged";
    EXPECT_EQ(checkpoint_temporaries(e), 0) << "a failed write left its temporary file";

    unlink((e.slot + "/filler").c_str());
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return e.read("vbox_checkpoint.txt") != before; }, 20))
        << "no checkpoint was written once space returned";
    double later = 0, cpu = 0;
    int pf = -1, rd = -1;
    EXPECT_EQ(
        sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &later, &cpu, &pf, &rd), 4);
    EXPECT_GT(later, elapsed);

    ASSERT_EQ(E2E_SLOT::wait_for(client, 120), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_TRUE(vm_processes(e).empty());
}

// The client reads trickle_up.xml on a notice and again after keldrun ends,
// so a half-written one would reach the project. With 40 KiB left, a
// 60,000-byte message cannot be written: nothing of it may appear under that
// name, its trigger stays, and it goes whole once space returns.
TEST(DiskFull, TrickleUpReachesTheClientWholeOrNotAtAll) {
    E2E_SLOT e;
    if (!mount_small_slot(e)) GTEST_SKIP() << "no small file system can be mounted here";
    UNMOUNT_SLOT unmount{e.slot};
    e.write("vm_image.vdi", "stand-in disk image");
    ASSERT_EQ(mkdir((e.slot + "/shared").c_str(), 0755), 0);
    const std::string text = "<r>" + std::string(60000, 'x') + "</r>";
    e.write("shared/big", text);
    e.job(
        basic_job("<job_duration>30</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>big</trickle_trigger_file>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {"--trickle", "1000"}, 120);
    CLIENT_GUARD guard_client(client);

    // The VM is online once the ports are checkpointed; triggers are first
    // looked at about ten seconds later.
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return e.exists("vbox_checkpoint.txt"); }, 30))
        << e.log();
    ASSERT_TRUE(write_text(e.slot + "/reserve", std::string(40 * 1024, 'r')));
    ASSERT_TRUE(fill_up(e.slot + "/filler")) << "the slot's file system did not fill up";
    ASSERT_EQ(unlink((e.slot + "/reserve").c_str()), 0);
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] { return e.log().find("trickle trigger file big is kept") != std::string::npos; }, 30))
        << e.log();
    EXPECT_FALSE(e.exists("trickle_up.xml")) << "part of the message is in the client's file";
    EXPECT_EQ(e.read("shared/big"), text) << "the guest's message was lost";

    unlink((e.slot + "/filler").c_str());
    const std::string sent = "\"channel\":\"trickle_up_file\",\"msg\":\"<variety>big</variety>";
    EXPECT_TRUE(
        E2E_SLOT::wait_until([&] { return e.transcript().find(sent) != std::string::npos; }, 20))
        << "not sent once space returned:\n"
        << e.log();
    ASSERT_EQ(E2E_SLOT::wait_for(client, 120), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    std::string transcript = e.transcript();
    EXPECT_EQ(E2E_SLOT::count(transcript, sent), 1) << "read twice, or in parts";
    EXPECT_NE(transcript.find(sent + "\\n" + text + "\"}"), std::string::npos)
        << "the client did not get the whole message";
    EXPECT_EQ(e.read("trickle_up.xml"), "<variety>big</variety>\n" + text);
    EXPECT_FALSE(e.exists("shared/big"));
    EXPECT_FALSE(e.exists("trickle_up.xml.part"));
}

}  // namespace
