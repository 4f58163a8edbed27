// Registration and removal with the fake VBoxManage: the probes, removal of a
// stale VM without losing the job's disk image, unregister_vm, run in each
// state an earlier run can leave, and cleanup.
#include <string.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "vm_fixture.h"

namespace {

// The tests expect the code under test to arrive at this name by itself: register_vm replaces
// another vm_name with it, and run has it back after removing another VM.
const std::string VM = "kavro_0123456789abcdef";
// The probe tells a missing VM from a broken VBoxManage by this kind of answer: ProbeResults
// expects ERR_NOT_FOUND for it and no error line in the log.
const std::string NOT_FOUND =
    "VBoxManage: error: Could not find a registered machine named '" + VM +
    "'\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";

// The name line matters as much as the state: ProbeResults gets an error line in the log when the
// answer names another VM.
std::string showvminfo(const char* state) {
    return "name=\"" + VM + "\"\ngroups=\"/\"\nostype=\"Linux 2.6\"\nVMState=\"" + state + "\"\n";
}

class Registration : public VmTest {
  protected:
    // The text written to the disk image is a marker: tests read it back after a removal to prove
    // that the file was neither deleted nor replaced.
    Registration() {
        vm.disk_image_file = "vm_image.vdi";
        vm.floppy_image_file = "vm_floppy_0.img";
        vm.settings.os_name = "Linux26";
        vm.cpu_count = "1";
        strcpy(aid.host_info.p_features, "vmx");
        write_text_file("vm_image.vdi", "the volunteer's disk");
    }
    // The full path, as the expected VBoxManage calls carry it; the tests themselves write, rename
    // and read the image by its bare name.
    std::string disk() const { return slot() + "/vm_image.vdi"; }
    // A showhdinfo answer for a disk that another VM holds. The owner may be a name with a space,
    // such as "old job", so the tests expect the calls that follow to name the VM by the UUID in
    // parentheses.
    std::string hdinfo_in_use(const std::string& owner) const {
        return "UUID:           f4443d2f-bcd7-43a9-b66b-87c8e91e87eb\nAccessible:     yes\n"
               "In use by VMs:  " +
               owner + " (UUID: 08008830-08ae-4499-8bc2-1410e4117403)\nLocation:       " + disk() +
               "\n";
    }
    // VirtualBox's unregistervm --delete removes the media attached only to that VM.
    // As VirtualBox: "unregistervm --delete" deletes the disk while it is
    // still attached; a detach or the removal of its controller lets it go.
    void delete_attached_media_on_unregister() {
        // A copy of the handler set so far, which the new one runs first; assigning on_call
        // without it would drop whatever an earlier step had installed.
        auto before = vbox.on_call;
        vbox.on_call = [this, before](const std::vector<std::string>& a) {
            if (before) before(a);
            std::string line = SCRIPTED_VBOX::joined(a);
            // Both the controller and "--medium none" must match, so that attaching a medium or
            // emptying the floppy drive does not count as a detach. Nothing sets the flag back to
            // true.
            if (a[0] == "storageattach" && line.find("Hard Disk Controller --port 0 --device 0 "
                                                     "--medium none") != std::string::npos)
                disk_attached = false;
            if (a[0] == "storagectl" &&
                line.find("Hard Disk Controller --remove") != std::string::npos)
                disk_attached = false;
            // Whichever VM the call names, the file goes if no detach came before it. This makes
            // the order of calls visible in the file system, not just in the recorded lines.
            if (a[0] == "unregistervm" && disk_attached) unlink("vm_image.vdi");
        };
    }
    // Starts true for each test, since GoogleTest builds a new fixture object every time.
    bool disk_attached = true;
};

TEST_F(Registration, ProbeResults) {
    struct CASE {
        std::string output;
        int exec_result;
        int result;
        bool error_line;
    };
    // A hex code in the output becomes the result as a signed int: 0x80004005 gives -2147467259.
    // Output that names another VM still gives 0 but logs an error, while a missing VM and a
    // timeout give a non-zero result without that line.
    const CASE cases[] = {
        {showvminfo("poweroff"), 0, 0, false},
        {NOT_FOUND, 0, ERR_NOT_FOUND, false},
        {"name=\"kavro_other\"\n", 0, 0, true},
        {"error (0x80004005)\n", 0, static_cast<int>(0x80004005u), true},
        {"", ERR_TIMEOUT, ERR_TIMEOUT, false},
    };
    for (const CASE& c : cases) {
        // A new script per case takes over the calls from the fixture's vbox and starts with an
        // empty record, so lines() below holds this case's calls alone.
        SCRIPTED_VBOX fresh;
        fresh.exec_result = c.exec_result;
        fresh.on("showvminfo", c.output);
        capture();
        EXPECT_EQ(vm.is_vm_registered(), c.result) << c.output;
        captured();
        EXPECT_EQ(log.find(" Error in registration for VM: ") != std::string::npos, c.error_line)
            << c.output;
        // One call in every case: the probe does not retry, not even after a timeout.
        EXPECT_EQ(fresh.lines(),
                  (std::vector<std::string>{"showvminfo " + VM + " --machinereadable"}));
    }
}

TEST_F(Registration, RegisterTheSettingsFileInTheSlot) {
    // A wrong name on purpose: register_vm has to set the job's own name before it builds the path
    // of the settings file.
    vm.vm_name = "something else";
    aid.slot = 5;
    capture();
    EXPECT_EQ(vm.register_vm(), 0);
    captured();
    EXPECT_EQ(vm.vm_name, VM);
    // The whole file is compared, so registervm must be the one command written to it, with its
    // path quoted and a space before the line end.
    EXPECT_EQ(read_text_file("vbox_replay.txt"),
              "VBoxManage -q registervm \"" + slot() + "/" + VM + "/" + VM + ".vbox\" \n");
    EXPECT_NE(log.find(" Register VM. (" + VM + ", slot#5) \n"), std::string::npos);
}

TEST_F(Registration, DiskRegisteredOnlyWhenKnownAndConsistent) {
    struct CASE {
        std::string output;
        bool registered;
    };
    const CASE cases[] = {
        {vbox_fixture("showhdinfo-4.0-macos.txt"), true},
        {vbox_fixture("showhdinfo-uuid-mismatch-4.0-linux.txt"), false},
        {"VBoxManage: error: Could not find file for the medium '/x' (VERR_FILE_NOT_FOUND)\n"
         "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n",
         false},
        {"VBoxManage: error: Could not find an open hard disk with UUID "
         "{f4443d2f-bcd7-43a9-b66b-87c8e91e87eb}\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface IVirtualBox, "
         "callee nsISupports\n",
         false},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("showhdinfo", c.output);
        capture();
        EXPECT_EQ(vm.is_disk_registered(), c.registered) << c.output;
        // A disk that is unknown or inconsistent is an ordinary answer here, so nothing may be
        // logged for it.
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(fresh.lines(), (std::vector<std::string>{"showhdinfo " + disk()}));
    }
}

TEST_F(Registration, StaleVmHoldingTheDiskGoesByUuidAndTheDiskSurvives) {
    // The owner's name differs from the UUID, so a removal that used the name would show in the
    // expected calls below.
    vbox.on("showhdinfo", hdinfo_in_use("old job"));
    vbox.on("snapshot", "This machine does not have any snapshots\n");
    delete_attached_media_on_unregister();
    // No spare hard link can be made: the detach alone must save the disk.
    ASSERT_EQ(mkdir("vm_image.vdi.keep", 0700), 0);
    capture();
    EXPECT_EQ(vm.remove_stale_vm(), 0);
    captured();
    // Must stay equal to the UUID in hdinfo_in_use, from which remove_stale_vm reads it.
    const std::string U = "08008830-08ae-4499-8bc2-1410e4117403";
    // remove_stale_vm leaves the stale VM's UUID in vm_name. A caller that goes on to create the
    // job's VM has to set the name again, which DiskHeldByAnotherVmIsFreedThenTheJobVmIsCreated
    // checks for run.
    EXPECT_EQ(vm.vm_name, U);
    // The order is the point: the detach comes before unregistervm --delete, and the disk is
    // closed last, without --delete, so that VirtualBox forgets it but the file stays.
    EXPECT_EQ(vbox.lines(),
              (std::vector<std::string>{
                  "showhdinfo " + disk(),
                  "snapshot " + U + " list",
                  "storageattach " + U +
                      " --storagectl Hard Disk Controller --port 0 --device 0 --medium none",
                  "unregistervm " + U + " --delete",
                  "closemedium disk " + disk(),
              }));
    EXPECT_EQ(read_text_file("vm_image.vdi"), "the volunteer's disk");
}

// Here nothing blocks the spare link, so the test covers the tidying up: the image is in place
// under its own name and the .keep name is gone.
TEST_F(Registration, StaleVmRemovalLeavesNoSpareLinkBehind) {
    vbox.on("showhdinfo", hdinfo_in_use("old job"));
    delete_attached_media_on_unregister();
    capture();
    EXPECT_EQ(vm.remove_stale_vm(), 0);
    captured();
    EXPECT_EQ(read_text_file("vm_image.vdi"), "the volunteer's disk");
    EXPECT_FALSE(path_exists("vm_image.vdi.keep"));
}

TEST_F(Registration, DiskKeptByAnInterruptedRemovalIsPutBack) {
    // The state after a run that was cut short: the image exists under the .keep name alone. A
    // removal that did not look for it would lose the job's disk.
    ASSERT_EQ(rename("vm_image.vdi", "vm_image.vdi.keep"), 0);
    vbox.on("showhdinfo", hdinfo_in_use("old job"));
    capture();
    // The result is left unchecked, as this test is about where the file ends up.
    vm.remove_stale_vm();
    captured();
    EXPECT_EQ(read_text_file("vm_image.vdi"), "the volunteer's disk");
    EXPECT_FALSE(path_exists("vm_image.vdi.keep"));
}

TEST_F(Registration, KnownUnattachedDiskIsClosedWithoutDeleting) {
    vm.settings.enable_floppyio = true;
    // This answer names no VM that uses the disk, so there is nothing to unregister: the media are
    // just closed and vm_name stays as it was.
    vbox.on("showhdinfo", vbox_fixture("showhdinfo-4.0-macos.txt"));
    capture();
    EXPECT_EQ(vm.remove_stale_vm(), 0);
    captured();
    EXPECT_EQ(vbox.lines(),
              (std::vector<std::string>{"showhdinfo " + disk(), "closemedium disk " + disk(),
                                        "closemedium floppy " + slot() + "/vm_floppy_0.img"}));
    EXPECT_EQ(vm.vm_name, VM);
}

TEST_F(Registration, FailedDiskQueryIsReturned) {
    vbox.on("showhdinfo", "error (0x80bb0004)\n");
    capture();
    EXPECT_EQ(vm.remove_stale_vm(), static_cast<int>(0x80BB0004u));
    captured();
    // One call and five repeats. is_disk_registered asks the same question once, so run does not
    // pay for these repeats when the disk is simply unknown.
    EXPECT_EQ(vbox.count("showhdinfo"), 6);  // "get HDD info" retries every failure
    EXPECT_EQ(vbox.count("closemedium"), 0);
}

// "unregistervm --delete" takes the snapshots, the bandwidth group and the
// hard disk with the VM; only where it cannot is the VM taken apart first.
TEST_F(Registration, UnregisterTakesEverythingWithTheVmAndFallsBackQuietly) {
    // An error other than "not found": the VM still exists, so unregister_vm has to take it apart
    // and try again.
    const std::string REFUSED =
        "VBoxManage: error: Could not delete the machine's files\nVBoxManage: error: "
        "Details: code NS_ERROR_FAILURE (0x80004005)\n";
    const std::string FLOPPY = "closemedium floppy " + slot() + "/vm_floppy_0.img --delete";
    struct CASE {
        const char* what;
        std::string unregister_answer;
        std::vector<std::string> calls;
    };
    // If the VM goes whole, its disk went with it and just the floppy image is closed. If there is
    // no VM, the disk is closed with --delete at once. If the VM refuses, snapshots, disk,
    // controller and floppy are dealt with before a second unregistervm; that one is refused too,
    // yet the media are still closed and the result is 0.
    const CASE cases[] = {
        {"the VM goes whole", "0%...100%\n", {"unregistervm " + VM + " --delete", FLOPPY}},
        {"no such VM",
         NOT_FOUND,
         {"unregistervm " + VM + " --delete", "closemedium disk " + disk() + " --delete", FLOPPY}},
        {"the VM refused",
         REFUSED,
         {"unregistervm " + VM + " --delete", "snapshot " + VM + " list",
          "storageattach " + VM +
              " --storagectl Hard Disk Controller --port 0 --device 0 --medium none",
          "storagectl " + VM + " --name IDE Controller --remove",
          "storageattach " + VM +
              " --storagectl Floppy Controller --port 0 --device 0 --medium none",
          "unregistervm " + VM + " --delete", "closemedium disk " + disk() + " --delete", FLOPPY}},
    };
    vm.settings.enable_floppyio = true;
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        fresh.on("", NOT_FOUND);  // every other step fails: nothing is logged as an error
        fresh.on("unregistervm", c.unregister_answer);
        capture();
        EXPECT_EQ(vm.unregister_vm(true), 0) << c.what;
        captured();
        EXPECT_EQ(fresh.lines(), c.calls) << c.what;
        EXPECT_EQ(fresh.count("bandwidthctl"), 0) << c.what;  // refused while the card uses it
        EXPECT_EQ(log.find("Error in"), std::string::npos) << c.what;
        EXPECT_NE(log.find(" Removing virtual floppy disk from VirtualBox.\n"), std::string::npos);
    }
}

