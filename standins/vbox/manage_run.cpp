// Run control of the stand-in VBoxManage: startvm launches the detached VM
// process (kavro-vbox-vm); controlvm and debugvm talk to it through its run
// directory. Requests are appended to "control" under the home's lock; the VM
// process acknowledges each by number in its "state" file.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "com_error.h"
#include "manage.h"

namespace vboxstub {

// Starts the VM process and passes it requests through files in its run directory. A start empties
// that directory, spawns the process detached, waits for its first readable state and then for
// that state to leave starting or restoring. Later commands ask for the current state first,
// refuse what does not fit it, and otherwise append a numbered line to the control file and poll
// for its acknowledgement. The home's lock is released during that poll, so commands that still
// need the machine afterwards look it up again by uuid. Statistics involve no request: they are
// worked out from guest time and the scenario's rates.
std::string vm_state(CONTEXT& ctx, MACHINE& m, RUN_STATE* rs) {
    return current_state(ctx.paths, m, rs);
}

// Counts newline characters, so a last line without one is not counted. A control file holding two
// finished requests gives 2, which makes the next request number 3.
static long count_lines(const std::string& text) {
    long n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Returns 0 once the request is acknowledged, -2 when it was cancelled, and -1 when the append
// fails, the process is gone or the timeout passes. The caller must hold the lock on entry and
// holds it again on return, but other calls may have run in between, so MACHINE pointers taken
// earlier must be looked up again. The uuid is a copy and does not depend on such a pointer.
int send_to_vm(CONTEXT& ctx, std::string uuid, const std::string& request, double timeout) {
    std::string dir = ctx.paths.run_dir(uuid);
    std::string control;
    read_file(dir + "/control", control);
    // The number is the request's line position in the file. Reading and appending both happen
    // before the unlock, or two callers could take the same number.
    long seq = count_lines(control) + 1;
    if (append_file(dir + "/control", std::to_string(seq) + " " + request + "\n") != 0) return -1;
    ctx.unlock();
    int rc = -1;
    double deadline = mono_seconds() + timeout;
    while (mono_seconds() < deadline) {
        RUN_STATE rs;
        if (read_run_state(dir, rs) == 0) {
            // Cancellation is tested before the acknowledgement, so a request that is marked as
            // both reports -2 and not success.
            if (rs.canceled == seq) {
                rc = -2;
                break;
            }
            // An acknowledgement of a later number covers this one too: request 3 succeeds when
            // the process has already reached 4.
            if (rs.ack >= seq) {
                rc = 0;
                break;
            }
            // Liveness is tested last, so a process that acknowledged the request and then exited,
            // as after a power-off, still counts as success.
            if (!process_alive(rs.pid)) break;
        }
        sleep_for(0.02);
    }
    ctx.relock();
    return rc;
}

// The VM process must not hold the caller's pipes open: keldrun reads
// VBoxManage's output until end of file.
static void close_other_fds() {
    // The descriptors are collected first and closed after the listing ends, because closing them
    // while reading /proc/self/fd would change the directory under the loop. The listing's own
    // descriptor is left out, since closedir closes it. The entries "." and ".." turn into 0 and
    // fall to the > 2 test.
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != dirfd(d)) fds.push_back(fd);
        }
        closedir(d);
    }
    for (int fd : fds) close(fd);
}

// Starts the VM process detached from us (a new session, reparented away),
// as VirtualBox's service starts VBoxHeadless rather than the caller.
static int spawn_vm_process(const std::vector<std::string>& argv) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setsid();
        // The middle child exits at once, so the waitpid below returns promptly and leaves no
        // zombie. The grandchild is not the leader of the new session and so cannot gain a
        // controlling terminal by opening one.
        if (fork() != 0) _exit(0);
        int null_fd = open("/dev/null", O_RDWR);
        // This must come before close_other_fds, which then also closes null_fd when it lies above
        // 2.
        for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
        close_other_fds();
        // The pointers refer to the strings in argv, which outlive the call to execv. The closing
        // null is how execv finds the end of the list.
        std::vector<char*> args;
        for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the stdio flush, so output buffered in the parent before the fork is not
        // written a second time.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Success here means only that the first fork worked. A failed second fork or execv shows up
    // later, when wait_for_vm_process finds no state file in time.
    return 0;
}

