// keldrun end to end: whole jobs under the stand-in client against the
// stand-in VirtualBox, a fresh slot and VirtualBox home each.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/md5.h"
#include "tests/e2e/e2e_slot.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(KeldrunRun, JobRunsForItsDurationAndLeavesNothingRegistered) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>20</job_duration><enable_vorn_dataformat/>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}), 0) << e.log();
    std::string summary = e.summary();
    EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"finish_called\":true"), std::string::npos);
    EXPECT_NE(summary.find("\"temporary_exit\":null"), std::string::npos);
    EXPECT_TRUE(e.exists("kavro_finish_called"));
    EXPECT_EQ(e.read("output"), "Work Unit completed!\n");

    std::vector<STATUS_SEEN> reports = status_reports(e.transcript());
    ASSERT_GE(reports.size(), 10u);
    for (size_t i = 1; i < reports.size(); i++) {
        EXPECT_GE(reports[i].fraction, reports[i - 1].fraction) << "fraction went back at " << i;
    }
    EXPECT_DOUBLE_EQ(reports.back().fraction, 1.0);

    std::string calls = e.calls();
    EXPECT_NE(calls.find(std::string("\"createvm\",\"--name\",\"") + VM_ABC), std::string::npos)
        << calls;
    EXPECT_NE(calls.find(std::string("\"startvm\",\"") + VM_ABC + "\",\"--type\",\"headless\""),
              std::string::npos);
    EXPECT_NE(calls.find("\"unregistervm\""), std::string::npos);
    EXPECT_EQ(e.vboxmanage({"list", "vms"}).find(VM_ABC), std::string::npos);
    // The checkpoint written once the VM was online is still there.
    EXPECT_TRUE(e.exists("vbox_checkpoint.txt"));
}

// The volunteer's network limit reaches the network card: the card is in
// the group whose limit keldrun sets. At the end the group goes with the VM,
// and nothing stays registered or known to VirtualBox.
TEST(KeldrunRun, TheCardIsInItsBandwidthGroupAndAFinishedJobLeavesNothingKnown) {
    for (const char* version : {"6.1.50r161033", "7.2.22r175245"}) {
        SCOPED_TRACE(version);
        E2E_SLOT e;
        e.set_scenario(std::string("version ") + version + "\n");
        e.job(
            basic_job("<job_duration>6</job_duration><enable_network/><pf_guest_port>80"
                      "</pf_guest_port><enable_shared_directory/>"));
        std::string init = e.root + "/init_data.xml";
        std::ofstream(init) << "<app_init_data>\n<global_preferences>\n<max_bytes_sec_down>100000"
                               "</max_bytes_sec_down>\n</global_preferences>\n</app_init_data>\n";
        pid_t client = e.start({"--field", "result_name=abc", "--init-data", init}, {}, 60);
        std::string info;
        ASSERT_TRUE(E2E_SLOT::wait_until(
            [&] {
                info = e.vboxmanage({"showvminfo", VM_ABC});
                return info.find("running (since") != std::string::npos;
            },
            30))
            << info << e.log();
        EXPECT_NE(info.find(std::string("Bandwidth group: ") + VM_ABC + "_net\n"),
                  std::string::npos)
            << info;
        ASSERT_EQ(E2E_SLOT::wait_for(client, 60), 0) << e.log();
        std::string calls = e.calls();
        EXPECT_GE(
            E2E_SLOT::count(calls, "\"bandwidthctl\",\"" + std::string(VM_ABC) + "\",\"set\""), 1)
            << calls;
        EXPECT_EQ(e.log().find("is still in use"), std::string::npos) << e.log();
        EXPECT_EQ(e.vboxmanage({"list", "vms"}), "");
        EXPECT_EQ(e.vboxmanage({"list", "hdds"}), "");
        EXPECT_FALSE(e.exists("vm_image.vdi"));
        EXPECT_EQ(E2E_SLOT::read_path(e.home + "/vbox-stub/syntax-errors.jsonl"), "");
    }
}

