// Start-up phases against a fake VBoxManage, a fake client link and the test
// clock, in a fresh slot directory each.
#include "wrapper/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/md5.h"
#include "tests/test_dir.h"
#include "tests/wrapper/simulated_vbox.h"
#include "wrapper/shared_files.h"

namespace {

class Startup : public testing::Test {
  protected:
    Startup() : scope(clock) {
        fake.clock = &clock;
        fake.say["--version"] = "7.0.14r161095\n";
        fake.say["list"] = "Host Information:\nProcessor count: 4\n";
        // A step that still carried out its own exit would be counted twice.
        s.client.exit_job = [this](const JOB_EXIT& e) {
            exits.push_back(e);
            return true;
        };
        s.client.report_status_ex = [this](double, double, double, int, double, double) {
            return ++status_reports, 0;
        };
        s.client.read_flags = [this] { return flags; };
    }

    // Keeps the exit a step decided on, as run_startup would carry it out.
    bool decided(const JOB_EXIT& e) {
        if (e.ends()) exits.push_back(e);
        return e.ends();
    }

    TEST_DIR slot{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope;
    SIMULATED_VBOX fake;
    STARTUP s;
    std::vector<JOB_EXIT> exits;
    int status_reports = 0;
    CLIENT_FLAGS flags;
};

TEST_F(Startup, CommandLineReachesTheJobAndTheVm) {
    const char* argv[] = {"keldrun", "--trickle", "60", "--nthreads", "2.5", "--register_only"};
    WRAPPER_OPTIONS opts;
    parse_options(6, argv, opts);
    apply_options(s, opts);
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
        END_CAUSE cause;
    };
    const Case cases[] = {
        {"7.0.14r161095", false, false, nullptr, false, CAUSE_UNKNOWN},
        {"4.3.10r93012", false, true, nullptr, false, CAUSE_UNKNOWN},
        {"4.3.0_OSEr1", false, false,
         "Incompatible version of VirtualBox detected; please upgrade.", true,
         CAUSE_VIRTUALBOX_INCOMPATIBLE},
        {"4.2.60", false, false, "Incompatible version of VirtualBox detected; please upgrade.",
         true, CAUSE_VIRTUALBOX_INCOMPATIBLE},
        {"7.0.14", true, true, "Incompatible configuration detected.", false,
         CAUSE_CONFIGURATION_INVALID},
    };
    for (const Case& c : cases) {
        exits.clear();
        fake.say["--version"] = std::string(c.version) + "\n";
        s.aid.using_sandbox = c.sandbox;
        // A sandboxed client keeps VirtualBox's home beside its project
        // directory: keep it inside this test's slot.
        snprintf(s.aid.project_dir, sizeof(s.aid.project_dir), "%s/projects/p", slot.path.c_str());
        s.aid.vbox_window = c.window;
        ASSERT_FALSE(decided(detect_hypervisor(s))) << c.version;
        detect_configuration(s, false);
        // Each check on its own: the one the case is about refuses, no other.
        bool ended = false;
        for (JOB_EXIT (*check)(STARTUP&) : {check_configuration, check_version, check_ready}) {
            ended |= decided(check(s));
        }
        EXPECT_EQ(ended, c.reason != nullptr) << c.version;
        if (!c.reason) continue;
        ASSERT_EQ(exits.size(), 1u) << c.version;
        EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
        EXPECT_EQ(exits[0].reason, c.reason);
        EXPECT_EQ(exits[0].notice, c.notice) << c.version;
        EXPECT_EQ(exits[0].cause, c.cause) << c.version << ": " << end_cause_name(exits[0].cause);
    }
}

TEST_F(Startup, MissingOrSilentHypervisorIsRetriedLater) {
    fake.say["list"] = "";
    ASSERT_FALSE(decided(detect_hypervisor(s)));
    EXPECT_TRUE(decided(check_ready(s)));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_EQ(exits[0].reason, "Communication with VM Hypervisor failed.");
    EXPECT_EQ(exits[0].cause, CAUSE_VIRTUALBOX_UNUSABLE);
    EXPECT_EQ(exits[0].step, "host info");
}

TEST_F(Startup, UnreadableJobFileFinishesWithItsCode) {
    EXPECT_TRUE(decided(read_job_description(s, false)));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::FINISH);
    EXPECT_EQ(exits[0].status, -108);
    EXPECT_EQ(exits[0].cause, CAUSE_JOB_FILE_INVALID);
}

