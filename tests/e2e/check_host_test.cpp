// "keldrun --check-host" end to end: the real binary against stand-in
// scenarios and fixture /proc trees. Each case's findings, its exit status,
// and that no VM was made and nothing was written where it ran.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

const char* const CPU_VMX = "processor\t: 0\nflags\t\t: fpu vme de pse vmx sse2\n";
const char* const CPU_SVM = "processor\t: 0\nflags\t\t: fpu svm sse2\n";
// Has vme but not vmx, so a search for less than the whole flag would be caught out.
const char* const CPU_NONE = "processor\t: 0\nflags\t\t: fpu vme sse2\n";
const char* const NO_KVM = "ext4 1089536 2 - Live 0x0000000000000000\n";
// Lists kvm as well, which kvm_intel uses; the findings are to name kvm_intel.
const char* const KVM_INTEL =
    "kvm_intel 413696 0 - Live 0x0000000000000000\nkvm 1363968 1 kvm_intel, Live 0x0\n";

// One made-up computer and what the check must say about it. The first fields are turned into the
// scenario, the environment and the probe files; the last three are compared with the result.
struct HostCase {
    const char* name;
    const char* scenario;  // "" for the stand-in's defaults
    bool manager_on_path;
    const char* cpuinfo;
    const char* modules;
    const char* kernel;  // /proc/sys/kernel/osrelease
    int status;
    std::vector<std::string> lines;  // each must be in the output, in this order
    int failures;                    // FAIL lines expected
};

// Writes a fixture tree under root: proc/cpuinfo, proc/modules, the release.
void write_probe_tree(const std::string& root, const HostCase& c) {
    // mkdir() makes one level at a time, so each parent has to come before its child.
    mkdir((root + "/proc").c_str(), 0755);
    mkdir((root + "/proc/sys").c_str(), 0755);
    mkdir((root + "/proc/sys/kernel").c_str(), 0755);
    // The unnamed stream is closed at the end of its statement, so each file is complete on disk
    // before the child is started.
    std::ofstream(root + "/proc/cpuinfo") << c.cpuinfo;
    std::ofstream(root + "/proc/modules") << c.modules;
    std::ofstream(root + "/proc/sys/kernel/osrelease") << c.kernel << "\n";
}

// Starts keldrun --check-host with its output going to out_file.
pid_t start_check_host(const E2E_SLOT& e, const HostCase& c, const std::string& probes,
                       const std::string& out_file) {
    CHILD_PROGRAM p{
        {KELDRUN_BINARY_DIR "/keldrun", "--check-host"}, e.slot, e.stand_in_env(), out_file, ""};
    if (!c.manager_on_path) p.env.push_back({"PATH", "/usr/bin:/bin"});
    // Makes the child read the fixture tree; otherwise the findings would depend on the computer
    // the tests run on.
    p.env.push_back({"KELDRUN_TEST_PROBE_ROOT", probes});
    return start_child(p);
}

int run_check_host(const E2E_SLOT& e, const HostCase& c, const std::string& probes,
                   std::string& out) {
    // Kept outside the slot directory, whose listing must be the same before and after the check.
    std::string out_file = e.root + "/out.txt";
    int status = E2E_SLOT::wait_for(start_check_host(e, c, probes, out_file), 60);
    // Read only after the child has ended, so the text is complete.
    out = E2E_SLOT::read_path(out_file);
    return status;
}

