// Start-up phases against a fake VBoxManage, a fake client link and the test
// clock, in a fresh slot directory each.
#include "wrapper/startup.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "tests/wrapper/fake_vbox.h"
#include "tests/wrapper/slot_dir.h"

namespace {

class Startup : public testing::Test {
  protected:
    Startup() : scope(clock) {
        fake.clock = &clock;
        fake.say["--version"] = "7.0.14r161095\n";
        fake.say["list"] = "Host Information:\nProcessor count: 4\n";
        s.client.exit_job = [this](const JOB_EXIT& e) {
            exits.push_back(e);
            return true;
        };
        s.client.report_status_ex = [this](double, double, double, int, double, double) {
            return ++status_reports, 0;
        };
    }

    SLOT_DIR slot;
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope;
    FAKE_VBOX fake;
    STARTUP s;
    std::vector<JOB_EXIT> exits;
    int status_reports = 0;
};

TEST_F(Startup, CommandLineReachesTheJobAndTheVm) {
    const char* argv[] = {"keldrun", "--trickle", "60", "--nthreads", "2.5", "--register_only"};
    read_command_line(s, 6, argv);
    EXPECT_DOUBLE_EQ(s.job.trickle_interval, 60);
    EXPECT_DOUBLE_EQ(s.job.thread_count, 2.5);
    EXPECT_TRUE(s.vm.register_only);
}

TEST_F(Startup, HypervisorChecksRefuseBadVersionsAndConfigurations) {
    struct Case {
        const char* version;
        bool sandbox, window;
        const char* reason;  // nullptr: accepted
        bool notice;
    };
    const Case cases[] = {
        {"7.0.14r161095", false, false, nullptr, false},
        {"4.3.10r93012", false, true, nullptr, false},
        {"4.3.0_OSEr1", false, false,
         "Incompatible version of VirtualBox detected; please upgrade.", true},
        {"4.2.60", false, false, "Incompatible version of VirtualBox detected; please upgrade.",
         true},
        {"7.0.14", true, true, "Incompatible configuration detected.", false},
    };
    for (const Case& c : cases) {
        exits.clear();
        fake.say["--version"] = std::string(c.version) + "\n";
        s.aid.using_sandbox = c.sandbox;
        // A sandboxed client keeps VirtualBox's home beside its project
        // directory: keep it inside this test's slot.
        snprintf(s.aid.project_dir, sizeof(s.aid.project_dir), "%s/projects/p", slot.path.c_str());
        s.aid.vbox_window = c.window;
        bool ended = check_hypervisor(s, false);
        EXPECT_EQ(ended, c.reason != nullptr) << c.version;
        if (!c.reason) continue;
        ASSERT_EQ(exits.size(), 1u) << c.version;
        EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
        EXPECT_EQ(exits[0].reason, c.reason);
        EXPECT_EQ(exits[0].notice, c.notice) << c.version;
    }
}

TEST_F(Startup, MissingOrSilentHypervisorIsRetriedLater) {
    fake.say["list"] = "";
    EXPECT_TRUE(check_hypervisor(s, false));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(exits[0].reason, "Communication with VM Hypervisor failed.");
}

TEST_F(Startup, UnreadableJobFileFinishesWithItsCode) {
    EXPECT_TRUE(read_job_description(s, false));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::FINISH);
    EXPECT_EQ(exits[0].status, -108);
}

TEST_F(Startup, VmNamesFromTheResultName) {
    strcpy(s.aid.result_name, "abc");
    s.aid.slot = 3;
    s.aid.ncpus = 4;
    s.job.image_index = 2;
    s.vm.enable_floppyio = true;
    name_vm(s, false);
    EXPECT_EQ(s.vm.vm_base_name, "kavro_900150983cd24fb0");
    EXPECT_EQ(s.vm.vm_description, "abc");
    EXPECT_EQ(s.vm.disk_image_file, "vm_image_2.vdi");
    EXPECT_EQ(s.vm.floppy_image_file, "vm_floppy_3.img");
    EXPECT_EQ(s.vm.cpu_count, "4");

    STARTUP alone;
    alone.job.image_index = 2;
    name_vm(alone, true);
    EXPECT_EQ(alone.vm.vm_base_name, "kavro_standalone");
    EXPECT_EQ(alone.vm.vm_description, "standalone");
    EXPECT_EQ(alone.vm.disk_image_file, "vm_image.vdi");
    EXPECT_EQ(alone.vm.floppy_image_file, "") << "no floppy without the floppy channel";
}

