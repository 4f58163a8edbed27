// keldrun end to end on each VirtualBox release volunteers run (6.1, 7.0,
// 7.1, 7.2 before and after the remote desktop server left the extension
// pack): the whole life of a job with every optional device, a kill and a
// restart from the snapshot, and the clean-up. The stand-in plays each
// release's texts and option tables, prints the LOGNAME warning before every
// output where the release does, and where the host has a UTF-8 locale,
// prints nothing at all in the plain C locale.
#include <glob.h>
#include <gtest/gtest.h>
#include <locale.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

struct RELEASE {
    const char* version;
    const char* name;  // for the test name
};

const RELEASE kReleases[] = {
    {"6.1.50r161033", "V6_1_50"}, {"7.0.20r163906", "V7_0_20"}, {"7.1.10r169112", "V7_1_10"},
    {"7.2.4r170995", "V7_2_4"},   {"7.2.22r175245", "V7_2_22"},
};

void PrintTo(const RELEASE& r, std::ostream* os) {
    *os << r.version;
}

bool host_has_utf8_c_locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) continue;
        freelocale(l);
        return true;
    }
    return false;
}

std::string scenario_for(const RELEASE& r) {
    std::string text = std::string("version ") + r.version + "\nlogname-warning\n";
    if (host_has_utf8_c_locale()) text += "c-locale-empty-output\n";
    return text;
}

