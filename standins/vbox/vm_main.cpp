// Entry and main loop of the stand-in VM process (see vm_process.h).
// Arguments (given by VBoxManage startvm): --home H --uuid U --settings FILE
// --guest-time T [--restoring] [--scenario FILE].
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "com_error.h"
#include "util.h"
#include "vm_process.h"

using namespace vboxstub;

// A handler can interrupt the program almost anywhere, so it only sets this flag; step tests it
// once per round and does the power-off, with its logging and file writes, in the normal flow.
static volatile sig_atomic_t g_terminate = 0;

static void on_terminate(int) {
    g_terminate = 1;
}

namespace vboxstub {

double VM_PROCESS::elapsed() const {
    return mono_seconds() - started;
}

// VirtualBox writes each release-log call with one write to the file it
// opened once, unbuffered (ConsoleImpl.cpp creates the log without
// RTLOGFLAGS_BUFFERED; log.cpp, 6.1 to 7.1). VBOX_RELEASE_LOG_FLAGS=buffered
// makes it write whole buffers instead, and a crash loses the last one.
void VM_PROCESS::log(const std::string& text) {
    if (!log_open) return;
    std::string line = log_stamp(elapsed()) + " " + text + "\n";
    if (sc.log_buffer_bytes > 0) {
        // The pending text goes out whole once it reaches the limit. With a limit of 100 and two
        // lines of 60 bytes, the first waits and the second takes the total to 120, so both are
        // written together.
        log_pending += line;
        if (log_pending.size() >= sc.log_buffer_bytes) flush_log();
        return;
    }
    if (log_fd >= 0) (void)!write(log_fd, line.data(), line.size());
}

void VM_PROCESS::flush_log() {
    if (log_fd >= 0 && !log_pending.empty()) {
        (void)!write(log_fd, log_pending.data(), log_pending.size());
    }
    log_pending.clear();
}

// VM.cpp logs every VMM state change; releases before 5.0 end it with a period.
void VM_PROCESS::vmm(const char* next) {
    if (vmm_state == next) return;
    log("Changing the VM state from '" + vmm_state + "' to '" + next + "'" +
        (version_at_least(sc, 5, 0, 0) ? "" : "."));
    vmm_state = next;
}

void VM_PROCESS::guest_log(const std::string& text) {
    const unsigned cap = 32768;
    if (guest_log_entries >= cap) return;
    log("VMMDev: Guest Log: " + text);
    // The group's number is the stand-in's own: VBox/log.h is not at hand.
    if (++guest_log_entries == cap)
        log(std::to_string(cap) + " messages from group dev_vmm_backdoor (#87), muting it.");
}

void VM_PROCESS::publish(bool final) {
    RUN_STATE rs;
    rs.pid = getpid();
    rs.state = state;
    rs.ack = ack;
    rs.guest_time = guest_time;
    rs.final = final;
    rs.error = error;
    rs.vmm = vmm_state;
    rs.canceled = canceled;
    std::string text = format_run_state(rs);
    if (text == published) return;
    if (write_file_atomic(run_dir + "/state", text) == 0) published = text;
}

void VM_PROCESS::set_state(const std::string& next, const char* console_name) {
    if (next == state) return;
    state = next;
    if (console_name) log(std::string("Console: Machine state changed to '") + console_name + "'");
    publish();
}

}  // namespace vboxstub

static void rotate_logs(const std::string& log) {
    // Oldest first: .2 moves to .3, .1 to .2 and the plain log to .1, so each name is free before
    // the next file takes it, and only the old .3 is lost. A missing file just makes its rename
    // fail, which is normal for the first few starts.
    for (int i = 2; i >= 0; --i) {
        std::string from = i ? log + "." + std::to_string(i) : log;
        rename(from.c_str(), (log + "." + std::to_string(i + 1)).c_str());
    }
}

