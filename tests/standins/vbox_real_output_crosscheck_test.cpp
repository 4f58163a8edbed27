// The stand-in against real VirtualBox: each row names a captured real
// output, sets up the same situation in the stand-in with the same release,
// runs the same command, and runs keldrun's readers on both texts. What the
// readers get from the two (state, result code, ports, version, failure kind,
// snapshots, counters) must be the same: a stand-in that prints something
// keldrun reads differently from real VirtualBox would let its tests pass
// where a volunteer's host fails.
#include <cctype>
#include <cstring>
#include <functional>

#include "tests/standins/vbox_stub.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_log_facts.h"
#include "vm/vm_output_parsing.h"

using namespace vboxstub_test;

namespace {

// The text of a captured output, without its header.
std::string captured(const std::string& name) {
    std::string text = slurp(std::string(KELDRUN_FIXTURES_DIR "/vbox-outputs/") + name);
    size_t body = text.find("----\n");
    return body == std::string::npos ? "" : text.substr(body + 5);
}

// The facts a row compares.
enum FACT : unsigned {
    RESULT_CODE = 1 << 0,  // exit status and the result keldrun makes of the run
    VERSION = 1 << 1,
    STATE = 1 << 2,  // VMState and the run-state flags keldrun derives from it
    PORTS = 1 << 3,  // our forwarding rule's host port, the remote desktop port
    HOST_READY = 1 << 4,
    REMOTE_DESKTOP = 1 << 5,
    START_FAILURE = 1 << 6,  // which of keldrun's failure kinds the texts show
    COUNTERS = 1 << 7,
    SNAPSHOTS = 1 << 8,      // which snapshots keldrun would delete, in order, and the tree's lines
    ERROR_TEXT = 1 << 9,     // the error lines keldrun logs (a Linux host's)
    POWER_UP_LOG = 1 << 10,  // what VBox.log says of a failed power-up
    REGISTERED = 1 << 11,    // what keldrun's registration query makes of showvminfo
};

// What the stand-in's VM is, before the row's command runs.
enum SITUATION { NO_VM, POWERED_OFF, RUNNING, THREE_SNAPSHOTS, ONE_SNAPSHOT };

struct ROW {
    const char* file;
    const char* scenario;  // the release (and host) the capture came from
    SITUATION situation;
    const char* vm;
    std::vector<std::string> args;  // the captured command, as keldrun runs it
    // The exit status real VBoxManage gives, where the capture does not show
    // it: from the handler's source (RTEXITCODE_FAILURE is 1).
    int real_exit;
    unsigned facts;
    // One fact as the real text shows it, so that a reader that reads
    // nothing from either text cannot pass.
    const char* real_shows;
};

// Rows: the captures from the releases the stand-in has personalities for
// (6.1 to 7.2), of commands keldrun runs and the stand-in can reproduce.
// Left out: releases before 6.1 (no personality), Windows-only failures
// (NEM, Hyper-V), GUI dialogs, logs of events the stand-in does not model,
// texts cut before the facts (the 6.1 "-v" capture has no version line, the
// 6.1 VNC-only extension pack is no pack the stand-in offers), texts that
// describe a behaviour in "#" lines rather than show it (the C locale), and
// the 7.2.6 extension pack list, which keldrun does not read (from 7.2.6 on
// the remote desktop is part of VirtualBox). No capture in range shows a
// forwarding rule or remote desktop line, nor "snapshot list" of a VM
// without snapshots: their layout is held to VBoxManageInfo.cpp and
// VBoxManageSnapshot.cpp by the stand-in's own tests.
const ROW kRows[] = {
    {"version-7.2.22-and-7.2.4-inline.txt",
     "version 7.2.22r175245\n",
     NO_VM,
     "",
     {"--version"},
     0,
     RESULT_CODE | VERSION,
     "version=7.2.22r175245"},
    {"version-logname-warning-7.0.16.txt",
     "version 7.0.16r162802\nlogname-warning\n",
     NO_VM,
     "",
     {"--version"},
     0,
     RESULT_CODE | VERSION,
     "version=7.0.16r162802"},
    {"list-hostinfo-6.1-macos-2021.txt",
     "version 6.1.50r161033\n",
     NO_VM,
     "",
     {"list", "hostinfo"},
     0,
     RESULT_CODE | HOST_READY,
     "host-ready=1"},
    {"list-hostinfo-7.2.20-windows11-a.txt",
     "version 7.2.20r175154\n",
     NO_VM,
     "",
     {"list", "hostinfo"},
     0,
     RESULT_CODE | HOST_READY,
     "host-ready=1"},
    {"list-extpacks-oracle-7.2.4.txt",
     "version 7.2.4r170995\n",
     NO_VM,
     "",
     {"list", "extpacks"},
     0,
     RESULT_CODE | REMOTE_DESKTOP,
     "remote-desktop=1"},
    {"showvminfo-machinereadable-running-6.x-vagrant11174.txt",
     "version 6.1.50r161033\n",
     RUNNING,
     "gitlab",
     {"showvminfo", "gitlab", "--machinereadable"},
     0,
     RESULT_CODE | STATE | PORTS | REGISTERED,
     "state=running"},
    {"showvminfo-machinereadable-poweroff-6.x-vagrant11698.txt",
     "version 6.1.50r161033\n",
     POWERED_OFF,
     "default",
     {"showvminfo", "default", "--machinereadable"},
     0,
     RESULT_CODE | STATE | PORTS,
     "state=poweroff"},
    // Posted 2025-12: a 7.2 host. handleUnregisterVM fails with 1.
    {"error-object-not-found-unregistervm-7.x.txt",
     "version 7.2.4r170995\n",
     NO_VM,
     "al2023",
     {"unregistervm", "al2023", "--delete"},
     1,
     RESULT_CODE | ERROR_TEXT,
     "result=0x80bb0001"},
    // Posted 2022-09 (6.1) and 2024-04 (7.0): startvm of a VM whose session
    // is held. handleStartVM fails with 1. The second host is Windows, whose
    // error lines differ from Linux's ("VBoxManage.exe", "callee IUnknown").
    {"error-locked-startvm-launchvmprocess-2022.txt",
     "version 6.1.50r161033\n",
     RUNNING,
     "packer-virtualbox-iso-1663686568",
     {"startvm", "packer-virtualbox-iso-1663686568", "--type", "headless"},
     1,
     RESULT_CODE | ERROR_TEXT,
     "result=0x80bb0007 locked=1"},
    {"error-locked-startvm-windows-2024.txt",
     "version 7.0.20r163906\n",
     RUNNING,
     "BashScripts_scriptbox_1711194524335_50351",
     {"startvm", "BashScripts_scriptbox_1711194524335_50351", "--type", "headless"},
     1,
     RESULT_CODE,
     "result=0x80bb0007 locked=1"},
    {"startvm-error-svm-disabled-6.1-minikube.txt",
     "version 6.1.50r161033\nstartvm-error VERR_SVM_DISABLED\n",
     POWERED_OFF,
     "minikube",
     {"startvm", "minikube", "--type", "headless"},
     1,
     RESULT_CODE | START_FAILURE | ERROR_TEXT,
     "start-failure=extensions-disabled"},
    {"startvm-error-vmx-no-vmx-gui-2020.txt",
     "version 6.1.50r161033\nstartvm-error VERR_VMX_NO_VMX\n",
     POWERED_OFF,
     "zonama",
     {"startvm", "zonama", "--type", "gui"},
     1,
     RESULT_CODE | START_FAILURE | ERROR_TEXT,
     "start-failure=extensions-not-supported"},
    // Posted 2024-12: a 7.1 host.
    {"startvm-error-vmx-no-vmx-7.x-minikube.txt",
     "version 7.1.10r169112\nstartvm-error VERR_VMX_NO_VMX\n",
     POWERED_OFF,
     "minikube",
     {"startvm", "minikube", "--type", "headless"},
     1,
     RESULT_CODE | START_FAILURE | ERROR_TEXT,
     "start-failure=extensions-not-supported"},
    // Posted 2024-09: a 7.0 host.
    {"startvm-error-no-low-memory-7.x-libxml-warning.txt",
     "version 7.0.20r163906\nstartvm-error VERR_NO_LOW_MEMORY\n",
     POWERED_OFF,
     "goad",
     {"startvm", "goad", "--type", "headless"},
     1,
     RESULT_CODE | START_FAILURE | ERROR_TEXT,
     "result=0x80004005"},
    // The VM's own log of a failed power-up: what keldrun reads after it.
    {"vboxlog-powerup-failed-vmx-no-vmx-6.1.10_Ubuntu.txt",
     "version 6.1.10_Ubuntur138449\nstartvm-error VERR_VMX_NO_VMX\n",
     POWERED_OFF,
     "macOS",
     {"startvm", "macOS", "--type", "headless"},
     1,
     START_FAILURE | POWER_UP_LOG,
     "start-failure=extensions-not-supported"},
    {"modifyvm-audio-deprecated-warning-7.0.6.txt",
     "version 7.0.20r163906\n",
     POWERED_OFF,
     "audio",
     {"modifyvm", "audio", "--audio", "none"},
     0,
     RESULT_CODE,
     "result=0x0"},
    // The capture's VM had no network traffic: the stand-in's guest receives
    // nothing either, and still sends, so a pattern matching more than it
    // names would show.
    {"debugvm-statistics-counter-line-7.2.22.txt",
     "version 7.2.22r175245\nguest rx-rate 0\n",
     RUNNING,
     "counter",
     {"debugvm", "counter", "statistics", "--pattern=/Public/NetAdapter/0/BytesReceived"},
     0,
     RESULT_CODE | COUNTERS,
     "counters=1 sum=0"},
    // showvminfo prints the snapshot tree with the code "snapshot list"
    // prints it with (showSnapshots, VBoxManageInfo.cpp, called from
    // VBoxManageSnapshot.cpp): the stand-in's "snapshot list" is compared
    // with that section.
    {"showvminfo-human-poweroff-nested-snapshots-6.1-linux-forum.txt",
     "version 6.1.50r161033\n",
     THREE_SNAPSHOTS,
     "Budgie 20.04",
     {"snapshot", "Budgie 20.04", "list"},
     0,
     RESULT_CODE | SNAPSHOTS,
     "stale=Snapshot 2,Snapshot 1, all=Snapshot 3,Snapshot 2,Snapshot 1,"},
    {"showvminfo-human-7.2.20-windows-snapshots.txt",
     "version 7.2.20r175154\n",
     ONE_SNAPSHOT,
     "Linux Mint",
     {"snapshot", "Linux Mint", "list"},
     0,
     RESULT_CODE | SNAPSHOTS,
     "stale= all=Snapshot 1,"},
};

// The descriptions of the captured 6.1 tree, given to the stand-in's.
const char* const kSnapshotDescriptions[] = {
    "Fresh install + patched + vboxguest-additions installed",
    "vboxguest-additions installed + screen set to 1440x900",
    "rtl88xxau module compiled + installed via dmks. Working OK.",
};

// The "Snapshots:" section of a human-readable showvminfo, as "snapshot
// list" prints it: up to the blank line or the next "* " heading (7.x).
std::string snapshot_section(const std::string& text) {
    size_t head = text.find("Snapshots:\n");
    if (head == std::string::npos) return "";
    std::stringstream in(text.substr(head + 11));
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.empty() && out.empty()) continue;
        if (line.empty() || line.rfind("* ", 0) == 0) break;
        out += line + "\n";
    }
    return out;
}

