// keldrun end to end where what VirtualBox's own source says changes a job's
// course: a VBoxManage that fails without a result code, the code a failed
// start reports, the disk image a removal must not delete, hardware
// virtualisation that 6.1 and later cannot switch off, and the remote desktop
// port a kept VM is read back with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A VM of an earlier job, of another name, that still holds the slot's disk
// image on the controller creation names.
void leave_stale_vm_holding_the_disk(const E2E_SLOT& e) {
    e.vboxmanage({"createvm", "--name", "old_job", "--basefolder", e.root, "--register"});
    e.vboxmanage({"storagectl", "old_job", "--name", "Hard Disk Controller", "--add", "ide"});
    e.vboxmanage({"storageattach", "old_job", "--storagectl", "Hard Disk Controller", "--port", "0",
                  "--device", "0", "--type", "hdd", "--medium", e.slot + "/vm_image.vdi"});
}

// unregistervm --delete deletes every disk still attached (handleUnregisterVM):
// keldrun detaches the image first, so it survives without any spare link.
TEST(VboxFacts, StaleVmHoldingTheDiskGoesAndTheDiskStays) {
    E2E_SLOT e;
    e.job(basic_job(""));
    leave_stale_vm_holding_the_disk(e);
    ASSERT_TRUE(has(vms_registered(e), "old_job"));
    // A directory where the spare hard link would go: it cannot be made.
    ASSERT_EQ(mkdir((e.slot + "/vm_image.vdi.keep").c_str(), 0700), 0);
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--register_only"}, 60), 0) << e.log();
    EXPECT_EQ(e.read("vm_image.vdi"), "stand-in disk image") << e.log();
    std::string vms = vms_registered(e);
    EXPECT_FALSE(has(vms, "old_job")) << vms;
    EXPECT_TRUE(has(vms, VM_ABC)) << vms << e.log();
}

// Without a client keldrun runs in a person's directory, not a slot: the
// image it found there is never deleted, though the VM is cleaned away.
TEST(VboxFacts, StandaloneRunLeavesTheDiskImageInPlace) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>3</job_duration>"));
    ASSERT_EQ(e.run({"--no-init-data"}, {}, 60), 0) << e.log();
    EXPECT_TRUE(has(e.log(), "running in standalone mode")) << e.log();
    EXPECT_TRUE(has(e.calls(), "\"closemedium\",\"disk\"")) << e.calls();
    EXPECT_EQ(e.read("vm_image.vdi"), "stand-in disk image") << e.calls();
    EXPECT_EQ(vms_registered(e), "");
    EXPECT_EQ(disks_registered(e), 0);
}

// A snapshot that VBoxManage fails without a result code (exit status 1;
// a signal is the runner's unit tests' case) is no checkpoint: the job is
// given back, and the checkpoint file names no progress.
TEST(VboxFacts, SnapshotFailingWithoutACodeIsNoCheckpoint) {
    const char* rule = "refuse snapshot:take\n";
    {
        E2E_SLOT e;
        e.set_scenario(rule);
        // With the image's time 0 the first snapshot comes at about 19 s.
        e.job(
            basic_job("<job_duration>120</job_duration>"
                      "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>"));
        ASSERT_EQ(e.run({"--field", "result_name=abc", "--field", "checkpoint_period=1"}, {}, 90),
                  0)
            << rule << e.log();
        std::string log = e.log();
        EXPECT_TRUE(has(log, "Checkpoint maintenance failed")) << rule << log;
        EXPECT_FALSE(has(log, "Checkpoint completed.")) << rule << log;
        EXPECT_TRUE(has(e.summary(), "\"temporary_exit\":[")) << rule << e.summary();
        double elapsed = -1, cpu = 0;
        sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu);
        EXPECT_LT(elapsed, 1) << rule << e.read("vbox_checkpoint.txt");
    }
}

// A VM process that ends during start-up: VBoxManage prints its exit status
// as "(0x1)" before the Details line; the job ends with E_FAIL's code, whose
// low byte is 5, not with 1.
TEST(VboxFacts, FailedStartEndsWithTheDetailsCode) {
    E2E_SLOT e;
    e.set_scenario("startvm-exit 1\n");
    e.job(basic_job("<job_duration>60</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_TRUE(has(e.log(), "Error in start VM for VM: -2147467259\n")) << e.log();
    EXPECT_TRUE(has(e.summary(), "\"exit_status\":5")) << e.summary();
}

// A host without VT-x/AMD-V: from 6.1 VirtualBox forces it on, so keldrun
// does not switch it off, the start fails as VirtualBox's does there, and
// the job ends as on a host whose BIOS has it off, saying this VirtualBox
// needs it. (Before this, a 64-bit guest was put off for a day.)
TEST(VboxFacts, HostWithoutHardwareVirtualisationEndsTheJob) {
    E2E_SLOT e;
    e.set_scenario("version 7.0.20r163906\nstartvm-error VERR_VMX_NO_VMX\n");
    e.job(
        "<os_name>Linux26_64</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
        "<job_duration>60</job_duration>");
    std::string init = e.root + "/init_data.xml";
    std::ofstream(init) << "<app_init_data>\n<result_name>abc</result_name>\n<host_info>\n"
                           "<p_features>fpu vme sse2</p_features>\n</host_info>\n"
                           "</app_init_data>\n";
    ASSERT_EQ(e.run({"--init-data", init}, {}, 60), 0) << e.log();
    EXPECT_FALSE(has(e.calls(), "--hwvirtex")) << e.calls();
    EXPECT_TRUE(has(e.log(), "always uses VT-x/AMD-V")) << e.log();
    EXPECT_TRUE(has(e.log(),
                    "This version of VirtualBox (6.1 or later) needs hardware "
                    "acceleration"))
        << e.log();
    EXPECT_TRUE(has(e.summary(), "\"exit_status\":108")) << e.summary();
}

// A VM kept from a run that ended before its first checkpoint: the remote
// desktop port is read back from the configured "vrdeports", as "vrdeport"
// is -1 while the VM is off.
TEST(VboxFacts, KeptVmReportsItsConfiguredRemoteDesktopPort) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>4</job_duration><enable_remotedesktop/>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--register_only"}, 60), 0) << e.log();
    std::string calls = e.calls();
    size_t at = calls.find("\"--vrdeport\",\"");
    ASSERT_NE(at, std::string::npos) << calls;
    std::string port = calls.substr(at + 14, calls.find('"', at + 14) - at - 14);
    ASSERT_FALSE(e.exists("vbox_checkpoint.txt"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_EQ(E2E_SLOT::count(e.calls(), "\"createvm\""), 1);
    EXPECT_TRUE(has(e.read("vbox_remote_desktop.xml"), port))
        << port << "\n"
        << e.read("vbox_remote_desktop.xml") << e.log();
}

}  // namespace