TEST_F(Startup, VmNamesFromTheResultName) {
    strcpy(s.aid.result_name, "abc");
    s.aid.slot = 3;
    s.aid.ncpus = 4;
    s.job.image_index = 2;
    s.vm.settings.enable_floppyio = true;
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

// Two jobs must never share a VM name, and a restart of one job must find
// its VM again. Names alike in their first 255 characters, and an empty
// name, used to give every such job the same VM.
TEST_F(Startup, VmNamesNeverCollideAndSurviveARestart) {
    // The name takes the way through init_data.xml and its parser, because a name shortened while
    // parsing would collide before name_vm ever saw it. The file goes into the current directory,
    // so the slot entered last decides where. Each call overwrites log with what name_vm alone
    // printed.
    auto name_from_init_data = [](const std::string& result_name, std::string& log) {
        TEST_DIR::write_file("init_data.xml", "<app_init_data>\n<result_name>" + result_name +
                                                  "</result_name>\n</app_init_data>\n");
        STARTUP t;
        FILE* f = fopen("init_data.xml", "r");
        EXPECT_EQ(parse_init_data_file(f, t.aid), 0);
        fclose(f);
        testing::internal::CaptureStderr();
        name_vm(t, false);
        log = testing::internal::GetCapturedStderr();
        return t.vm.vm_base_name;
    };
    std::string log;
    // With 280 equal characters in front, the two names differ only in character 282. Anything
    // that cut them at 255 would digest the same text twice and give both jobs one VM.
    const std::string stem(280, 'r');
    std::string a = name_from_init_data(stem + "_0", log);
    std::string b = name_from_init_data(stem + "_1", log);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, name_from_init_data(stem + "_0", log)) << "a restart names another VM";
    // The expected name is computed from the full 282 characters, so it also fails if both names
    // were shortened at different places and merely happened to differ.
    EXPECT_EQ(a, "kavro_" + md5_of_text(stem + "_0").substr(0, 16));
    EXPECT_EQ(log, "");

    std::string unnamed = name_from_init_data("", log);
    // The digest is taken over the resolved path, while the note in the log shows the path as the
    // test knows it. The two can differ when a parent directory is a symbolic link. With a null
    // buffer realpath allocates the result, which is why it is freed here.
    char* real = realpath(slot.path.c_str(), nullptr);
    ASSERT_TRUE(real);
    const std::string slot_path = real;
    free(real);
    EXPECT_EQ(unnamed, "kavro_" + md5_of_text(slot_path).substr(0, 16));
    EXPECT_NE(unnamed, "kavro_d41d8cd98f00b204") << "the digest of the empty name";
    EXPECT_NE(log.find("NOTE: No result name was given; the VM is named after the slot "
                       "directory " +
                       slot.path + ".\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(unnamed, name_from_init_data("", log));
    // Entering a second directory changes the current one, so the next call writes its
    // init_data.xml there and the same missing name has to lead to another VM.
    TEST_DIR other{TEST_DIR::ENTER};
    EXPECT_NE(unnamed, name_from_init_data("", log)) << "two slots, one VM";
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
        TEST_DIR::write_file("vbox_checkpoint.txt", c.checkpoint);
        STARTUP t;
        t.description.job_duration = c.duration;
        t.vm.pf_host_port = 8080;  // whatever it held, the checkpoint decides
        EXPECT_EQ(restore_progress(t), c.exhausted) << c.checkpoint;
        EXPECT_DOUBLE_EQ(t.job.start_cpu_time, c.cpu);
        EXPECT_DOUBLE_EQ(t.job.elapsed_time, c.elapsed);
        EXPECT_DOUBLE_EQ(t.job.last_checkpoint_time, c.elapsed);
        EXPECT_DOUBLE_EQ(t.job.last_checkpoint_cpu_time, c.cpu) << "the client is told CPU time";
        EXPECT_EQ(t.vm.pf_host_port, 0);
    }
}

// 197 starts nothing. A VM that an earlier run left registered (killed
// after the checkpoint that used the time up) is removed, as at any end of
// the job; without one only the registration is asked.
// The snapshot is restored whenever the checkpoint holds progress: elapsed
// time is checkpointed only with a snapshot, while CPU time stays 0 where
// /proc cannot be read. A cold boot would claim progress the guest lost.
TEST_F(Startup, SnapshotRestoredWheneverTheCheckpointHoldsProgress) {
    // The first row is the decisive one: 30 seconds elapsed with a CPU time of 0 still restores,
    // so the decision must rest on elapsed time. Zero elapsed time and a missing file both mean a
    // cold boot.
    struct Case {
        const char* checkpoint;  // nullptr: none
        int restores;
    };
    const Case cases[] = {
        {"30.000000 0.000000 0 0\n", 1},
        {"30.000000 12.000000 0 0\n", 1},
        {"0.000000 0.000000 0 0\n", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint ? c.checkpoint : "no checkpoint");
        // Each case gets its own directory; otherwise the last one, which writes no checkpoint,
        // would find the file of the case before it.
        TEST_DIR slot{TEST_DIR::ENTER};
        SIMULATED_VBOX vbox;
        vbox.clock = &clock;
        vbox.state = "poweroff";
        vbox.fail["startvm"] = 0x80004005u;  // ends the start right after the restore
        if (c.checkpoint) TEST_DIR::write_file("vbox_checkpoint.txt", c.checkpoint);
        STARTUP t;
        // name_vm is skipped here, so the names it would have set are filled in by hand.
        t.vm.vm_base_name = t.vm.vm_name = "kavro_test";
        t.vm.disk_image_file = "vm_image.vdi";
        t.client.exit_job = [](const JOB_EXIT&) { return true; };
        testing::internal::CaptureStderr();
        // This has to run before start_vm, which decides about the snapshot from the progress read
        // here. No duration is set, so nothing can be used up.
        EXPECT_FALSE(restore_progress(t));
        start_vm(t);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(vbox.count("restorecurrent"), c.restores);
    }
}

TEST_F(Startup, ExhaustedDurationReturns197AndRemovesOnlyALeftoverVm) {
    for (bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "VM left registered" : "no VM");
        TEST_DIR slot{TEST_DIR::ENTER};
        SIMULATED_VBOX vbox;
        vbox.clock = &clock;
        vbox.say["--version"] = "7.0.14r161095\n";
        vbox.say["list"] = "Host Information:\nProcessor count: 4\n";
        if (!leftover) {
            // This answer makes the machine look unregistered. In the other round the fake's own
            // answer to showvminfo stands, and the VM counts as left over.
            vbox.say["showvminfo"] =
                "VBoxManage: error: Could not find a registered machine named 'kavro_x'\n"
                "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";
        }
        TEST_DIR::write_file("vbox_job.xml",
                             "<vbox_job><job_duration>3600</job_duration></vbox_job>");
        // 3700 seconds against the job's 3600 means the time is used up before this run begins.
        TEST_DIR::write_file("vbox_checkpoint.txt", "3700 100 0 0\n");
        STARTUP t;
        t.client.exit_job = [this](const JOB_EXIT& e) {
            exits.push_back(e);
            return true;
        };
        // The code is handed back to the caller and no exit goes through the client link, which
        // the empty list below confirms.
        EXPECT_EQ(run_startup(t, false), 197);
        EXPECT_TRUE(exits.empty());
        // The three lines that follow index the commands, so a shorter list has to stop the test
        // here.
        ASSERT_GE(vbox.commands.size(), 3u);
        EXPECT_EQ(vbox.commands[0], "--version");
        EXPECT_EQ(vbox.commands[1], "list hostinfo");
        EXPECT_EQ(vbox.commands[2].rfind("showvminfo", 0), 0u) << vbox.commands[2];
        EXPECT_EQ(vbox.count("startvm"), 0);
        EXPECT_EQ(vbox.count("createvm"), 0);
        // Removal takes two commands, counted together. Without a leftover VM neither may be sent.
        EXPECT_EQ(vbox.count("controlvm") + vbox.count("unregistervm"), leftover ? 2 : 0);
        if (leftover) {
            EXPECT_EQ(vbox.state, "poweroff") << "the leftover VM still runs";
        }
    }
}

