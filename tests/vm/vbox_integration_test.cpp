// VIRTUAL_MACHINE against the VirtualBox stand-in: the real runner starts the
// stand-in VBoxManage, which keeps its state under a fresh VBOX_USER_HOME and
// starts a VM process. The clock is a test clock whose sleeps last a tenth of
// their length for real, so the stand-in's VM makes progress while one-second
// waits pass quickly.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/process_helpers.h"
#include "vm_fixture.h"

namespace {

const char* const STAND_IN = KELDRUN_BINARY_DIR "/standins/vbox/bin/VBoxManage";

class StandIn : public ::testing::Test {
  protected:
    // Declared first, so it is built before and destroyed after the members that use files in it.
    // The clock likewise has to precede the scope that refers to it, and aid has to outlive vm,
    // which keeps a pointer to it.
    TEST_DIR dir{TEST_DIR::ENTER};
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope{clock};
    APP_INIT_DATA aid;
    VIRTUAL_MACHINE vm;
    std::string home, scenario, saved_program;
    std::string log;

    StandIn() {
        home = current_slot_directory() + "/vbox-home";
        scenario = current_slot_directory() + "/scenario";
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("KELDRUN_VBOX_SCENARIO", scenario.c_str(), 1);
        write_scenario("guest cpu 0.05\n");
        // Remembered so the destructor can put it back; the program setting is shared by the whole
        // test process.
        saved_program = vbm_program();
        set_vbm_program(STAND_IN);
        clock.on_sleep = [](double seconds) {
            // One second times 1e8 is 100,000,000 ns, so a one-second wait takes 0.1 s for real.
            struct timespec ts = {0, static_cast<long>(seconds * 1e8)};
            nanosleep(&ts, nullptr);
        };
        // The image has recognizable contents, so tests that move or close the disk can check
        // afterwards that not a byte has changed.
        write_text_file("vm_image.vdi", std::string(4096, 'D'));
        configure(vm, "kavro_0123456789abcdef");
    }
    ~StandIn() override {
        // Leave no VM process behind, whatever the test did.
        std::string out;
        VBM_COMMAND list;
        list.lit("list runningvms");
        run_vbm_command(list, out, "x", VBM_UNTRACED);
        for (size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at + 1)) {
            VBM_COMMAND off;
            // A listed machine ends in its UUID in braces. With the opening brace at position 6
            // and the closing one at 43, the 36 characters from position 7 are taken.
            off.lit("controlvm ").val(out.substr(at + 1, out.find('}', at) - at - 1));
            off.lit(" poweroff");
            std::string ignored;
            run_vbm_command(off, ignored, "x", VBM_UNTRACED);
        }
        set_vbm_program(saved_program);
        unsetenv("KELDRUN_VBOX_SCENARIO");
        unsetenv("VBOX_USER_HOME");
    }

    // Gives a vm the settings that the tests share. Every vm configured here uses the same disk
    // image and the same aid, so two of them with different names compete for one disk, which the
    // disk tests rely on.
    void configure(VIRTUAL_MACHINE& m, const std::string& name) {
        m.init_data = &aid;
        m.vm_base_name = name;
        m.vm_description = "integration";
        m.cpu_count = "2";
        m.settings.memory_size_mb = "512";
        m.settings.os_name = "Linux26_64";
        m.disk_image_file = "vm_image.vdi";
        strcpy(aid.host_info.p_features, "fpu vmx sse2");
        aid.major_version = 7;
        aid.minor_version = 4;
    }
    // The text the stand-in's guest read from the floppy, "" until it has.
    static std::string find_floppy_text(const std::string& runs) {
        std::string text;
        DIR* d = opendir(runs.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::string file = runs + "/" + e->d_name + "/floppy.txt";
            if (path_exists(file.c_str())) text = read_text_file(file);
        }
        if (d) closedir(d);
        return text;
    }
    void write_scenario(const std::string& text) { write_text_file(scenario, text); }
    std::string manage(const char* args) {
        VBM_COMMAND c;
        c.lit(args);
        std::string out;
        run_vbm_command(c, out, "x", VBM_UNTRACED);
        return out;
    }
    void begin_capture() { testing::internal::CaptureStderr(); }
    // Stores the text in log as well as returning it, so a test can search it several times. The
    // next capture overwrites it.
    const std::string& end_capture() { return log = testing::internal::GetCapturedStderr(); }