// VirtualBox refuses a modifyvm line whole; the settings the guest can do
// without are then tried one by one, and the VM starts without them.
TEST(KeldrunRun, RefusedOptionalSettingsStillLetTheVmStart) {
    E2E_SLOT e;
    // The first modifyvm is the line of what must succeed; every later one is refused.
    e.set_scenario("refuse modifyvm from-call 2\n");
    e.job(
        basic_job("<job_duration>4</job_duration><enable_network/><pf_guest_port>80"
                  "</pf_guest_port>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    std::string calls = e.calls();
    EXPECT_EQ(E2E_SLOT::count(calls, "\"modifyvm\""), 9) << calls;  // required, all, 7 alone
    EXPECT_EQ(E2E_SLOT::count(calls, "\"startvm\""), 1) << calls;
    EXPECT_NE(calls.find("\"--natpf1\""), std::string::npos) << calls;
    EXPECT_NE(e.read("vbox_port_forward.xml").find("<guest_port>80</guest_port>"),
              std::string::npos);
    EXPECT_EQ(e.log().find("Error in"), std::string::npos) << e.log();
}

// Every path handed to VirtualBox starts with the slot directory; one longer
// than a small fixed buffer must still be used whole.
TEST(KeldrunRun, LongSlotPathIsUsedWhole) {
    std::string below;
    for (int i = 0; i < 4; i++) below += std::string(i ? "/" : "") + std::string(90, 'a' + i);
    E2E_SLOT e(below + "/slot");
    ASSERT_GT(e.slot.size(), 300u);
    e.job(basic_job("<job_duration>5</job_duration><enable_shared_directory/>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    std::string calls = e.calls();
    EXPECT_NE(calls.find("\"--basefolder\",\"" + e.slot + "\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"" + e.slot + "/vm_image.vdi\""), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"" + e.slot + "/shared\""), std::string::npos) << calls;
    EXPECT_EQ(e.vboxmanage({"list", "vms"}).find(VM_ABC), std::string::npos);
}

TEST(KeldrunRun, RegisterOnlyStopsWithTheVmRegistered) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--register_only"}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_NE(e.summary().find("\"finish_called\":true"), std::string::npos);
    EXPECT_NE(e.vboxmanage({"list", "vms"}).find(VM_ABC), std::string::npos);
    std::string calls = e.calls();
    EXPECT_EQ(calls.find("\"startvm\""), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\"unregistervm\""), std::string::npos);
}

// A result name longer than the init data's text fields names its own VM.
TEST(KeldrunRun, LongResultNameNamesItsOwnVm) {
    E2E_SLOT e;
    e.job(basic_job(""));
    const std::string name = std::string(300, 'n') + "_7";
    ASSERT_EQ(e.run({"--field", "result_name=" + name}, {"--register_only"}, 60), 0) << e.log();
    std::string vms = e.vboxmanage({"list", "vms"});
    EXPECT_NE(vms.find("\"kavro_" + md5_of_text(name).substr(0, 16) + "\""), std::string::npos)
        << vms;
    EXPECT_EQ(e.log().find("NOTE: No result name"), std::string::npos) << e.log();
}

TEST(KeldrunRun, GuestPowerOffBeforeOrWithoutADuration) {
    struct Case {
        const char* duration;
        const char* message;
        const char* exit_status;
        const char* warning;  // a line of the log about the duration, or ""
    };
    const Case cases[] = {
        {"<job_duration>60</job_duration>", "VM Premature Shutdown Detected.",
         "\"exit_status\":194", ""},
        {"<job_duration>0</job_duration>", "Virtual machine exited.", "\"exit_status\":0", ""},
        // No duration at all, and the log says so: NaN is no duration that
        // ends the job at once, and a negative one none that is used up.
        {"<job_duration>nan</job_duration>", "Virtual machine exited.", "\"exit_status\":0",
         "WARNING: vbox_job.xml:4: <job_duration> takes a number of seconds, not 'nan'; a run "
         "ignores it\n"},
        {"<job_duration>-5</job_duration>", "Virtual machine exited.", "\"exit_status\":0",
         "WARNING: vbox_job.xml:4: <job_duration> -5 is below 0: a run ignores it\n"},
    };
    for (const Case& c : cases) {
        E2E_SLOT e;
        e.set_scenario("guest runtime 3\n");
        e.job(basic_job(c.duration));
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
        EXPECT_NE(e.log().find(c.message), std::string::npos) << e.log();
        EXPECT_NE(e.log().find(c.warning), std::string::npos) << e.log();
        EXPECT_EQ(e.transcript().find("<fraction_done>nan"), std::string::npos);
        EXPECT_NE(e.summary().find(c.exit_status), std::string::npos) << e.summary();
        EXPECT_EQ(e.vboxmanage({"list", "vms"}).find(VM_ABC), std::string::npos);
    }
}