TEST_F(Startup, SharedDirectoryPreparedWithoutWritingThroughLinks) {
    s.vm.settings.enable_shared_directory = true;
    s.description.copy_to_shared = {"input.dat", "keep.dat", "linked.dat"};
    TEST_DIR::write_file("input.dat", "payload");
    TEST_DIR::write_file("keep.dat", "new");
    TEST_DIR::write_file("linked.dat", "new");
    TEST_DIR::write_file("victim", "untouched");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/keep.dat", "old");
    ASSERT_EQ(symlink("../victim", "shared/linked.dat"), 0);
    decided(prepare_shared_directory(s));
    EXPECT_EQ(TEST_DIR::read_file("shared/input.dat"), "payload");
    EXPECT_EQ(TEST_DIR::read_file("shared/keep.dat"), "old") << "an existing file is left alone";
    EXPECT_EQ(TEST_DIR::read_file("victim"), "untouched") << "the copy went through the link";
    EXPECT_TRUE(exits.empty());
}

// An input in neither the slot nor "shared" ends the job before any VM is
// made, naming each missing file; one already copied by an earlier start
// needs no source any more.
TEST_F(Startup, MissingInputEndsTheJobBeforeAnyVm) {
    struct CASE {
        const char* name;
        std::vector<std::string> in_slot, in_shared;
        std::vector<std::string> named;  // in the log as missing
    };
    const CASE cases[] = {
        {"one missing", {"a.dat"}, {}, {"b.dat"}},
        {"both missing", {}, {}, {"a.dat", "b.dat"}},
        {"copied before", {}, {"a.dat", "b.dat"}, {}},
        {"all there", {"a.dat", "b.dat"}, {}, {}},
    };
    for (const CASE& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        exits.clear();
        s.vm.settings.enable_shared_directory = true;
        s.description.copy_to_shared = {"a.dat", "b.dat"};
        ASSERT_EQ(mkdir("shared", 0755), 0);
        for (const std::string& f : c.in_slot) TEST_DIR::write_file(f, "in");
        for (const std::string& f : c.in_shared) TEST_DIR::write_file("shared/" + f, "in");
        testing::internal::CaptureStderr();
        bool ended = decided(prepare_shared_directory(s));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ended, !c.named.empty()) << c.name << "\n" << log;
        if (c.named.empty()) {
            EXPECT_TRUE(exits.empty()) << c.name;
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << c.name << "\n" << log;
            continue;
        }
        ASSERT_EQ(exits.size(), 1u) << c.name;
        EXPECT_EQ(exits[0].kind, JOB_EXIT::FINISH) << c.name;
        EXPECT_EQ(exits[0].status, ERR_FILE_MISSING) << c.name;
        for (const std::string& f : c.named) {
            EXPECT_NE(log.find("ERROR: the job's input file '" + f +
                               "' (copy_to_shared) is not in the slot directory."),
                      std::string::npos)
                << c.name << "\n"
                << log;
        }
        size_t errors = 0;
        for (size_t at = log.find("ERROR:"); at != std::string::npos;
             at = log.find("ERROR:", at + 1))
            errors++;
        EXPECT_EQ(errors, c.named.size()) << c.name << "\n" << log;
    }
}