// The name a snapshot list gives the snapshot of this UUID.
std::string snapshot_name(const std::string& list, const std::string& uuid) {
    size_t at = list.find("(UUID: " + uuid + ")");
    size_t name = list.rfind("Name: ", at);
    if (at == std::string::npos || name == std::string::npos) return "?" + uuid;
    return list.substr(name + 6, at - 1 - name - 6);
}

// The list with each UUID replaced by its place in the list: the tree's
// lines as the reader walks them, whatever UUIDs the two VirtualBoxes made.
std::string snapshot_tree(const std::string& list) {
    std::string out = list;
    int n = 0;
    for (size_t at = 0; (at = out.find("(UUID: ", at)) != std::string::npos;) {
        at += 7;
        size_t end = out.find(')', at);
        if (end == std::string::npos) break;
        out.replace(at, end - at, "#" + std::to_string(++n));
    }
    return out;
}

// The "VBoxManage: error: " lines: the message and its Details line. Context
// lines are left out: they name VirtualBox's own source lines, which the
// stand-in does not have and nothing reads. "**" is a poster's bold mark.
std::string error_lines(const std::string& text) {
    static const std::string mark = "VBoxManage: error: ";
    std::stringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        line = strip_line_ends(line.substr(at + mark.size()));
        for (size_t bold; (bold = line.find("**")) != std::string::npos;) line.erase(bold, 2);
        if (line.rfind("Context: ", 0) != 0) out += "  " + line + "\n";
    }
    return out;
}