TEST(KeldrunRun, PortsAreReportedToTheClientAndInFiles) {
    E2E_SLOT e;
    e.job(
        basic_job("<job_duration>4</job_duration><enable_network/><pf_guest_port>80</pf_guest_port>"
                  "<enable_remotedesktop/>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    std::string pf = e.read("vbox_port_forward.xml");
    std::string rd = e.read("vbox_remote_desktop.xml");
    int host_port = atoi(pf.c_str() + pf.find("<host_port>") + 11);
    int rd_port = atoi(rd.c_str() + rd.find("<host_port>") + 11);
    ASSERT_GT(host_port, 0) << pf;
    ASSERT_GT(rd_port, 0) << rd;
    EXPECT_NE(pf.find("<guest_port>80</guest_port>"), std::string::npos);
    std::string t = e.transcript();
    EXPECT_NE(t.find("http://localhost:" + std::to_string(host_port)), std::string::npos) << t;
    EXPECT_NE(t.find("localhost:" + std::to_string(rd_port)), std::string::npos);
    EXPECT_NE(e.read("vbox_checkpoint.txt").find(" " + std::to_string(host_port) + " "),
              std::string::npos)
        << "the chosen ports must be checkpointed";
}

TEST(KeldrunRun, FloppyCarriesTheInitDataOrTheEnvironmentLines) {
    for (bool vorn : {false, true}) {
        E2E_SLOT e;
        e.job(basic_job(std::string("<job_duration>4</job_duration><enable_floppyio/>") +
                        (vorn ? "<enable_vorn_dataformat/>" : "")));
        pid_t client = e.start(
            {"--field", "result_name=abc", "--field", "user_name=Ann", "--field", "userid=17"}, {},
            60);
        // The stand-in keeps what its guest read only while the VM exists.
        std::string got;
        E2E_SLOT::wait_until(
            [&] {
                std::string cmd = "find '" + e.home + "' -name floppy.txt 2>/dev/null";
                std::string path;
                if (FILE* p = popen(cmd.c_str(), "r")) {
                    char line[4096];
                    if (fgets(line, sizeof(line), p)) path = line;
                    pclose(p);
                }
                if (!path.empty() && path.back() == '\n') path.pop_back();
                got = path.empty() ? "" : E2E_SLOT::read_path(path);
                return !got.empty();
            },
            30);
        ASSERT_EQ(E2E_SLOT::wait_for(client, 60), 0) << e.log();
        ASSERT_FALSE(got.empty()) << "the guest read nothing from its floppy";
        if (vorn) {
            EXPECT_EQ(got.rfind("KAVRO_USERNAME=Ann\nKAVRO_AUTHENTICATOR=\nKAVRO_USERID=17\n", 0),
                      0u)
                << got;
            EXPECT_EQ(E2E_SLOT::count(got, "\n"), 6);
        } else {
            EXPECT_EQ(got, e.read("init_data.xml").substr(0, 14334));
        }
    }
}

TEST(KeldrunRun, RefusalsBeforeAnyVmIsTouched) {
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> fields;
        bool job_file;
        const char* checkpoint;
        const char* expect_in_summary;
        const char* expect_temporary_exit;  // a line of kavro_temporary_exit, or nullptr
        bool notice;
        int calls;  // VBoxManage calls made: only the version and host queries
    };
    const Case cases[] = {
        {"old VirtualBox",
         "version 4.3.0r91118\n",
         {},
         true,
         nullptr,
         "\"exit_status\":0",
         "Incompatible version of VirtualBox detected; please upgrade.",
         true,
         1},
        {"service with a window",
         "",
         {"--field", "using_sandbox=1", "--field", "vbox_window=1"},
         true,
         nullptr,
         "\"exit_status\":0",
         "Incompatible configuration detected.",
         false,
         1},
        // kavro_finish(-108) ends the process with the low byte of -108.
        {"no job file", "", {}, false, nullptr, "\"exit_status\":148", nullptr, false, 2},
        {"duration exhausted",
         "",
         {},
         true,
         "3700.0 10.0 0 0\n",
         "\"exit_status\":197",
         nullptr,
         false,
         3},  // and whether an earlier run left a VM registered to remove
    };
    for (const Case& c : cases) {
        E2E_SLOT e;
        if (*c.scenario) e.set_scenario(c.scenario);
        if (c.job_file) e.job(basic_job("<job_duration>3600</job_duration>"));
        if (c.checkpoint) e.write("vbox_checkpoint.txt", c.checkpoint);
        std::vector<std::string> args = {"--field", "result_name=abc"};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        // A sandboxed client keeps VirtualBox's home beside its project directory.
        std::string calls_file = e.home + "/vbox-stub/calls.jsonl";
        if (!c.fields.empty()) {
            args.insert(args.end(), {"--field", "project_dir=" + e.root + "/projects/p"});
            calls_file = e.root + "/projects/virtualbox/vbox-stub/calls.jsonl";
        }
        ASSERT_EQ(e.run(args, {}, 60), 0) << c.name;
        EXPECT_NE(e.summary().find(c.expect_in_summary), std::string::npos)
            << c.name << ": " << e.summary();
        if (c.expect_temporary_exit) {
            std::string te = e.read("kavro_temporary_exit");
            EXPECT_EQ(te.rfind("86400\n", 0), 0u) << c.name << ": " << te;
            EXPECT_NE(te.find(c.expect_temporary_exit), std::string::npos) << c.name;
            EXPECT_EQ(te.find("notice") != std::string::npos, c.notice) << c.name << ": " << te;
        }
        std::string calls = E2E_SLOT::read_path(calls_file);
        EXPECT_EQ(E2E_SLOT::count(calls, "\"argv\""), c.calls) << c.name << ": " << calls;
        EXPECT_EQ(calls.find("createvm"), std::string::npos) << c.name;
        EXPECT_EQ(calls.find("startvm"), std::string::npos) << c.name;
        bool used_up = c.expect_in_summary == std::string("\"exit_status\":197");
        EXPECT_EQ(E2E_SLOT::count(calls, "showvminfo"), used_up ? 1 : 0) << c.name << ": " << calls;
    }
}

// A checkpoint past the job's duration ends the job with 197 before any VM
// is touched: the log says why, and the slot's lock file is let go.
TEST(KeldrunRun, AUsedUpDurationSaysWhyAndLeavesNoLockFile) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>3600</job_duration>"));
    e.write("vbox_checkpoint.txt", "3700.0 10.0 0 0\n");
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0);
    EXPECT_NE(e.summary().find("\"exit_status\":197"), std::string::npos) << e.summary();
    EXPECT_NE(e.log().find("The job's elapsed time (3700.000000 seconds) already exceeds its "
                           "duration (3600.000000 seconds)"),
              std::string::npos)
        << e.log();
    EXPECT_FALSE(e.exists("kavro_lockfile"));
    EXPECT_FALSE(e.exists("kavro_finish_called"));
}