// A standalone run works in a person's directory: the disk image it found
// there is closed, never deleted; the floppy image is its own.
TEST_F(Registration, KeptDiskImageIsClosedWithoutDeleting) {
    vm.settings.enable_floppyio = true;
    vm.keep_disk_image = true;
    delete_attached_media_on_unregister();
    capture();
    vm.unregister_vm(true);
    captured();
    EXPECT_EQ(vbox.count("closemedium disk " + disk() + " --delete"), 0);
    // count() matches a part of the call, so this line would accept the --delete form as well; the
    // zero above is what rules that out.
    EXPECT_EQ(vbox.count("closemedium disk " + disk()), 1);
    EXPECT_EQ(vbox.count("closemedium floppy " + slot() + "/vm_floppy_0.img --delete"), 1);
    // With the hook in place, an unregistervm on a VM that still holds the disk would have removed
    // this file.
    EXPECT_EQ(read_text_file("vm_image.vdi"), "the volunteer's disk");
}

TEST_F(Registration, UnregisterKeepingMediaDeletesNoImage) {
    vm.unregister_vm(false);
    EXPECT_EQ(vbox.count("closemedium disk " + disk() + " --delete"), 0);
    EXPECT_EQ(vbox.count("closemedium disk " + disk()), 1);
}

// run: each state an earlier run can leave behind.
class Run : public Registration {
  protected:
    // Gives each start a VM log with a process id, which run is expected to read into vm_pid, and
    // a startvm answer that reports success.
    Run() {
        vm_logs_on_start(vbox, "00:00:00.5 Process ID: 31337\n");
        vbox.on("startvm", "VM has been successfully started.\n");
    }
    // Wraps vm.run so that what it logs is captured, and passes its result on.
    int run(bool restore = false) {
        capture();
        int rc = vm.run(restore);
        captured();
        return rc;
    }
};