// The console's error text and the "Power up failed" line of a VM log,
// without time stamps. Other components' errors (the GUI's display, after
// the failure) are left out: keldrun starts its VMs headless.
std::string power_up_lines(const std::string& log) {
    std::stringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        std::string text;
        if (line.find("aComponent={ConsoleWrap}") != std::string::npos &&
            text_after(line, "aText={", '}', text))
            out += "  console: " + text + "\n";
        if (text_after(line, "Power up failed ", '\n', text))
            out += "  power up failed " + text + "\n";
    }
    return out;
}

std::string snapshot_names(const std::string& list, bool delete_active) {
    std::string names;
    for (const std::string& uuid : stale_snapshot_uuids(list, delete_active))
        names += snapshot_name(list, uuid) + ",";
    return names;
}

// Runs a VIRTUAL_MACHINE operation with every VBoxManage call answered by
// `text` and `exit_status`, as keldrun would have met them.
void answering(const std::string& text, int exit_status, const std::function<void()>& operation) {
    set_vbm_trace_files(false);
    set_vbm_executor([&](const std::vector<std::string>&, std::string& output) {
        output = text;
        return exit_status == 0 ? VBM_RAN : exit_status == 2 ? VBM_EXIT_SYNTAX : VBM_EXIT_FAILURE;
    });
    operation();
    set_vbm_executor(nullptr);
}