static void open_log(VM_PROCESS& vm) {
    make_dirs(dir_name(vm.log_path));
    rotate_logs(vm.log_path);
    vm.log_fd = open(vm.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    vm.log_open = true;
    struct utsname un;
    uname(&un);
    std::string number = version_number(vm.sc.version);
    std::string rev = version_revision(vm.sc.version);
    vm.log("VirtualBox VM " + number + " r" + rev +
           " linux.amd64 (Jan  1 2026 00:00:00) release log");
    vm.log("Log opened " + iso_time(wall_seconds()));
    vm.log("Build Type: release");
    vm.log(std::string("OS Product: Linux\n") + log_stamp(vm.elapsed()) +
           " OS Release: " + un.release);
    vm.log("Executable: " + vm.self_exe);
    if (!vm.sc.no_pid_line) vm.log("Process ID: " + std::to_string(getpid()));
    vm.log("Package type: LINUX_64BITS_GENERIC");
    vm.log("Installed Extension Packs:");
    vm.log(vm.sc.extpack ? "  Oracle VM VirtualBox Extension Pack (Version: " + number + " r" +
                               rev + "; VRDE Module: VBoxVRDP)"
                         : "  None installed!");
    vm.log("Guest OS type: '" + vm.m.ostype + "'");
    vm.log("NumCPUs <integer> = " + vm.m.setting("cpus", "1"));
    vm.log("RamSize <integer> = " + vm.m.setting("memory", "128") + " MB");
    for (const std::string& rule : vm.m.nat_rules) vm.log("NAT: port-forward rule '" + rule + "'");
    // A VM started from a saved state is "Restoring" from the start
    // (ConsoleImpl.cpp i_powerUp).
    vm.log(std::string("Console: Machine state changed to '") +
           (vm.restoring ? "Restoring" : "Starting") + "'");
    // VirtualBox's own header is tens of KB, more than any buffer: it reaches
    // the file; a buffered log holds back what follows.
    vm.flush_log();
    vm.vmm("CREATED");
}

// The lines a 6.1 host logged (vboxlog-powerup-failed-vmx-no-vmx-6.1.10_Ubuntu.txt).
static void power_up_failure(VM_PROCESS& vm) {
    open_log(vm);
    vm.log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aComponent={ConsoleWrap} aText={" +
           power_up_error_text(vm.error) + "}");
    vm.log("Console: Machine state changed to 'PoweredOff'");
    vm.log("Power up failed (vrc=" + vm.error + ", rc=NS_ERROR_FAILURE (0X80004005))");
    vm.state = "poweroff";
    vm.publish(true);
}

// Powering off from any state (Console::i_powerDown, VM.cpp): the VM process
// says each step and ends. VMR3Destroy dumps the statistics (vmR3Destroy),
// and the console names the end only once the VM is TERMINATED
// (ConsoleImpl.cpp i_vmstateChangeCallback).
static void destroy(VM_PROCESS& vm, const char* console_end) {
    vm.vmm("DESTROYING");
    write_statistics(vm);
    vm.vmm("TERMINATED");
    vm.log(std::string("Console: Machine state changed to '") + console_end + "'");
    vm.flush_log();
}

static void power_off(VM_PROCESS& vm) {
    vm.set_state("stopping", "Stopping");
    stop_burners(vm);
    if (vm.vmm_state == "RUNNING_LS") {
        // A live save cancelled by the power-off ends through the _LS states.
        vm.vmm("POWERING_OFF_LS");
        vm.vmm("OFF_LS");
    } else {
        if (vm.vmm_state == "SAVING") vm.vmm("SUSPENDED");  // the cancelled save gives up
        vm.vmm("POWERING_OFF");
    }
    vm.vmm("OFF");
    destroy(vm, "PoweredOff");
    vm.state = "poweroff";
    vm.publish(true);
}

// A savestate ends like a power-off, with the state kept (VM.cpp's vmR3Save,
// then the power-down).
static void end_saving(VM_PROCESS& vm) {
    stop_burners(vm);
    vm.vmm("SUSPENDED");
    vm.vmm("POWERING_OFF");
    vm.vmm("OFF");
    destroy(vm, "Saved");
    vm.state = "saved";
    vm.saved = true;
    vm.publish(true);
}

// Maps the published names to the console's spelling, which is more than a change of case:
// "deletingsnapshotlive" becomes "DeletingSnapshotOnline". A name not listed here yields
// "Running", so a new busy state needs its own line.
static const char* console_name(const std::string& state) {
    if (state == "livesnapshotting") return "LiveSnapshotting";
    if (state == "onlinesnapshotting") return "OnlineSnapshotting";
    if (state == "saving") return "Saving";
    if (state == "deletingsnapshotlive") return "DeletingSnapshotOnline";
    if (state == "deletingsnapshotlivepaused") return "DeletingSnapshotPaused";
    return state == "paused" ? "Paused" : "Running";
}

// Only a running VM is suspended: VM.cpp allows no SUSPENDED -> SUSPENDING.
static void suspend_if_running(VM_PROCESS& vm) {
    if (vm.vmm_state != "RUNNING") return;
    vm.vmm("SUSPENDING");
    vm.vmm("SUSPENDED");
}

static void begin_busy(VM_PROCESS& vm, const std::string& busy, double seconds, long seq,
                       std::vector<std::string> vmm_after) {
    // The present state is saved before set_state replaces it, and advance_state goes back to it
    // once busy_until has passed. The request's number is kept in busy_seq and not yet
    // acknowledged, so ack moves only when the work is over.
    vm.after_busy = vm.state;
    vm.busy_until = vm.elapsed() + seconds;
    vm.busy_seq = seq;
    vm.busy_vmm_after = std::move(vmm_after);
    vm.set_state(busy, console_name(busy));
}

// A snapshot without --live pauses a running VM for its length and shows
// "onlinesnapshotting"; only --live keeps it running, "livesnapshotting"
// (SnapshotImpl.cpp and VM.cpp, 6.1 to 7.1).
static void begin_snapshot(VM_PROCESS& vm, double seconds, long seq, bool live) {
    if (live && vm.state == "running") {
        vm.vmm("RUNNING_LS");
        return begin_busy(vm, "livesnapshotting", seconds, seq, {"RUNNING"});
    }
    bool was_running = vm.state == "running";
    suspend_if_running(vm);
    vm.vmm("SAVING");
    std::vector<std::string> after = {"SUSPENDED"};
    if (was_running) after.insert(after.end(), {"RESUMING", "RUNNING"});
    begin_busy(vm, "onlinesnapshotting", seconds, seq, after);
}

// "controlvm savestate" (Console::SaveState): pause, save, power down.
static void begin_savestate(VM_PROCESS& vm, double seconds, long seq) {
    suspend_if_running(vm);
    vm.vmm("SAVING");
    begin_busy(vm, "saving", seconds, seq, {});
    vm.after_busy = "saved";
}

// Handles one request; returns false when the VM must power off.
static bool handle_request(VM_PROCESS& vm, long seq, const std::vector<std::string>& f) {
    const std::string& verb = f[1];
    std::string arg = f.size() > 2 ? f[2] : "";
    bool paused = vm.state == "paused";
    double seconds = atof(arg.c_str());
    if (verb == "poweroff") return vm.ack = seq, false;
    if (verb == "pause" && vm.state == "running") {
        vm.vmm("SUSPENDING");
        vm.vmm("SUSPENDED");
        vm.set_state("paused", "Paused");
    } else if (verb == "resume" && paused) {
        vm.vmm("RESUMING");
        vm.vmm("RUNNING");
        vm.set_state("running", "Running");
    } else if (verb == "cap") {
        // Clamped to 1..100: "150" gives 100, and "0" or text that is no number gives 1.
        // current_duty uses the new cap from the next burn_tick on.
        vm.cap = std::max(1, std::min(100, atoi(arg.c_str())));
    } else if (verb == "acpipowerbutton") {
        vm.shutdown_at = vm.elapsed() + 0.3;
    } else if (verb == "snapshot") {
        return begin_snapshot(vm, seconds, seq, f.size() > 3 && f[3] == "live"), true;
    } else if (verb == "savestate" && (paused || vm.state == "running")) {
        return begin_savestate(vm, seconds, seq), true;
    } else if (verb == "delete") {
        return begin_busy(vm, paused ? "deletingsnapshotlivepaused" : "deletingsnapshotlive",
                          seconds, seq, {}),
               true;
    }
    // Reached by requests that finish at once, and also by an unknown verb or one that does not
    // fit the state, such as "resume" while running. Those change nothing but are still
    // acknowledged.
    vm.ack = seq;
    vm.publish();
    return true;
}

// While a snapshot or a save runs, only a power-off is heard: it cancels the
// operation and powers the VM down (Console::powerDown cancels the progress
// of a save, an online or a live snapshot). Returns false to power off.
static bool poweroff_cancels(VM_PROCESS& vm, const std::vector<std::string>& lines) {
    const std::string& s = vm.state;
    if (s != "onlinesnapshotting" && s != "livesnapshotting" && s != "saving") return true;
    for (const std::string& line : lines) {
        std::vector<std::string> f = split(line, ' ');
        long seq = 0;
        if (f.size() < 2 || !parse_long(f[0], seq) || seq <= vm.ack || f[1] != "poweroff") continue;
        vm.canceled = vm.busy_seq;
        vm.busy_until = 0;
        vm.busy_seq = 0;
        vm.busy_vmm_after.clear();
        vm.ack = seq;
        return false;
    }
    return true;
}

// Reads requests after the last one handled; one at a time, none while busy.
static bool poll_control(VM_PROCESS& vm) {
    if (vm.busy_until > 0 && vm.state != "onlinesnapshotting" && vm.state != "livesnapshotting" &&
        vm.state != "saving")
        return true;
    std::string text;
    if (read_file(vm.run_dir + "/control", text) != 0) return true;
    std::vector<std::string> lines = split(text, '\n');
    lines.pop_back();  // unfinished: a request still being appended
    if (vm.busy_until > 0) return poweroff_cancels(vm, lines);
    for (const std::string& line : lines) {
        std::vector<std::string> f = split(line, ' ');
        long seq = 0;
        if (f.size() < 2 || !parse_long(f[0], seq) || seq <= vm.ack) continue;
        if (!handle_request(vm, seq, f)) return false;
        if (vm.busy_until > 0) return true;
    }
    return true;
}

static void advance_state(VM_PROCESS& vm) {
    double t = vm.elapsed();
    if (!vm.powered_up && t >= vm.sc.log_delay + vm.sc.online_delay) {
        vm.powered_up = true;
        if (vm.restoring) {
            vm.vmm("LOADING");
            vm.busy_vmm_after = {"SUSPENDED", "RESUMING", "RUNNING"};
        } else {
            vm.vmm("POWERING_ON");
            vm.vmm("RUNNING");
            vm.set_state("running", "Running");
            vm.guest_log("BIOS: VirtualBox " + version_number(vm.sc.version));
            vm.guest_log("BIOS: Booting from Hard Disk...");
        }
        vm.busy_until = vm.restoring ? t + vm.sc.restore_seconds : 0;
        vm.after_busy = "running";
    }
    if (vm.busy_until > 0 && t >= vm.busy_until) {
        vm.busy_until = 0;
        if (vm.busy_seq) vm.ack = vm.busy_seq;
        vm.busy_seq = 0;
        for (const std::string& next : vm.busy_vmm_after) vm.vmm(next.c_str());
        vm.busy_vmm_after.clear();
        if (vm.after_busy == "saved") return end_saving(vm);
        vm.set_state(vm.after_busy, console_name(vm.after_busy));
        vm.publish();
    }
}

static bool guest_runs(const std::string& s) {
    // Guest time stands still in the other states, among them "paused" and "onlinesnapshotting",
    // so scripted events and progress wait too.
    return s == "running" || s == "livesnapshotting" || s == "deletingsnapshotlive";
}

// VBoxHeadless.cpp: a signal ends its event loop; a VM still running is then
// saved, any other (paused among them) is left to the console's power-down.
// (VBoxHeadless also saves a live-snapshotting VM; here it is powered off.)
// Returns whether the process goes on.
static bool end_on_signal(VM_PROCESS& vm) {
    if (vm.busy_until > 0 && vm.state == "saving") return true;  // already saving
    vm.log("VBoxHeadless: processEventQueue: VERR_INTERRUPTED, termination requested");
    if (vm.state != "running") return power_off(vm), false;
    vm.busy_until = 0;
    vm.busy_vmm_after.clear();
    begin_savestate(vm, vm.sc.snapshot_seconds, 0);
    return true;
}

static bool step(VM_PROCESS& vm, double dt) {
    if (!is_directory(vm.run_dir)) return false;  // the home went away: nobody to serve
    if (g_terminate) {
        g_terminate = 0;
        if (!end_on_signal(vm)) return false;
    } else if (!poll_control(vm)) {
        return power_off(vm), false;
    }
    if (!vm.log_open && vm.elapsed() >= vm.sc.log_delay) open_log(vm);
    advance_state(vm);
    if (vm.saved) return false;
    check_conditions(vm);
    if (guest_runs(vm.state)) {
        vm.guest_time += dt;
        run_guest_events(vm);
        write_progress(vm);
        check_floppy(vm);
    }
    bool guest_done = vm.sc.guest_runtime > 0 && vm.guest_time >= vm.sc.guest_runtime;
    if (vm.shutdown_at > 0 && vm.elapsed() >= vm.shutdown_at) guest_done = true;
    if (guest_done && vm.state != "gurumeditation") {
        vm.guest_log("Guest is powering off");
        return power_off(vm), false;
    }
    vm.publish();
    return true;
}

static int parse_args(int argc, char** argv, VM_PROCESS& vm, std::string& settings,
                      std::string& scenario) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--restoring") {
            vm.restoring = true;
            continue;
        }
        if (i + 1 >= argc) return -1;
        ++i;
        if (a == "--home")
            vm.paths.home = v;
        else if (a == "--uuid")
            vm.m.uuid = v;
        else if (a == "--settings")
            settings = v;
        else if (a == "--guest-time")
            vm.guest_time = atof(v.c_str());
        else if (a == "--scenario")
            scenario = v;
        else
            return -1;
    }
    return vm.paths.home.empty() || settings.empty() ? -1 : 0;
}