// Waits for the first state the new process writes and leaves it in rs. No pid is known before
// that, so a process that died early is noticed only through the timeout. The caller keeps the
// lock during this wait.
static int wait_for_vm_process(const std::string& dir, RUN_STATE& rs, double timeout) {
    double deadline = mono_seconds() + timeout;
    while (mono_seconds() < deadline) {
        if (read_run_state(dir, rs) == 0) return 0;
        sleep_for(0.01);
    }
    return -1;
}

// startvm waits for the power-up progress (VBoxManageMisc.cpp), which the
// console completes once the VM runs, or is running again after loading its
// saved state. Other calls go on meanwhile.
static int wait_for_power_up(CONTEXT& ctx, const std::string& dir) {
    ctx.unlock();
    int rc = -1;
    double deadline = mono_seconds() + 120;
    RUN_STATE rs;
    // The result stays -1 when 120 seconds pass, the state can no longer be read, or the process
    // ends while still starting or restoring.
    while (mono_seconds() < deadline && read_run_state(dir, rs) == 0) {
        // The state is tested before final and liveness, so a VM that got past startup and has
        // already ended again still counts as started.
        if (rs.state != "starting" && rs.state != "restoring") {
            rc = 0;
            break;
        }
        if (rs.final || !process_alive(rs.pid)) break;
        sleep_for(0.02);
    }
    ctx.relock();
    return rc;
}