// The version text of the row's release: its scenario's first line.
std::string release_of(const ROW& row) {
    std::string first = row.scenario;
    first = first.substr(0, first.find('\n'));
    return first.rfind("version ", 0) == 0 ? first.substr(8) : "";
}

// The failure kind keldrun's log tests find in log, read line by line as
// the watcher reads it.
const char* start_failure_kind(const std::string& log) {
    VM_LOG_FACTS f;
    for (size_t begin = 0; begin < log.size();) {
        size_t end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        f.note_line(log.substr(begin, end - begin));
        begin = end + 1;
    }
    if (f.shows(LOG_VM_EXTENSIONS_DISABLED)) return "extensions-disabled";
    if (f.shows(LOG_VM_EXTENSIONS_NOT_SUPPORTED)) return "extensions-not-supported";
    if (f.shows(LOG_VM_EXTENSIONS_IN_USE)) return "extensions-in-use";
    if (f.shows(LOG_HOST_OUT_OF_MEMORY)) return "host-out-of-memory";
    return "none";
}

std::string hex(int code) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return buf;
}

// The facts keldrun's readers get from one output: text is what VBoxManage
// printed, log the VM's log where the row reads it.
std::string facts_of(const ROW& row, const std::string& text, int exit_status,
                     const std::string& log) {
    std::stringstream f;
    if (row.facts & RESULT_CODE) {
        int code = vbm_result_of_run(exit_status == 0   ? VBM_RAN
                                     : exit_status == 2 ? VBM_EXIT_SYNTAX
                                                        : VBM_EXIT_FAILURE,
                                     text);
        f << "exit=" << exit_status << " result=" << hex(code)
          << " locked=" << is_session_lock_error(code) << "\n";
    }
    if (row.facts & VERSION) f << "version=" << version_from_output(text) << "\n";
    if (row.facts & STATE) {
        std::string state;
        bool found = parse_vm_state(text, state);
        VM_STATE_FLAGS fl = flags_for_vm_state(state);
        f << "state=" << (found ? state : "(none)") << " online=" << fl.online
          << " suspended=" << fl.suspended << " saving=" << fl.saving
          << " restoring=" << fl.restoring << " crashed=" << fl.crashed
          << " has-process=" << vm_state_has_process(state)
          << " in-passage=" << vm_state_in_passage(state) << "\n";
    }
    if (row.facts & PORTS)
        f << "forwarded-port=" << parse_forwarded_host_port(text)
          << " vrde-port=" << parse_vrde_port(text) << "\n";
    VIRTUAL_MACHINE vm;
    if (row.facts & HOST_READY) {
        std::string message;
        bool ready = false;
        answering(text, exit_status, [&] { ready = vm.check_hypervisor_ready(message); });
        f << "host-ready=" << ready << " message=" << message << "\n";
    }
    if (row.facts & REMOTE_DESKTOP) {
        vm.virtualbox_version = release_of(row);
        bool pack = false;
        answering(text, exit_status, [&] { pack = vm.has_remote_desktop_extpack(); });
        f << "remote-desktop=" << pack << "\n";
    }
    if (row.facts & REGISTERED) {
        vm.vm_base_name = row.vm;
        int rc = -1;
        answering(text, exit_status, [&] { rc = vm.is_vm_registered(); });
        f << "registered=" << rc << "\n";
    }
    if (row.facts & START_FAILURE) f << "start-failure=" << start_failure_kind(log) << "\n";
    if (row.facts & COUNTERS) {
        size_t counters = 0;
        for (size_t at = 0; (at = text.find("<Counter ", at)) != std::string::npos; ++at)
            ++counters;
        f << "counters=" << counters << " sum=" << sum_statistics_counters(text) << "\n";
    }
    if (row.facts & SNAPSHOTS)
        f << "stale=" << snapshot_names(text, false) << " all=" << snapshot_names(text, true)
          << "\n"
          << snapshot_tree(text);
    if (row.facts & ERROR_TEXT) f << "errors:\n" << error_lines(text);
    if (row.facts & POWER_UP_LOG) f << "log:\n" << power_up_lines(log);
    return f.str();
}

