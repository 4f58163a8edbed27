// The watchdog process: waits for keldrun's end, and after a death powers
// the VM off, then waits for a restart or for the slot to go away.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/clock.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/vm_output_parsing.h"
#include "wrapper/check_commands.h"
#include "wrapper/watchdog.h"

namespace {

constexpr int SOCKET_FD = 3;
// Bound on each VBoxManage call: nobody waits on the watchdog, but it must end.
constexpr double CALL_BOUND_SECONDS = 60;
// How long a powered-off VM may take to show it.
constexpr double POWEROFF_WAIT_SECONDS = 60;
constexpr double LOOK_INTERVAL_SECONDS = 0.5;

struct WATCHED {
    WATCHDOG_TARGET target;
    pid_t keldrun = 0;
    struct stat slot_at_start = {};
};

double seconds_from_env(const char* name, double fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    double value = strtod(text, &end);
    return *end == '\0' && value > 0 ? value : fallback;
}

// The watchdog's lines go into the slot's log, where the restart's follow,
// while it acts after keldrun's death; otherwise nowhere.
void log_into_slot(const WATCHED& w, bool on) {
    int fd =
        on ? open((w.target.slot + "/stderr.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, STDERR_FILENO);
    close(fd);
}

VBM_COMMAND on_vm(const char* verb, const std::string& vm, const char* rest) {
    VBM_COMMAND c;
    c.lit(verb).lit(" \"").val(vm).lit("\" ").lit(rest);
    return c;
}

// The VM's state as VirtualBox shows it; "" when it cannot say.
std::string vm_state(const std::string& vm) {
    VBM_COMMAND c = on_vm("showvminfo", vm, "--machinereadable ");
    std::string output, state;
    if (run_vbm_command(c, output, "VM state", VBM_UNTRACED) != 0) return "";
    return parse_vm_state(output, state) ? state : "";
}

void power_off(const std::string& vm) {
    if (!vm_state_has_process(vm_state(vm))) return;
    log_msg("Watchdog: powering off VM.\n");
    VBM_COMMAND c = on_vm("controlvm", vm, "poweroff");
    std::string output;
    run_vbm_command(c, output, "poweroff VM",
                    vbm_call_proved_by(VBM_ONCE, "is not currently running"));
    double deadline = monotonic_seconds() + POWEROFF_WAIT_SECONDS;
    while (monotonic_seconds() < deadline) {
        if (!vm_state_has_process(vm_state(vm))) {
            log_msg(
                "Watchdog: the VM is powered off and stays registered for the job's restart.\n");
            return;
        }
        sleep_seconds(LOOK_INTERVAL_SECONDS);
    }
    log_msg("Watchdog: the VM did not power off when requested.\n");
}

void close_medium(const char* kind, const std::string& path) {
    if (path.empty()) return;
    VBM_COMMAND c;
    c.lit("closemedium ").lit(kind).lit(" \"").val(path).lit("\" ");
    std::string output;
    run_vbm_command(c, output, "remove medium", VBM_QUIET);
}

// The client gave the job up: nothing of it may stay in VirtualBox.
void remove_vm(const WATCHED& w) {
    power_off(w.target.vm_name);
    VBM_COMMAND c = on_vm("unregistervm", w.target.vm_name, "--delete ");
    std::string output;
    run_vbm_command(c, output, "delete VM", VBM_QUIET);
    close_medium("disk", w.target.disk_image);
    close_medium("floppy", w.target.floppy_image);
}

// The slot is gone, replaced, or no longer holds the job's description:
// the client has given the job up and cleared it.
bool slot_given_up(const WATCHED& w) {
    struct stat now;
    if (stat(w.target.slot.c_str(), &now) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (now.st_dev != w.slot_at_start.st_dev || now.st_ino != w.slot_at_start.st_ino) return true;
    struct stat job;
    return lstat((w.target.slot + "/vbox_job.xml").c_str(), &job) != 0 && errno == ENOENT;
}

// VirtualBox's home named for this job is gone (a test's or demo's home
// removed with its VMs): nothing is left to stop or remove, and a call
// would only make VirtualBox create an empty home again.
bool virtualbox_home_gone() {
    const char* home = getenv("VBOX_USER_HOME");
    struct stat st;
    return home && *home && !(stat(home, &st) == 0 && S_ISDIR(st.st_mode));
}

// Another keldrun holds the slot's lock file: it takes the job over.
bool keldrun_restarted(const WATCHED& w) {
    int fd = open((w.target.slot + "/kavro_lockfile").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid != w.keldrun;
    // Closing drops only this process's own locks, and it holds none.
    close(fd);
    return held;
}

// True when keldrun said it ends in order; false when it died.
bool keldrun_ended_in_order() {
    char byte;
    ssize_t n;
    while ((n = read(SOCKET_FD, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

}  // namespace

int watchdog_main(int argc, char** argv) {
    struct stat sock;
    if (argc != 7 || fstat(SOCKET_FD, &sock) != 0 || !S_ISSOCK(sock.st_mode)) {
        fprintf(stderr, "keldrun: %s is keldrun's own helper, started by keldrun itself.\n",
                WATCHDOG_ARG);
        return 2;
    }
    WATCHED w;
    w.keldrun = static_cast<pid_t>(atol(argv[2]));
    w.target = {argv[3], argv[4], argv[5], argv[6]};
    if (stat(w.target.slot.c_str(), &w.slot_at_start) != 0) return 1;
    set_vbm_trace_files(false);
    double test_bound = vbm_timeout_for_tests();
    set_vbm_timeout(test_bound > 0 ? std::min(CALL_BOUND_SECONDS, test_bound) : CALL_BOUND_SECONDS);
    double wait = seconds_from_env("KELDRUN_TEST_WATCHDOG_WAIT", WATCHDOG_WAIT_SECONDS);

    if (keldrun_ended_in_order() || virtualbox_home_gone()) return 0;
    log_into_slot(w, true);
    log_msg("Watchdog: keldrun (PID %d) ended without its orderly exit; its VM must not run on.\n",
            static_cast<int>(w.keldrun));
    power_off(w.target.vm_name);
    log_into_slot(w, false);
    double deadline = monotonic_seconds() + wait;
    while (monotonic_seconds() < deadline && !virtualbox_home_gone()) {
        if (slot_given_up(w)) {
            remove_vm(w);
            return 0;
        }
        if (keldrun_restarted(w)) return 0;
        sleep_seconds(LOOK_INTERVAL_SECONDS);
    }
    return 0;
}