// A copy gets its name only when whole: what a killed start left under the
// temporary name goes (a link there is removed, not followed), the file is
// copied again, and a copy that fails half-way leaves neither name behind.
TEST_F(Startup, SharedDirectoryCopiesAppearOnlyWhole) {
    s.vm.settings.enable_shared_directory = true;
    s.description.copy_to_shared = {"input.dat", "unreadable"};
    TEST_DIR::write_file("input.dat", "payload");
    ASSERT_EQ(mkdir("unreadable", 0755), 0);  // opens, but every read fails
    TEST_DIR::write_file("victim", "untouched");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file(std::string("shared/") + PARTIAL_COPY_NAME, "pay");
    prepare_shared_directory(s);
    EXPECT_EQ(TEST_DIR::read_file("shared/input.dat"), "payload");
    struct stat st;
    EXPECT_NE(lstat("shared/unreadable", &st), 0) << "a failed copy was given its name";
    EXPECT_NE(lstat((std::string("shared/") + PARTIAL_COPY_NAME).c_str(), &st), 0);

    ASSERT_EQ(unlink("shared/input.dat"), 0);
    ASSERT_EQ(symlink("../victim", (std::string("shared/") + PARTIAL_COPY_NAME).c_str()), 0);
    prepare_shared_directory(s);
    EXPECT_EQ(TEST_DIR::read_file("victim"), "untouched") << "the copy went through the link";
    EXPECT_EQ(TEST_DIR::read_file("shared/input.dat"), "payload");
}