class RealOutputCrossCheck : public VboxStubTest, public ::testing::WithParamInterface<ROW> {
  protected:
    void take_snapshot(const std::string& vm, int n, const char* description) {
        ASSERT_EQ(0, vbm({"-q", "snapshot", vm, "take", "Snapshot " + std::to_string(n),
                          "--description", description})
                         .exit_code);
    }

    void set_up(const ROW& row) {
        if (row.situation == NO_VM) return;
        make_vm(row.vm, false);
        if (row.situation == THREE_SNAPSHOTS)
            for (int n = 1; n <= 3; ++n) take_snapshot(row.vm, n, kSnapshotDescriptions[n - 1]);
        if (row.situation == ONE_SNAPSHOT) take_snapshot(row.vm, 1, "");
        if (row.situation != RUNNING) return;
        ASSERT_EQ(0, vbm({"-q", "startvm", row.vm, "--type", "headless"}).exit_code);
        ASSERT_TRUE(wait_state(row.vm, "running"));
    }
};

TEST_P(RealOutputCrossCheck, KeldrunReadsTheSameFactsFromTheStandInAsFromRealVirtualBox) {
    const ROW& row = GetParam();
    std::string real = captured(row.file);
    ASSERT_FALSE(real.empty()) << row.file;
    scenario(row.scenario);
    set_up(row);
    if (HasFatalFailure()) return;
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RESULT stand_in = vbm(args);
    std::string vm_log = slurp(slot + "/" + row.vm + "/Logs/VBox.log");

    std::string real_text = row.facts & SNAPSHOTS ? snapshot_section(real) : real;
    std::string real_facts = facts_of(row, real_text, row.real_exit, real);
    std::string stand_in_facts = facts_of(row, stand_in.out, stand_in.exit_code, vm_log);
    EXPECT_NE(real_facts.find(row.real_shows), std::string::npos) << row.file << " read as:\n"
                                                                  << real_facts;
    EXPECT_EQ(real_facts, stand_in_facts) << row.file << "\nthe stand-in printed:\n"
                                          << stand_in.out;
}

std::string row_name(const ::testing::TestParamInfo<ROW>& info) {
    std::string name;
    for (const char* p = info.param.file; *p && strcmp(p, ".txt") != 0; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

void PrintTo(const ROW& row, std::ostream* os) {
    *os << row.file;
}

INSTANTIATE_TEST_SUITE_P(Captures, RealOutputCrossCheck, ::testing::ValuesIn(kRows), row_name);

}  // namespace