// Without a terminal (a client started it) a misspelled option changes
// nothing, but the slot's log says it was seen, with the option meant: after
// the banner, so it lands in stderr.txt, once per argument. So does a value
// an option cannot use.
TEST(KeldrunRun, UnknownOptionsAreNamedInTheLog) {
    E2E_SLOT e;
    e.set_scenario("version 4.3.0r91118\n");
    e.job(basic_job(""));
    ASSERT_EQ(e.run({"--field", "result_name=abc"},
                    {"--nthread", "2", "--nthreads", "two", "--trickle", "5", "--vmimage"}, 60),
              0);
    std::string log = e.log();
    size_t banner = log.find("keldrun (7.5.26092): starting");
    size_t option = log.find("Ignoring unknown option '--nthread' (did you mean '--nthreads'?).\n");
    ASSERT_NE(banner, std::string::npos) << log;
    ASSERT_NE(option, std::string::npos) << log;
    EXPECT_LT(banner, option);
    EXPECT_EQ(E2E_SLOT::count(log, "Ignoring unknown option"), 2) << log;
    EXPECT_NE(log.find("Ignoring unknown option '2'.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Feature: Enabling trickle-ups"), std::string::npos) << log;
    // A value missing at the end reaches the slot's log too, after the banner.
    size_t valueless = log.find("option --vmimage has no value; ignored.\n");
    ASSERT_NE(valueless, std::string::npos) << log;
    EXPECT_LT(banner, valueless);
    EXPECT_NE(log.find("option --nthreads: 'two' is not a number of CPUs, 0 or more; ignored.\n"),
              std::string::npos)
        << log;
}

}  // namespace