TEST_F(Startup, SharedDirectoryCreatedOrReportedWhenItIsAFile) {
    s.vm.settings.enable_shared_directory = true;
    prepare_shared_directory(s);
    struct stat st;
    ASSERT_EQ(stat("shared", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    TEST_DIR other{TEST_DIR::ENTER};
    TEST_DIR::write_file("shared", "a file");
    s.description.copy_to_shared = {"x"};
    TEST_DIR::write_file("x", "x");
    prepare_shared_directory(s);  // goes on; nothing is copied
    EXPECT_EQ(TEST_DIR::read_file("shared"), "a file");
}

// What start_vm does with a failed start, after the classification: a retry
// tells the client the VM's process, waits 5 s, explains and asks for a
// restart with the VM left registered; an end cleans the VM away (except when
// VirtualBox's service died), saves the checkpoint, explains, dumps the logs
// in the last row and finishes with the final status.
TEST_F(Startup, FailedStartEndsOrIsRetriedInItsOrder) {
    struct Case {
        unsigned code;  // of the failing startvm
        JOB_EXIT::KIND kind;
        int status;
        const char* reason;
        bool cleaned_up;
        const char* explained;  // in the log, "" for none
        bool logs_dumped;
        END_CAUSE cause;
        const char* step;  // "" for none
    };
    const Case cases[] = {
        {0x80BB0007u, JOB_EXIT::TEMPORARY_EXIT, 0, "VM environment needed to be cleaned up.", false,
         "   NOTE: VM session lock error encountered.\n", false, CAUSE_SESSION_LOCKED, "start VM"},
        {0x800706BAu, JOB_EXIT::FINISH, -148, "", false,
         "    VboxSvc crashed while attempting to restore the current snapshot.", false,
         CAUSE_VIRTUALBOX_SERVICE_CRASHED, ""},
        // The clean-up after it runs steps of its own; the start's decided.
        {0x80004005u, JOB_EXIT::FINISH, static_cast<int>(0x80004005u), "", true, "", true,
         CAUSE_VBOXMANAGE_FAILED, "start VM"},
    };
    for (const Case& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        SIMULATED_VBOX vbox;
        TEST_CLOCK local;
        TEST_CLOCK_SCOPE in(local);
        vbox.clock = &local;
        vbox.state = "poweroff";
        vbox.fail["startvm"] = c.code;
        STARTUP t;
        t.vm.vm_base_name = t.vm.vm_name = "kavro_test";
        t.vm.disk_image_file = "vm_image.vdi";
        t.vm.vm_pid = 4242;  // a VM process seen before this start
        std::vector<std::pair<double, JOB_EXIT>> ends;
        std::vector<double> reported_at;
        t.client.exit_job = [&](const JOB_EXIT& e) {
            ends.emplace_back(local.now(), e);
            return true;
        };
        t.client.report_status_ex = [&](double, double, double, int pid, double, double) {
            EXPECT_EQ(pid, 4242);
            reported_at.push_back(local.now());
            return 0;
        };
        testing::internal::CaptureStderr();
        JOB_EXIT decision = start_vm(t);
        if (decision.ends()) ends.emplace_back(local.now(), decision);  // as run_startup would
        EXPECT_TRUE(decision.ends()) << std::hex << c.code;
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ends.size(), 1u) << std::hex << c.code;
        const JOB_EXIT& e = ends[0].second;
        EXPECT_EQ(e.kind, c.kind) << std::hex << c.code;
        EXPECT_EQ(e.status, c.status) << std::hex << c.code;
        EXPECT_EQ(e.reason, c.reason) << std::hex << c.code;
        EXPECT_EQ(e.cause, c.cause) << std::hex << c.code << ": " << end_cause_name(e.cause);
        EXPECT_EQ(e.step, c.step) << std::hex << c.code;
        EXPECT_EQ(vbox.count("unregistervm"), c.cleaned_up ? 1 : 0) << std::hex << c.code;
        if (*c.explained) {
            EXPECT_NE(log.find(c.explained), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("Hypervisor System Log:") != std::string::npos, c.logs_dumped) << log;
        if (c.kind == JOB_EXIT::TEMPORARY_EXIT) {
            ASSERT_EQ(reported_at.size(), 1u) << "the client must learn the VM's process";
            EXPECT_GE(ends[0].first - reported_at[0], 5) << "no 5 s pause before the restart";
            EXPECT_FALSE(TEST_DIR::read_file("vbox_checkpoint.txt").size());
        } else {
            EXPECT_TRUE(reported_at.empty());
            EXPECT_EQ(TEST_DIR::read_file("vbox_checkpoint.txt"), "0.000000 0.000000 0 0\n");
        }
    }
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
    EXPECT_EQ(exits[0].cause, CAUSE_VM_NEVER_ONLINE);
}

// A shutdown's SIGTERM must not wait out the VM's start: the VM goes off,
// kept for the restart, as on a quit.
TEST_F(Startup, StopSignalWhileWaitingForTheVmGivesTheJobBack) {
    s.vm.vm_name = "kavro_test";
    fake.state = "restoring";
    int polls = 0;
    fake.before_each = [&](const std::string& line) {
        if (line.rfind("showvminfo", 0) == 0 && ++polls == 3) flags.stop_signal = SIGTERM;
    };
    double start = clock.now();
    EXPECT_TRUE(wait_until_online(s));
    EXPECT_LT(clock.now() - start, 10);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].kind, JOB_EXIT::TEMPORARY_EXIT);
    EXPECT_FALSE(exits[0].has_reason);
    EXPECT_EQ(fake.count("controlvm kavro_test poweroff"), 1);
    EXPECT_EQ(fake.count("unregistervm"), 0);
}