TEST_F(Startup, ProgressRestoredAndExhaustedDurationDetected) {
    struct Case {
        const char* checkpoint;
        double duration;
        bool exhausted;
        double cpu;
        double elapsed;
    };
    const Case cases[] = {
        {"3700 20 0 0\n", 3600, true, 20, 3700},
        {"3600 20 0 0\n", 3600, false, 20, 3600},
        {"3700 20 0 0\n", 0, false, 20, 3700},
        {"3700 20\n", 3600, false, 0, 0},
    };
    for (const Case& c : cases) {
        SLOT_DIR::write("vbox_checkpoint.txt", c.checkpoint);
        STARTUP t;
        t.vm.job_duration = c.duration;
        t.vm.pf_host_port = 8080;  // from the job file; the checkpoint decides
        EXPECT_EQ(restore_progress(t), c.exhausted) << c.checkpoint;
        EXPECT_DOUBLE_EQ(t.job.start_cpu_time, c.cpu);
        EXPECT_DOUBLE_EQ(t.job.elapsed_time, c.elapsed);
        EXPECT_DOUBLE_EQ(t.job.last_checkpoint_time, c.elapsed);
        EXPECT_EQ(t.vm.pf_host_port, 0);
    }
}

TEST_F(Startup, ExhaustedDurationReturns197BeforeAnyVmCommand) {
    SLOT_DIR::write("vbox_job.xml", "<vbox_job><job_duration>3600</job_duration></vbox_job>");
    SLOT_DIR::write("vbox_checkpoint.txt", "3700 100 0 0\n");
    EXPECT_EQ(run_startup(s, false), 197);
    EXPECT_TRUE(exits.empty());
    ASSERT_EQ(fake.commands.size(), 2u);
    EXPECT_EQ(fake.commands[0], "--version");
    EXPECT_EQ(fake.commands[1], "list hostinfo");
}

TEST_F(Startup, SharedDirectoryPreparedWithoutWritingThroughLinks) {
    s.vm.enable_shared_directory = true;
    s.vm.copy_to_shared = {"input.dat", "keep.dat", "linked.dat", "missing.dat"};
    SLOT_DIR::write("input.dat", "payload");
    SLOT_DIR::write("keep.dat", "new");
    SLOT_DIR::write("linked.dat", "new");
    SLOT_DIR::write("victim", "untouched");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    SLOT_DIR::write("shared/keep.dat", "old");
    ASSERT_EQ(symlink("../victim", "shared/linked.dat"), 0);
    prepare_shared_directory(s);
    EXPECT_EQ(SLOT_DIR::read("shared/input.dat"), "payload");
    EXPECT_EQ(SLOT_DIR::read("shared/keep.dat"), "old") << "an existing file is left alone";
    EXPECT_EQ(SLOT_DIR::read("victim"), "untouched") << "the copy went through the link";
    struct stat st;
    EXPECT_NE(lstat("shared/missing.dat", &st), 0);
}

TEST_F(Startup, SharedDirectoryCreatedOrReportedWhenItIsAFile) {
    s.vm.enable_shared_directory = true;
    prepare_shared_directory(s);
    struct stat st;
    ASSERT_EQ(stat("shared", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    SLOT_DIR other;
    SLOT_DIR::write("shared", "a file");
    s.vm.copy_to_shared = {"x"};
    SLOT_DIR::write("x", "x");
    prepare_shared_directory(s);  // goes on; nothing is copied
    EXPECT_EQ(SLOT_DIR::read("shared"), "a file");
}

TEST_F(Startup, VmThatNeverComesOnlineIsRetriedAfterFiveMinutes) {
    s.vm.vm_name = "kavro_test";
    fake.state = "restoring";  // online, but not yet usable
    double start = clock.now();
    EXPECT_TRUE(wait_until_online(s));
    EXPECT_GE(clock.now() - start, 300);
    EXPECT_LT(clock.now() - start, 303);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(exits[0].reason,
              "VM Hypervisor failed to enter an online state in a timely fashion.");
}

TEST_F(Startup, VmOnlineAtOnceGoesStraightOn) {
    s.vm.vm_name = "kavro_test";
    fake.state = "running";
    EXPECT_FALSE(wait_until_online(s));
    EXPECT_TRUE(exits.empty());
    EXPECT_LT(clock.slept(), 1);
}

}  // namespace