static void find_devices(VM_PROCESS& vm) {
    for (const ATTACHMENT& at : vm.m.attachments)
        if (at.type == "fdd" && !at.location.empty()) vm.floppy_path = at.location;
    // The first folder is the fallback, and one named "shared" replaces it wherever it stands: the
    // list a, shared, b ends with the path of shared.
    for (const SHARED_FOLDER& f : vm.m.shared_folders)
        if (vm.shared_path.empty() || f.name == "shared") vm.shared_path = f.host_path;
    vm.cap = atoi(vm.m.setting("cpuexecutioncap", "100").c_str());
}

int main(int argc, char** argv) {
    VM_PROCESS vm;
    vm.started = mono_seconds();
    std::string settings, scenario, error;
    if (parse_args(argc, argv, vm, settings, scenario) != 0) {
        fprintf(stderr, "usage: kavro-vbox-vm --home H --uuid U --settings F --guest-time T\n");
        return 2;
    }
    if (vm.restoring) vm.state = "restoring";
    if (!scenario.empty()) {
        std::string text;
        if (read_file(scenario, text) == 0) parse_scenario(text, vm.sc, error);
    }
    std::stable_sort(vm.sc.events.begin(), vm.sc.events.end(),
                     [](const GUEST_EVENT& a, const GUEST_EVENT& b) { return a.at < b.at; });
    // A restored guest goes on from its saved time: what it did before is done.
    while (vm.restoring && vm.next_event < vm.sc.events.size() &&
           vm.sc.events[vm.next_event].at <= vm.guest_time)
        ++vm.next_event;
    if (load_machine(settings, vm.m) != 0) return 1;
    vm.run_dir = vm.paths.run_dir(vm.m.uuid);
    vm.log_path = vm.m.folder() + "/Logs/VBox.log";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    vm.self_exe = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    find_devices(vm);
    signal(SIGTERM, on_terminate);
    signal(SIGINT, on_terminate);
    signal(SIGHUP, on_terminate);
    if (!vm.sc.startvm_error.empty()) {
        vm.error = vm.sc.startvm_error;
        power_up_failure(vm);
        return 1;
    }
    vm.publish();
    start_burners(vm);
    start_threads(vm);
    const double tick = 0.05;
    double last = mono_seconds();
    for (;;) {
        double now = mono_seconds();
        bool go_on = step(vm, now - last);
        last = now;
        if (!go_on) break;
        burn_tick(vm, tick);
    }
    stop_threads(vm);
    stop_burners(vm);
    return 0;
}