std::string listing(const std::string& dir) {
    std::string out;
    // -A includes hidden files but not "." and "..". ls sorts the names, so two listings of an
    // unchanged directory are equal as strings. Only names are compared, not contents.
    std::string cmd = "ls -A '" + dir + "'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

TEST(CheckHost, OneLinePerFindingAndTheVerdict) {
    // The status is 1 for one problem as well as for two, and notes leave it at 0. Some cases are
    // pairs around a limit: the same loaded kvm_intel is a failure on kernel 6.12.3 and a note on
    // 6.11.9, and a missing extension pack is a note on 7.2.4 but does not matter from 7.2.6.
    const HostCase cases[] = {
        {"a fine host",
         "",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0-45-generic",
         0,
         {"ok    VBoxManage: " KELDRUN_BINARY_DIR "/standins/vbox/bin/VBoxManage\n",
          ": supported\n", "ok    host info: VirtualBox answers", "ok    remote desktop: available",
          "ok    processor: Intel VT-x (vmx)\n", "ok    KVM: not loaded\n",
          "A job can run on this computer.\n"},
         0},
        {"no VBoxManage",
         "",
         false,
         CPU_SVM,
         NO_KVM,
         "6.8.0",
         1,
         {"FAIL  VBoxManage: not found on the PATH", "ok    processor: AMD-V (svm)\n",
          "A job cannot run on this computer (1 problem).\n"},
         1},
        {"vboxdrv not loaded",
         "hostinfo vboxdrv-warning\n",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0",
         1,
         {"ok    VirtualBox", "FAIL  vboxdrv: the VirtualBox kernel module is not loaded",
          "A job cannot run on this computer (1 problem).\n"},
         1},
        // Every call prints the warning first, the version answer too: the
        // version is still read from the line that is one.
        {"vboxdrv warning before every answer",
         "vboxdrv-not-loaded\n",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0",
         1,
         {"ok    VirtualBox 7.2.22r175245: supported",
          "FAIL  vboxdrv: the VirtualBox kernel module is not loaded",
          "A job cannot run on this computer (1 problem).\n"},
         1},
        {"no extension pack before 7.2.6: a note, not a failure",
         "version 7.2.4r170995\nextpack absent\n",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0",
         0,
         {"note  remote desktop: not available (no extension pack)",
          "A job can run on this computer.\n"},
         0},
        {"no extension pack needed from 7.2.6",
         "extpack absent\n",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0",
         0,
         {"ok    remote desktop: available (built into this VirtualBox)",
          "A job can run on this computer.\n"},
         0},
        {"a version keldrun refuses",
         "version 4.3.0r91118\n",
         true,
         CPU_VMX,
         NO_KVM,
         "6.8.0",
         1,
         {"FAIL  VirtualBox 4.3.0r91118: keldrun does not run jobs on this version",
          "A job cannot run on this computer (1 problem).\n"},
         1},
        {"no VT-x, and KVM holding it on 6.12",
         "",
         true,
         CPU_NONE,
         KVM_INTEL,
         "6.12.3-arch1",
         1,
         {"FAIL  processor: no VT-x/AMD-V flag (vmx/svm) in /proc/cpuinfo; VirtualBox 6.1 and "
          "later cannot run any VM without VT-x or AMD-V",
          "FAIL  KVM: kvm_intel is loaded and holds VT-x/AMD-V from load time",
          "'sudo modprobe -r kvm_intel'", "A job cannot run on this computer (2 problems).\n"},
         2},
        {"KVM loaded before 6.12 only warns",
         "",
         true,
         CPU_VMX,
         KVM_INTEL,
         "6.11.9",
         0,
         {"note  KVM: kvm_intel is loaded", "A job can run on this computer.\n"},
         0},
    };
    for (const HostCase& c : cases) {
        E2E_SLOT e;
        if (*c.scenario) e.set_scenario(c.scenario);
        std::string probes = e.root + "/probes";
        mkdir(probes.c_str(), 0755);
        write_probe_tree(probes, c);
        // Taken after the scenario and the probe files are written, so a difference later on can
        // come only from the check.
        std::string before = listing(e.slot);
        std::string out;
        EXPECT_EQ(run_check_host(e, c, probes, out), c.status) << c.name << "\n" << out;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The search starts behind the previous hit, so the lines must come in the given
            // order; other lines may stand between them.
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": '" << line << "' missing in\n"
                                                << out;
            // After a miss the position stays where it was, so the remaining lines are still
            // looked for and one missing line does not fail them all.
            if (found != std::string::npos) at = found + line.size();
        }
        // The list above proves only that the expected lines are there; the count also catches a
        // FAIL line nobody listed.
        EXPECT_EQ(E2E_SLOT::count(out, "FAIL  "), c.failures) << c.name << "\n" << out;
        // Only the check's own lines: the detection's log lines stay out.
        EXPECT_EQ(out.find("): WARNING"), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(listing(e.slot), before) << c.name << ": the check wrote where it ran";
        std::string calls = e.calls();
        // The recorded calls show that the check only asked questions: no VM was created or
        // registered on the way.
        EXPECT_EQ(calls.find("createvm"), std::string::npos) << c.name;
        EXPECT_EQ(calls.find("registervm"), std::string::npos) << c.name;
    }
}

// A VirtualBox that does not answer: the check says at once which call it
// waits for and for how long, and, when the bound ends the wait, that this
// is what ended it (a short bound through the tests' knob).
TEST(CheckHost, SaysWhatItWaitsForAndWhenTheWaitTimedOut) {
    struct SlowCase {
        const char* name;
        const char* scenario;
        const char* waiting;             // the line said while the call runs
        std::vector<std::string> after;  // lines in this order once it has ended
    };
    const SlowCase cases[] = {
        {"the version",
         "hang --version 60\n",
         "wait  VBoxManage --version: no answer yet; waiting up to 3 s for it\n",
         {"FAIL  VirtualBox version: 'VBoxManage --version' gave no answer within 3 s and was "
          "ended; VirtualBox's service may be hung",
          "ok    processor: Intel VT-x (vmx)\n",
          "A job cannot run on this computer (1 problem).\n"}},
        {"the host info",
         "hang list:hostinfo 60\n",
         "wait  VBoxManage list hostinfo: no answer yet; waiting up to 3 s for it\n",
         {"FAIL  host info: 'VBoxManage list hostinfo' gave no answer within 3 s and was ended",
          "note  remote desktop: not asked, as VirtualBox does not answer\n",
          "A job cannot run on this computer (1 problem).\n"}},
    };
    // The part both cases share, a computer with nothing else wrong. What goes wrong comes from
    // each case's own scenario, so exactly one problem is reported.
    const HostCase host = {"", "", true, CPU_VMX, NO_KVM, "6.8.0", 1, {}, 1};
    // The expected texts above say "3 s", so this value and those lines have to change together.
    setenv("KELDRUN_TEST_VBOXMANAGE_TIMEOUT", "3", 1);
    for (const SlowCase& c : cases) {
        E2E_SLOT e;
        e.set_scenario(c.scenario);
        std::string probes = e.root + "/probes";
        mkdir(probes.c_str(), 0755);
        write_probe_tree(probes, host);
        std::string out_file = e.root + "/out.txt";
        // Started without waiting for it, since the point is what the output says while the call
        // is still running.
        pid_t pid = start_check_host(e, host, probes, out_file);
        // Said while the call still runs, before the bound ends it.
        std::string seen;
        EXPECT_TRUE(E2E_SLOT::wait_until(
            [&] {
                // The file is read anew at each try, and the last text is kept for the message if
                // the line never comes.
                seen = E2E_SLOT::read_path(out_file);
                return seen.find(c.waiting) != std::string::npos;
            },
            10))
            << c.name << "\n"
            << seen;
        // Together with the line just found, this shows that the announcement went out on its own
        // and not in one go with the result.
        EXPECT_EQ(seen.find("gave no answer"), std::string::npos) << c.name << "\n" << seen;
        EXPECT_EQ(E2E_SLOT::wait_for(pid, 30), 1) << c.name;
        std::string out = E2E_SLOT::read_path(out_file);
        // The order is checked from the announcement on. If that is missing, this is npos and each
        // of the following searches fails too.
        size_t at = out.find(c.waiting);
        for (const std::string& line : c.after) {
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": '" << line << "' missing in\n"
                                                << out;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_EQ(out.find("Communication with VM Hypervisor failed"), std::string::npos)
            << c.name << "\n"
            << out;
    }
    // The setting belongs to the whole test process, so it is taken back for the tests that run
    // after this one.
    unsetenv("KELDRUN_TEST_VBOXMANAGE_TIMEOUT");
}

}  // namespace