    // Polls until the flag reads as wanted or ~60 loop seconds pass.
    bool poll_until(bool (VIRTUAL_MACHINE::*flag)() const, bool wanted) {
        // With the test clock, sixty waits of one second take about six seconds for real.
        for (int i = 0; i < 60; ++i) {
            vm.poll(false);
            if ((vm.*flag)() == wanted) return true;
            sleep_seconds(1);
        }
        return false;
    }
};

TEST_F(StandIn, WholeLifeOfAJobVm) {
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_TRUE(vm.vbox_version_above(4, 2, 0)) << vm.virtualbox_version;
    std::string message;
    EXPECT_TRUE(vm.check_hypervisor_ready(message)) << message;
    vm.settings.enable_network = vm.settings.enable_floppyio = vm.settings.enable_remotedesktop =
        true;
    vm.settings.enable_shared_directory = true;
    vm.floppy_image_file = "vm_floppy_0.img";
    // The directory to be shared has to exist before the run that hands it to the VM.
    mkdir("shared", 0755);
    vm.settings.pf_guest_port = 80;
    begin_capture();
    // The streamed end_capture is evaluated only when the assertion fails, and the test then
    // returns. On success the line below ends the capture, so it is ended once either way.
    ASSERT_EQ(vm.run(false), 0) << end_capture();
    end_capture();
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_GT(vm.remote_desktop_port, 0);
    std::string info = manage("showvminfo kavro_0123456789abcdef --machinereadable");
    EXPECT_NE(info.find("name=\"kavro_0123456789abcdef\""), std::string::npos);
    ASSERT_TRUE(poll_until(&VIRTUAL_MACHINE::online, true));
    EXPECT_TRUE(process_exists(vm.vm_pid));

    EXPECT_EQ(vm.write_floppy("KAVRO_SLOT=0\n"), 0);
    std::string handed;
    // The guest reads the floppy in its own time, so the text is polled for rather than expected
    // at once.
    for (int i = 0; i < 60 && handed.empty(); ++i) {
        sleep_seconds(1);
        std::string runs = home + "/vbox-stub/run";
        handed = find_floppy_text(runs);
    }
    EXPECT_EQ(handed, "KAVRO_SLOT=0\n");

    begin_capture();
    EXPECT_EQ(vm.pause(), 0);
    vm.poll(false);
    // A paused VM counts as suspended and still as online.
    EXPECT_TRUE(vm.suspended() && vm.online());
    EXPECT_EQ(vm.resume(), 0);
    vm.poll(false);
    EXPECT_FALSE(vm.suspended());

    // The second take deletes the snapshot of the first, so of kavro_600 and kavro_1200 only the
    // latter is left in the list.
    EXPECT_EQ(vm.take_snapshot(600.5), 0);
    EXPECT_EQ(vm.take_snapshot(1200), 0);
    std::string snapshots = manage("snapshot kavro_0123456789abcdef list");
    EXPECT_EQ(occurrences(snapshots, "(UUID: "), 1) << snapshots;
    EXPECT_NE(snapshots.find("kavro_1200"), std::string::npos);

    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(vm.set_network_limit(256), 0);
    EXPECT_EQ(vm.set_network_limit(0), 0);
    EXPECT_EQ(vm.set_network_cable(false), 0);
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_cable(true), 0);
    double received = -1, sent = -1;
    EXPECT_EQ(vm.read_bytes_received(received), 0);
    EXPECT_EQ(vm.read_bytes_sent(sent), 0);
    EXPECT_GE(received, 0);
    EXPECT_GE(sent, 0);

    // VirtualBox restores a snapshot only while the machine is not running, so the power-off has
    // to come first.
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online());
    EXPECT_EQ(vm.restore_snapshot(), 0);
    vm.cleanup();
    end_capture();
    // Covers everything since the capture that began before the pause, including the clean-up.
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    // After the clean-up neither the machine nor its disk may remain registered, or the next job
    // in this slot would run into them.
    EXPECT_EQ(manage("list vms"), "");
    EXPECT_EQ(manage("list hdds").find("vm_image.vdi"), std::string::npos);
    EXPECT_EQ(read_text_file(home + "/vbox-stub/syntax-errors.jsonl"), "");
}