// An exit that returns (only a fake one does) leaves start-up at the step
// after the one that decided it. The first exit here returns; the stop
// signal it raises ends start-up at its next look for one.
TEST_F(Startup, StartupGoesOnAfterAnExitThatReturns) {
    struct Case {
        const char* name;
        std::function<void(STARTUP&, SIMULATED_VBOX&)> fault;
        END_CAUSE first;
        const char* then;  // logged by a later step
    };
    const Case cases[] = {
        {"VBoxManage --version fails",
         [](STARTUP&, SIMULATED_VBOX& v) { v.fail["--version"] = 0x80004005u; },
         CAUSE_VIRTUALBOX_UNUSABLE, "Detected: Minimum checkpoint interval"},
        {"sandboxed client with a window",
         [](STARTUP& t, SIMULATED_VBOX&) {
             t.aid.using_sandbox = t.aid.vbox_window = true;
             // Its VirtualBox home lies beside the project directory: in the slot.
             snprintf(t.aid.project_dir, sizeof(t.aid.project_dir), "%s/projects/p",
                      current_slot_directory().c_str());
         },
         CAUSE_CONFIGURATION_INVALID, "Detected: Minimum checkpoint interval"},
        {"job file unreadable", [](STARTUP&, SIMULATED_VBOX&) { unlink("vbox_job.xml"); },
         CAUSE_JOB_FILE_INVALID, "Detected: Minimum checkpoint interval"},
        {"VM start fails", [](STARTUP&, SIMULATED_VBOX& v) { v.fail["startvm"] = 0x80004005u; },
         CAUSE_VBOXMANAGE_FAILED, "Reporting VM Process ID to KAVRO."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_DIR slot{TEST_DIR::ENTER};
        SIMULATED_VBOX vbox;
        vbox.clock = &clock;
        vbox.state = "poweroff";
        vbox.say["--version"] = "7.0.14r161095\n";
        vbox.say["list"] = "Host Information:\nProcessor count: 4\n";
        TEST_DIR::write_file("vbox_job.xml",
                             "<vbox_job><memory_size_mb>512</memory_size_mb></vbox_job>");
        STARTUP t;
        CLIENT_FLAGS raised;
        std::vector<JOB_EXIT> seen;
        t.client.read_flags = [&] { return raised; };
        t.client.report_status_ex = [](double, double, double, int, double, double) { return 0; };
        t.client.exit_job = [&](const JOB_EXIT& e) {
            seen.push_back(e);
            raised.stop_signal = SIGTERM;
            return seen.size() > 1;
        };
        c.fault(t, vbox);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_startup(t, false), -1);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(seen.size(), 2u) << log;
        EXPECT_EQ(seen[0].cause, c.first) << end_cause_name(seen[0].cause);
        EXPECT_EQ(seen[1].cause, CAUSE_SIGNAL) << end_cause_name(seen[1].cause);
        EXPECT_NE(log.find(c.then), std::string::npos) << log;
    }
}

// The wait looks for the signal again each second after an exit that returned.
TEST_F(Startup, WaitForTheVmGoesOnAfterAStopThatReturns) {
    s.vm.vm_name = "kavro_test";
    fake.state = "restoring";
    flags.stop_signal = SIGTERM;
    s.client.exit_job = [this](const JOB_EXIT& e) {
        exits.push_back(e);
        return exits.size() > 1;
    };
    EXPECT_TRUE(wait_until_online(s));
    ASSERT_EQ(exits.size(), 2u) << "the wait ended at an exit that returned";
    EXPECT_EQ(exits[0].cause, CAUSE_SIGNAL);
    EXPECT_EQ(exits[1].cause, CAUSE_SIGNAL);
}

TEST_F(Startup, VmOnlineAtOnceGoesStraightOn) {
    s.vm.vm_name = "kavro_test";
    fake.state = "running";
    EXPECT_FALSE(wait_until_online(s));
    EXPECT_TRUE(exits.empty());
    // The state has to be asked before the first pause: a VM that is already up must not cost even
    // one second.
    EXPECT_LT(clock.slept(), 1);
}

}  // namespace