TEST_F(Run, RegisteredVmIsStartedWithoutCreation) {
    vbox.on("showvminfo", showvminfo("poweroff"));
    EXPECT_EQ(run(), 0);
    // The first query asks whether the VM is registered, the second reads its state before the
    // start.
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{"showvminfo " + VM + " --machinereadable",
                                                      "showvminfo " + VM + " --machinereadable",
                                                      "startvm " + VM + " --type headless"}));
    EXPECT_EQ(vm.vm_pid, 31337);
}

// The ports a kept VM forwards are read back from it when the checkpoint has
// none; that query is a VBoxManage call like any other and is traced.
TEST_F(Run, PortReadBackOfAKeptVmIsTraced) {
    vm.settings.pf_guest_port = 80;
    // The host port is the fourth field of the rule, 40123; the empty field after it is the guest
    // address, and 80 is the guest port that pf_guest_port asks for.
    vbox.on("showvminfo",
            showvminfo("poweroff") + "Forwarding(0)=\"keldrun,tcp,127.0.0.1,40123,,80\"\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(vm.pf_host_port, 40123);
    const std::string line = "VBoxManage -q showvminfo \"" + VM + "\" --machinereadable \n";
    // The probe and the read-back; the state poll stays out of the files.
    EXPECT_EQ(occurrences(read_text_file("vbox_replay.txt"), line), 2);
    EXPECT_EQ(occurrences(read_text_file("vbox_trace.txt"), "Command: " + line), 2);
}

TEST_F(Run, SettingsFileLeftInTheSlotIsRegistered) {
    mkdir(VM.c_str(), 0755);
    write_text_file(VM + "/" + VM + ".vbox", "<VirtualBox/>");
    // Answers are handed out in turn: the probe finds no VM, and the state query after
    // registration finds it powered off.
    vbox.on("showvminfo", std::vector<std::string>{NOT_FOUND, showvminfo("poweroff")});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(vbox.count("registervm " + slot() + "/" + VM + "/" + VM + ".vbox"), 1);
    EXPECT_EQ(vbox.count("createvm"), 0);
    // With a settings file in the slot, run registers that VM and does not look into who holds the
    // disk.
    EXPECT_EQ(vbox.count("showhdinfo"), 0);
    EXPECT_EQ(vbox.count("startvm"), 1);
}

TEST_F(Run, DiskHeldByAnotherVmIsFreedThenTheJobVmIsCreated) {
    vbox.on("showvminfo", std::vector<std::string>{NOT_FOUND, showvminfo("poweroff")});
    vbox.on("showhdinfo", hdinfo_in_use("kavro_fedcba9876543210"));
    vbox.on("snapshot", "This machine does not have any snapshots\n");
    delete_attached_media_on_unregister();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(vbox.count("unregistervm 08008830-08ae-4499-8bc2-1410e4117403 --delete"), 1);
    // The space after the name makes the match cover the whole name, and shows that the UUID used
    // for the removal did not leak into the creation.
    EXPECT_EQ(vbox.count("createvm --name " + VM + " "), 1);
    EXPECT_EQ(vbox.count("startvm " + VM), 1);
    EXPECT_EQ(vm.vm_name, VM);
    EXPECT_EQ(read_text_file("vm_image.vdi"), "the volunteer's disk");
}

TEST_F(Run, UnknownDiskGoesStraightToCreation) {
    vbox.on("showvminfo", std::vector<std::string>{NOT_FOUND, showvminfo("poweroff")});
    // The disk check takes this as "not registered", so run skips the removal of a stale VM: one
    // query and no closemedium.
    vbox.on("showhdinfo", "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(vbox.count("showhdinfo"), 1);
    EXPECT_EQ(vbox.count("closemedium"), 0);
    EXPECT_EQ(vbox.count("createvm"), 1);
}

TEST_F(Run, FailedCreationIsReturned) {
    vbox.on("showvminfo", NOT_FOUND);
    vbox.on("showhdinfo", "(0x80bb0004)");
    vbox.on("createvm",
            "VBoxManage: error: Machine settings file '/x.vbox' already exists\n"
            "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    // The code comes from createvm's own output: 0x80BB0004 is -2135228412 as an int.
    EXPECT_EQ(run(), static_cast<int>(0x80BB0004u));
    EXPECT_EQ(vbox.count("startvm"), 0);
}

TEST_F(Run, RegisterOnlyStopsBeforeStarting) {
    vbox.on("showvminfo", std::vector<std::string>{NOT_FOUND, showvminfo("poweroff")});
    vm.register_only = true;
    // A stop on request still gives a non-zero result, although the VM was created without
    // trouble.
    EXPECT_EQ(run(), ERR_FOPEN);
    EXPECT_EQ(vbox.count("createvm"), 1);
    EXPECT_EQ(vbox.count("startvm"), 0);
}

TEST_F(Run, RunningVmIsPoweredOffFirstOrRunGivesUp) {
    // The probe and the first state query see a running VM; the third answer, after controlvm
    // poweroff, lets run go on to the start.
    vbox.on("showvminfo", std::vector<std::string>{showvminfo("running"), showvminfo("running"),
                                                   showvminfo("poweroff")});
    vbox.on("controlvm", "0%...100%\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(vbox.count("controlvm " + VM + " poweroff"), 1);
    EXPECT_EQ(vbox.count("startvm"), 1);

    // From here this script answers instead of vbox. The state never leaves "running", so the wait
    // for the power-off has to end by its time limit.
    SCRIPTED_VBOX stuck;
    stuck.on("showvminfo", showvminfo("running"));
    stuck.on("controlvm", "");
    EXPECT_EQ(run(), ERR_NOT_EXITED);
    EXPECT_EQ(stuck.count("startvm"), 0);
    // A lower bound, as the clock also holds any sleep of the first run above.
    EXPECT_GE(clock.slept(), 300);
}

TEST_F(Run, RestoreSnapshotComesBeforeTheStart) {
    vbox.on("showvminfo", showvminfo("poweroff"));
    vbox.on("snapshot", "Restoring snapshot 'kavro_600'\n");
    EXPECT_EQ(run(true), 0);
    std::vector<std::string> lines = vbox.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "snapshot " + VM + " restorecurrent");
    EXPECT_EQ(lines[3], "startvm " + VM + " --type headless");

    SCRIPTED_VBOX failing;
    failing.on("showvminfo", showvminfo("poweroff"));
    // This error has no hex code; its name alone has to lead to 0x800706BA. After a failed restore
    // the VM must not start, since it would run from a state other than the snapshot.
    failing.on("snapshot", "error: RPC_S_SERVER_UNAVAILABLE\n");
    EXPECT_EQ(run(true), static_cast<int>(0x800706BAu));
    EXPECT_EQ(failing.count("startvm"), 0);
}

TEST_F(Run, ProbeTimeoutIsReportedAsMinus1000) {
    vbox.exec_result = ERR_TIMEOUT;
    EXPECT_EQ(run(), -1000);
    // The first call timed out, so run gives up there and does not try to register or create
    // anything.
    EXPECT_EQ(vbox.calls.size(), 1u);
}

TEST_F(Registration, CleanupOfAMissingVmRunsEveryStepQuietlyAndWaitsFiveSeconds) {
    // Every command gets this failure, so cleanup has to carry on past each step. As no VM took
    // the disk with it, the image is closed with --delete in a call of its own.
    vbox.on("", NOT_FOUND);
    capture();
    vm.cleanup();
    captured();
    EXPECT_EQ(vbox.count("unregistervm " + VM + " --delete"), 1);
    EXPECT_EQ(vbox.count("closemedium disk " + disk() + " --delete"), 1);
    EXPECT_EQ(log.find("Error in"), std::string::npos);
    EXPECT_DOUBLE_EQ(clock.slept(), 5);
}

}  // namespace