// Power-off without clean-up leaves the machine registered with its snapshot. The second object
// finds both and restores instead of creating. The two write to the same replay file, so one
// createvm in total shows that the machine was reused.
TEST_F(StandIn, RestartAfterACheckpointResumesFromTheSnapshot) {
    ASSERT_EQ(vm.initialize(), 0);
    begin_capture();
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(&VIRTUAL_MACHINE::online, true));
    ASSERT_EQ(vm.take_snapshot(60), 0);
    ASSERT_EQ(vm.poweroff(), 0);

    VIRTUAL_MACHINE again;  // the wrapper's next run in the same slot
    configure(again, vm.vm_base_name);
    ASSERT_EQ(again.initialize(), 0);
    EXPECT_EQ(again.run(true), 0);
    end_capture();
    EXPECT_NE(log.find(" Restore completed.\n"), std::string::npos);
    EXPECT_EQ(occurrences(read_text_file("vbox_replay.txt"), "createvm"), 1);
    again.poll(false);
    EXPECT_TRUE(again.online());
}

// The first VM is left running on purpose. A changed process id proves that the second run started
// a new process rather than adopting the old one.
TEST_F(StandIn, VmStillRunningFromAnEarlierRunIsPoweredOffAndStartedAgain) {
    ASSERT_EQ(vm.initialize(), 0);
    begin_capture();
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(&VIRTUAL_MACHINE::online, true));
    int first_pid = vm.vm_pid;

    VIRTUAL_MACHINE again;
    configure(again, vm.vm_base_name);
    ASSERT_EQ(again.initialize(), 0);
    EXPECT_EQ(again.run(false), 0);
    end_capture();
    EXPECT_NE(log.find(" Successfully powered off VM.\n"), std::string::npos);
    EXPECT_GT(again.vm_pid, 0);
    EXPECT_NE(again.vm_pid, first_pid);
}

TEST_F(StandIn, SettingsFileLeftInTheSlotIsRegisteredAgain) {
    ASSERT_EQ(vm.initialize(), 0);
    vm.register_only = true;
    begin_capture();
    // With register_only set, the run stops after registration and reports ERR_FOPEN, which is the
    // expected end here and not a failure of the set-up.
    ASSERT_EQ(vm.run(false), ERR_FOPEN);
    // Unregistering without deleting keeps the settings file on disk. The next run must register
    // that file, so createvm still appears once.
    manage("unregistervm kavro_0123456789abcdef");
    ASSERT_TRUE(vm.has_vm_settings_file());
    ASSERT_EQ(manage("list vms"), "");
    vm.register_only = false;
    EXPECT_EQ(vm.run(false), 0);
    end_capture();
    EXPECT_EQ(occurrences(read_text_file("vbox_replay.txt"), "createvm"), 1);
    EXPECT_NE(manage("list vms").find("kavro_0123456789abcdef"), std::string::npos);
}