// One feature's verdict, printed so that a run shows the whole table.
void feature(const RELEASE& r, const char* name, bool ok, const std::string& why) {
    printf("RELEASE %s FEATURE %s: %s\n", r.version, name, ok ? "pass" : "fail");
    EXPECT_TRUE(ok) << name << " on " << r.version << "\n" << why;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A call of the stand-in's record, e.g. "storagectl","VM",...,"--add","sata".
bool called(const E2E_SLOT& e, const std::string& words) {
    return has(e.calls(), words);
}

bool nothing_refused(const E2E_SLOT& e) {
    return E2E_SLOT::read_path(e.home + "/vbox-stub/syntax-errors.jsonl").empty();
}

bool cleaned_up(const E2E_SLOT& e) {
    return !has(vms_registered(e), VM_ABC) && disks_registered(e) == 0 && vm_processes(e).empty();
}

class VboxReleases : public ::testing::TestWithParam<RELEASE> {};

// A short job on the default IDE controller with the floppy: created,
// run to its end, cleaned away.
TEST_P(VboxReleases, IdeJobWithFloppyRunsAndIsCleanedUp) {
    const RELEASE& r = GetParam();
    E2E_SLOT e;
    e.set_scenario(scenario_for(r));
    e.job(basic_job("<job_duration>4</job_duration><enable_floppyio/>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    std::string why = e.log() + "\n" + e.summary();
    feature(r, "create-ide",
            has(e.summary(), "\"exit_status\":0") &&
                called(e, "\"--add\",\"ide\",\"--controller\",\"PIIX4\"") && nothing_refused(e),
            why);
    std::string floppy;
    glob_t g;
    if (glob((e.home + "/vbox-stub/run/*/floppy.txt").c_str(), 0, nullptr, &g) == 0) {
        floppy = E2E_SLOT::read_path(g.gl_pathv[0]);
        globfree(&g);
    }
    feature(r, "floppy", !floppy.empty(), why);
    feature(r, "clean-up", cleaned_up(e), vms_registered(e));
    feature(r, "version-after-warning",
            has(e.log(), std::string("Detected: VirtualBox ") + r.version + "\n"), why);
}

// SATA, network with a forwarded port, remote desktop and the shared
// directory; suspended and resumed; killed after its first snapshot and
// started again, which restores the snapshot and runs the job to its end.
TEST_P(VboxReleases, SataJobWithEveryDeviceSurvivesAKillAndIsCleanedUp) {
    const RELEASE& r = GetParam();
    E2E_SLOT e;
    e.set_scenario(scenario_for(r));
    e.job(
        basic_job("<job_duration>26</job_duration><minimum_checkpoint_interval>1"
                  "</minimum_checkpoint_interval><vm_disk_controller_type>sata"
                  "</vm_disk_controller_type><vm_disk_controller_model>IntelAhci"
                  "</vm_disk_controller_model><enable_floppyio/><enable_network/>"
                  "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/>"
                  "<enable_shared_directory/>"));
    const std::vector<std::string> client = {"--field", "result_name=abc", "--field",
                                             "checkpoint_period=1"};
    std::vector<std::string> first = client;
    first.insert(first.end(), {"--at", "3:suspend", "--at", "5:resume"});
    pid_t run1 = e.start(first, {}, 90);
    CLIENT_GUARD guard1(run1);
    // With the image's time 0 the first snapshot comes at about 19 s.
    double elapsed = 0, cpu = 0;
    int pf = 0, rd = 0;
    bool snapshot = E2E_SLOT::wait_until(
        [&] {
            return sscanf(e.read("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu,
                          &pf, &rd) == 4 &&
                   elapsed >= 15;
        },
        60);
    std::string why = e.log();
    feature(r, "create-sata",
            called(e,
                   "\"--add\",\"sata\",\"--controller\",\"IntelAhci\",\"--hostiocache\","
                   "\"off\",\"--portcount\",\"1\"") &&
                nothing_refused(e) && loop_running(e),
            why);
    feature(r, "port-forward",
            pf > 0 && has(e.read("vbox_port_forward.xml"), std::to_string(pf)) &&
                called(e, "keldrun,tcp,127.0.0.1," + std::to_string(pf) + ",,80"),
            why);
    feature(r, "remote-desktop",
            rd > 0 && has(e.read("vbox_remote_desktop.xml"), std::to_string(rd)) &&
                called(e, "\"--vrde\",\"on\",\"--vrdeextpack\",\"default\""),
            why);
    feature(r, "suspend-resume",
            called(e, std::string("\"controlvm\",\"") + VM_ABC + "\",\"pause\"") &&
                called(e, std::string("\"controlvm\",\"") + VM_ABC + "\",\"resume\""),
            why);
    feature(r, "snapshot",
            snapshot && called(e, "\"snapshot\",\"" + std::string(VM_ABC) + "\",\"take\""), why);

    pid_t wrapper = wrapper_pid(run1);
    ASSERT_GT(wrapper, 0);
    ASSERT_EQ(kill(wrapper, SIGKILL), 0);
    ASSERT_EQ(E2E_SLOT::wait_for(run1, 30), 0);
    ASSERT_EQ(e.run(client, {}, 90), 0) << e.log();
    why = e.log() + "\n" + e.summary();
    feature(r, "kill-and-restore",
            has(e.summary(), "\"exit_status\":0") &&
                E2E_SLOT::count(e.calls(), "\"restorecurrent\"") == 1 &&
                E2E_SLOT::count(e.calls(), "\"createvm\"") == 1,
            why);
    feature(r, "clean-up", cleaned_up(e), vms_registered(e));
    feature(r, "nothing-refused", nothing_refused(e),
            E2E_SLOT::read_path(e.home + "/vbox-stub/syntax-errors.jsonl"));
}

// A VM that aborts is a crash, also in VirtualBox 7's aborted-saved state,
// and VT-x disabled under its current name is explained as such.
TEST_P(VboxReleases, CrashesAndDisabledAccelerationAreRecognised) {
    const RELEASE& r = GetParam();
    {
        E2E_SLOT e;
        e.set_scenario(scenario_for(r) + "at 3 crash aborted-saved\n");
        e.job(basic_job(""));  // no duration: only the crash test tells a crash from the end
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
        feature(r, "aborted-saved-is-a-crash",
                has(e.summary(), "\"exit_status\":194") &&
                    has(e.log(), "VM Premature Shutdown Detected."),
                e.log() + "\n" + e.summary());
    }
    {
        E2E_SLOT e;
        e.set_scenario(scenario_for(r) + "startvm-error VERR_VMX_MSR_ALL_VMX_DISABLED\n");
        e.job(basic_job("<job_duration>60</job_duration>"));
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
        // -148 ends the process with its low byte, 108.
        feature(r, "vtx-disabled-explained",
                has(e.summary(), "\"exit_status\":108") &&
                    has(e.log(), "disabled in the computer's BIOS") &&
                    has(e.log(), "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"),
                e.log() + "\n" + e.summary());
    }
}

INSTANTIATE_TEST_SUITE_P(EachRelease, VboxReleases, ::testing::ValuesIn(kReleases),
                         [](const ::testing::TestParamInfo<RELEASE>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