int cmd_startvm(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("VM name required");
    std::string v;
    ARG_CURSOR c(a, 1);
    while (c.next()) {
        // The values of --putenv and -E are read to step over them and are not used further.
        if (c.opt != "--type" && c.opt != "--putenv" && c.opt != "-E") return unknown_option(c.opt);
        if (!c.value(v)) return missing_value(c.opt);
        if (c.opt == "--type" && v != "gui" && v != "headless" && v != "sdl" && v != "separate")
            return syntax_error("Invalid session type '" + v + "'");
    }
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    if (is_online_state(vm_state(ctx, *m)))
        return com_error("The machine '" + m->name +
                             "' is already locked by a session (or being locked or unlocked)",
                         VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
    // From 7.2.6 no pack carries a remote desktop server: naming one fails.
    std::string pack = m->setting("vrdeextpack", "default");
    // The refusal needs all of this together: vrde on, release 7.2.6 or later, and a pack that is
    // neither empty nor "default" in any letter case.
    if (m->setting("vrde", "off") == "on" && version_at_least(ctx.scenario, 7, 2, 6) &&
        !pack.empty() && !iequals(pack, "default"))
        return progress_error("The extension pack '" + pack + "' has no VRDE module",
                              VBOX_E_OBJECT_NOT_FOUND, "ConsoleWrap", "IConsole");
    // Any value from 0 up takes this path, 0 included, and no VM process is started. An exit
    // status of 255 is shown as "255 (0xff)".
    if (ctx.scenario.startvm_exit >= 0) {
        // MachineImpl.cpp (6.1 to 7.1): the process's own status in "%d (%#x)"
        // form, then E_FAIL's Details line.
        char status[32];
        snprintf(status, sizeof status, "%d (%#x)", ctx.scenario.startvm_exit,
                 static_cast<unsigned>(ctx.scenario.startvm_exit));
        printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
        fflush(stdout);
        return progress_error("The virtual machine '" + m->name +
                                  "' has terminated unexpectedly during startup with exit code " +
                                  status,
                              NS_ERROR_FAILURE, "MachineWrap", "IMachine");
    }
    std::string dir = ctx.paths.run_dir(m->uuid);
    // The old directory must go before the spawn: a leftover state file would satisfy
    // wait_for_vm_process at once, and leftover control lines would shift the request numbers. The
    // empty control file is in place before the process starts.
    remove_tree(dir);
    make_dirs(dir);
    append_file(dir + "/control", "");
    // Taken now because m->state is overwritten once the process is up. It decides both the guest
    // time handed over and the --restoring flag.
    bool from_saved = m->state == "saved";
    std::vector<std::string> argv = {ctx.self_dir + "/kavro-vbox-vm",
                                     "--home",
                                     ctx.paths.home,
                                     "--uuid",
                                     m->uuid,
                                     "--settings",
                                     m->settings_file,
                                     "--guest-time",
                                     std::to_string(from_saved ? m->saved_guest_time : 0)};
    if (from_saved) argv.push_back("--restoring");
    if (!ctx.scenario.path.empty()) argv.insert(argv.end(), {"--scenario", ctx.scenario.path});
    printf("Waiting for VM \"%s\" to power on...\n", m->name.c_str());
    // Output to a pipe is buffered, so without the flush a reader would not see this line until
    // after the waits below.
    fflush(stdout);
    RUN_STATE rs;
    // The machine's entry is not changed by the start before this point, so after a failure here a
    // saved machine can still be started from its saved state.
    if (spawn_vm_process(argv) != 0 || wait_for_vm_process(dir, rs, 10) != 0)
        return progress_error(
            "The virtual machine '" + m->name +
                "' has terminated unexpectedly during startup with exit code 1 (0x1)",
            NS_ERROR_FAILURE, "MachineWrap", "IMachine");
    ctx.service_log("Started VM process " + std::to_string(rs.pid) + " for '" + m->name + "'");
    // The process came up far enough to write its state but reports a power-up error. The value of
    // vm_state is not needed; it is called before save so that any change it makes to the entry is
    // written as well.
    if (!rs.error.empty()) {
        vm_state(ctx, *m);
        ctx.save();
        return progress_error(power_up_error_text(rs.error), NS_ERROR_FAILURE, "ConsoleWrap",
                              "IConsole");
    }
    m->state = "poweroff";  // a saved state is used up by starting from it
    m->saved_guest_time = 0;
    m->state_time = wall_seconds();
    // Saved before wait_for_power_up releases the lock, so that calls running meanwhile find the
    // new state. The name is copied because m is not used after that wait.
    ctx.save();
    std::string name = m->name;
    if (wait_for_power_up(ctx, dir) != 0)
        return progress_error("The virtual machine '" + name +
                                  "' has terminated unexpectedly during startup with exit code 1 "
                                  "(0x1)",
                              NS_ERROR_FAILURE, "MachineWrap", "IMachine");
    printf("VM \"%s\" has been successfully started.\n", name.c_str());
    return 0;
}

static int invalid_state(const std::string& state) {
    return com_error("Invalid machine state: " + state, VBOX_E_INVALID_VM_STATE, "ConsoleWrap",
                     "IConsole");
}

static int not_running(const MACHINE& m) {
    return plain_error("Machine '" + m.name + "' is not currently running");
}

// The uuid is taken by value because callers pass the one inside a MACHINE, which must not be
// relied on once send_to_vm has released the lock.
static int control_poweroff(CONTEXT& ctx, const std::string uuid) {
    std::string dir = ctx.paths.run_dir(uuid);
    if (send_to_vm(ctx, uuid, "poweroff", 30) != 0)
        return com_error("Could not power off the machine", VBOX_E_VM_ERROR, "ConsoleWrap",
                         "IConsole");
    // Wait for the process to be gone, so "poweroff" is what the next query sees.
    double deadline = mono_seconds() + 30;
    RUN_STATE rs;
    // Acknowledgement comes before the process is gone, hence this second wait. It runs with the
    // lock held again and ends early when the state file can no longer be read.
    while (mono_seconds() < deadline && read_run_state(dir, rs) == 0 && process_alive(rs.pid))
        sleep_for(0.02);
    MACHINE* again = ctx.reg.machine(uuid);
    if (again) vm_state(ctx, *again);
    ctx.save();
    print_progress();
    return 0;
}

// "controlvm savestate" of a running or paused VM (VBoxManageControlVM.cpp):
// the VM process saves and ends, and the machine is "saved".
static int control_savestate(CONTEXT& ctx, const std::string uuid, const std::string& state,
                             const std::string& vmm) {
    if (state != "running" && state != "paused") return invalid_state(state);
    // VMR3Save refuses a VM in FATAL_ERROR (VM.cpp); the console names the
    // file it would have written (ConsoleImpl.cpp i_saveState).
    if (vmm == "FATAL_ERROR") {
        // The machine is looked up only for its folder; if it is missing, the path in the message
        // begins at "/Snapshots/".
        MACHINE* m = ctx.reg.machine(uuid);
        char name[64];
        time_t now = time(nullptr);
        // The stamp is UTC in whole seconds, with the nanosecond digits fixed at zero.
        strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S-000000000Z.sav", gmtime(&now));
        return com_error("Failed to save the machine state to '" + (m ? m->folder() : "") +
                             "/Snapshots/" + name + "' (VERR_VM_INVALID_VM_STATE)",
                         NS_ERROR_FAILURE, "ConsoleWrap", "IConsole");
    }
    // The allowance grows with the duration sent in the request: a scenario value of 5 gives the
    // process 65 seconds to acknowledge.
    if (send_to_vm(ctx, uuid, "savestate " + std::to_string(ctx.scenario.snapshot_seconds),
                   60 + ctx.scenario.snapshot_seconds) != 0)
        return com_error("Could not save the machine state", VBOX_E_VM_ERROR, "ConsoleWrap",
                         "IConsole");
    std::string dir = ctx.paths.run_dir(uuid);
    RUN_STATE rs;
    double deadline = mono_seconds() + 30;
    // Each pass refreshes rs, which also supplies the guest time stored below.
    while (mono_seconds() < deadline && read_run_state(dir, rs) == 0 && process_alive(rs.pid))
        sleep_for(0.02);
    if (MACHINE* again = ctx.reg.machine(uuid)) {
        vm_state(ctx, *again);
        // Set after vm_state so that this value is the one saved. The next cmd_startvm passes it
        // on as --guest-time if the machine is in state "saved".
        again->saved_guest_time = rs.guest_time;
        ctx.save();
    }
    print_progress();
    return 0;
}

static int control_cap(CONTEXT& ctx, const std::string uuid, const ARGS& a) {
    long cap = 0;
    if (a.size() < 3) return missing_value("cpuexecutioncap");
    // The range is 1 to 100 with both ends allowed, so 0 and 101 are refused before anything is
    // sent.
    if (!parse_long(a[2], cap) || cap < 1 || cap > 100)
        return com_error("Invalid CPU execution cap value: " + a[2], NS_ERROR_INVALID_ARG,
                         "MachineWrap", "IMachine");
    if (send_to_vm(ctx, uuid, "cap " + std::to_string(cap), 10) != 0)
        return invalid_state("PoweredOff");
    // The setting is stored only once the process has acknowledged the cap, so a failed request
    // leaves the old value in place.
    if (MACHINE* again = ctx.reg.machine(uuid)) {
        again->set("cpuexecutioncap", std::to_string(cap));
        ctx.save();
    }
    return 0;
}

int cmd_controlvm(CONTEXT& ctx, const ARGS& a) {
    if (a.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = a[1];
    static const char* const known[] = {"pause",           "resume",          "poweroff",
                                        "cpuexecutioncap", "acpipowerbutton", "setlinkstate1",
                                        "savestate"};
    // The action is checked before the machine is looked up, so an unknown action gives a syntax
    // error even when the VM name is wrong too.
    bool ok = false;
    for (const char* k : known) ok |= action == k;
    if (!ok) return syntax_error("Invalid parameter '" + action + "'");
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    RUN_STATE rs;
    // This also fills rs, whose vmm field the savestate and resume checks below rely on.
    std::string state = vm_state(ctx, *m, &rs);
    if (!is_online_state(state)) return not_running(*m);
    // Until the save's progress can be cancelled, Console::powerDown refuses
    // (ConsoleImpl.cpp); the scenario can keep a snapshot in that phase.
    if (action == "poweroff" && ctx.scenario.snapshot_uncancelable &&
        (state == "onlinesnapshotting" || state == "livesnapshotting"))
        return com_error(
            std::string("Cannot power down at this point in ") +
                (state == "livesnapshotting" ? "a live snapshot" : "an online snapshot"),
            VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole");
    // A power-off is not limited to running or paused VMs, so it can arrive during a snapshot. The
    // waiting snapshot call then sees its request marked as cancelled and gets -2 from send_to_vm.
    if (action == "poweroff") return control_poweroff(ctx, m->uuid);
    if (action == "savestate") return control_savestate(ctx, m->uuid, state, rs.vmm);
    if (action == "cpuexecutioncap") return control_cap(ctx, m->uuid, a);
    if (action == "setlinkstate1") {
        if (a.size() < 3 || (a[2] != "on" && a[2] != "off"))
            return syntax_error("Invalid link state");
        // The link state is only stored in the machine's settings; no request goes to the VM
        // process.
        m->set("cableconnected1", a[2]);
        return ctx.save(), 0;
    }
    if (action == "pause" && state != "running") return invalid_state(state);
    if (action == "resume" && state != "paused") return invalid_state(state);
    // Paused in name only: VMR3Resume refuses the state (ConsoleImpl.cpp i_resume).
    if (action == "resume" && rs.vmm == "FATAL_ERROR")
        return com_error("Could not resume the machine execution (VERR_VM_INVALID_VM_STATE)",
                         VBOX_E_VM_ERROR, "ConsoleWrap", "IConsole");
    if (action == "acpipowerbutton" && state != "running") return invalid_state(state);
    // What remains is pause, resume and acpipowerbutton, each sent under its own name as the
    // request. Any failure to get an acknowledgement is reported as a powered-off machine.
    if (send_to_vm(ctx, m->uuid, action, 10) != 0) return invalid_state("PoweredOff");
    return 0;
}

// One line of statistics output. A counter with 1 and 0 follows the receive rate, one with 0 and 1
// the transmit rate, and one with two zeros stays at 0.
struct COUNTER {
    const char* name;
    const char* unit;
    double per_second_rx, per_second_tx;  // multipliers of the scenario's rates
};

static const COUNTER kCounters[] = {
    {"/Devices/e1000#0/ReceiveBytes", "bytes", 1, 0},
    {"/Devices/e1000#0/TransmitBytes", "bytes", 0, 1},
    {"/Public/NetAdapter/0/BytesReceived", "bytes", 1, 0},
    {"/Public/NetAdapter/0/BytesTransmitted", "bytes", 0, 1},
    {"/Devices/VMMDev/BalloonChunks", "count", 0, 0},
};

static bool pattern_matches(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    for (const std::string& p : split(patterns, '|'))
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

int cmd_debugvm(CONTEXT& ctx, const ARGS& a) {
    if (a.size() < 2) return syntax_error("Not enough parameters");
    if (a[1] != "statistics") return syntax_error("Invalid parameter '" + a[1] + "'");
    std::string pattern, v;
    ARG_CURSOR c(a, 2);
    while (c.next()) {
        // Both options are accepted without effect, so the counters keep growing with guest time
        // after --reset.
        if (c.opt == "--reset" || c.opt == "--descriptions") continue;
        if (c.opt != "--pattern") return unknown_option(c.opt);
        if (!c.value(pattern)) return missing_value(c.opt);
    }
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    RUN_STATE rs;
    if (!is_online_state(vm_state(ctx, *m, &rs))) return not_running(*m);
    printf("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    for (const COUNTER& k : kCounters) {
        if (!pattern_matches(pattern, k.name)) continue;
        // With a guest time of 10 and an rx_rate of 1000, a receive counter yields 10 * (1 * 1000
        // + 0) = 10000. The cast below drops any fraction.
        double value = rs.guest_time * (k.per_second_rx * ctx.scenario.rx_rate +
                                        k.per_second_tx * ctx.scenario.tx_rate);
        printf("<Counter c=\"%lld\" unit=\"%s\" name=\"%s\"/>\n", static_cast<long long>(value),
               k.unit, k.name);
    }
    printf("</Statistics>\n");
    return 0;
}

}  // namespace vboxstub