TEST_F(StandIn, DiskHeldByAVmOfAnotherNameIsFreedWithoutLosingTheImage) {
    VIRTUAL_MACHINE other;
    configure(other, "kavro_fedcba9876543210");
    other.register_only = true;
    ASSERT_EQ(other.initialize(), 0);
    begin_capture();
    ASSERT_EQ(other.run(false), ERR_FOPEN);
    // Confirms the starting point: the disk is attached to the other machine, whose UUID the
    // output names.
    ASSERT_NE(manage("showhdinfo vm_image.vdi").find("(UUID: "), std::string::npos);

    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false), 0);
    end_capture();
    std::string vms = manage("list vms");
    EXPECT_EQ(vms.find("kavro_fedcba9876543210"), std::string::npos) << vms;
    EXPECT_NE(vms.find("kavro_0123456789abcdef"), std::string::npos);
    // Freeing the disk removes the other machine but must spare the image: all 4096 bytes are
    // intact and no .keep file is left over.
    EXPECT_EQ(read_text_file("vm_image.vdi"), std::string(4096, 'D'));
    EXPECT_FALSE(path_exists("vm_image.vdi.keep"));
}

TEST_F(StandIn, DiskKnownButUnattachedIsClosedThenTheVmIsCreated) {
    VIRTUAL_MACHINE other;
    configure(other, "kavro_fedcba9876543210");
    other.register_only = true;
    ASSERT_EQ(other.initialize(), 0);
    begin_capture();
    ASSERT_EQ(other.run(false), ERR_FOPEN);
    // Removing the controller detaches the disk while VirtualBox still knows the medium. No
    // machine is named any more, so the disk has to be released by closing the medium itself.
    manage("storagectl kavro_fedcba9876543210 --name \"Hard Disk Controller\" --remove");
    std::string info = manage("showhdinfo vm_image.vdi");
    ASSERT_EQ(info.find("(UUID: "), std::string::npos) << info;

    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_TRUE(vm.is_disk_registered());
    EXPECT_EQ(vm.run(false), 0);
    end_capture();
    EXPECT_NE(read_text_file("vbox_replay.txt")
                  .find("closemedium disk \"" + current_slot_directory() + "/vm_image.vdi\" \n"),
              std::string::npos);
    EXPECT_EQ(read_text_file("vm_image.vdi"), std::string(4096, 'D'));
}

TEST_F(StandIn, StartFailureLeavesItsWordInTheVmLog) {
    // Replaces the scenario written by the constructor, which works because no VM has been started
    // yet.
    write_scenario("startvm-error VERR_VMX_NO_VMX\n");
    ASSERT_EQ(vm.initialize(), 0);
    begin_capture();
    EXPECT_NE(vm.run(false), 0);
    vm.poll(false);
    end_capture();
    EXPECT_TRUE(vm.log_shows_vm_extensions_not_supported());
    EXPECT_NE(log.find(" VM failed to start.\n"), std::string::npos);
}

TEST_F(StandIn, SessionLockedTwiceIsRetriedAndSucceeds) {
    write_scenario("fail controlvm:pause 0x80BB0007 first 2\n");
    ASSERT_EQ(vm.initialize(), 0);
    begin_capture();
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(&VIRTUAL_MACHINE::online, true));
    // Polling until online has already slept on this clock, so only the difference belongs to the
    // pause. Two refusals cost waits of 1 and 2 seconds, and the third attempt succeeds.
    double before = clock.slept();
    EXPECT_EQ(vm.pause(), 0);
    end_capture();
    EXPECT_DOUBLE_EQ(clock.slept() - before, 1 + 2);
    EXPECT_TRUE(vm.suspended());
}

TEST_F(StandIn, VmCpuTimeComesFromTheVmProcessTree) {
    write_scenario("guest cpu 0.5\nguest children 1\n");
    ASSERT_EQ(vm.initialize(), 0);
    begin_capture();
    ASSERT_EQ(vm.run(false), 0);
    end_capture();
    double t = 0;
    // CPU time grows only in real time, so this loop uses nanosleep directly rather than the test
    // clock. It gives up after 400 rounds of 10 ms, about four seconds, and stops early once 0.3 s
    // has been measured.
    for (int i = 0; i < 400 && t < 0.3; ++i) {
        t = vm.measure_vm_cpu_time();
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_GE(t, 0.3);
}

}  // namespace
