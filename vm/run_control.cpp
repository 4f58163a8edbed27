// Run control: start headless and learn the VM process id, poll the state
// into the run-state flags, pause and resume with the process priority,
// power off, and read the VM process's exit status.
#include <string.h>
#include <sys/wait.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "lib/thread_priority.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

VBM_COMMAND controlvm(const std::string& vm, const char* action) {
    VBM_COMMAND c;
    c.lit("controlvm \"").val(vm).lit("\" ").lit(action);
    return c;
}

// Seconds a started VM has to name its process in VBox.log.
int vm_pid_wait = 46;

}  // namespace

void set_vm_pid_wait(int seconds) {
    if (seconds > 0) vm_pid_wait = seconds;
}

int VIRTUAL_MACHINE::start() {
    log_msg("Starting VM.\n");
    // A power-off before this start ended an earlier VM process, not this job.
    state_before_poweroff.clear();
    VBM_COMMAND c;
    c.lit("startvm \"").val(vm_name).lit("\"");
    if (headless) c.lit(" --type headless");
    std::string output;
    // The log there now is an earlier run's, which the new VM process moves
    // aside: the process id, the state and the guest's lines come from its own.
    watcher.vm_started(watch_target().log_path, true);
    // The wait for the process id reads the log: the states it shows there
    // stand, and need no query to confirm a guess of "starting".
    watcher.before_command();
    // startvm can report the start and still exit 1 (a failure it met after
    // the VM was up); the VM then runs, and is supervised as started.
    int rc = run_vbm_command(c, output, "start VM",
                             vbm_call_proved_by(VBM_ONCE, "has been successfully started."));
    if (rc == 0) {
        for (int count = 1;; ++count) {
            sleep_seconds(1);
            read_vm_pid();
            if (vm_pid != 0) break;
            if (count >= vm_pid_wait) {
                rc = ERR_TIMEOUT;
                break;
            }
        }
        // startvm said the VM runs; without its process id keldrun cannot
        // watch it, and removal would fight a running VM step by step.
        if (rc == ERR_TIMEOUT) stop_vm_without_pid();
    }
    if (rc == 0) {
        watcher.after_command("starting");
        log_msg("Successfully started VM. (PID = '%d')\n", vm_pid);
    } else {
        log_msg("VM failed to start.\n");
    }
    return rc;
}

void VIRTUAL_MACHINE::stop_vm_without_pid() {
    started_without_pid = true;
    log_msg("NOTE: VBox.log named no VM process within %d seconds; powering the VM off.\n",
            vm_pid_wait);
    query_state(false);
    poweroff();
}

// From the log the watcher follows, the one file every reader reads.
int VIRTUAL_MACHINE::read_vm_pid() {
    watcher.read_log_now();
    int pid = watcher.log_facts().vm_pid();
    if (pid == 0) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

WATCH_TARGET VIRTUAL_MACHINE::watch_target() const {
    WATCH_TARGET t;
    t.vm_name = vm_name;
    t.log_path = vm_base_name + "/Logs/VBox.log";
    t.vm_pid = vm_pid;
    return t;
}

void VIRTUAL_MACHINE::poll(bool log_state) {
    keep_vm_priority();
    watcher.watch(watch_target(), log_state);
    copy_vm_log();
    report_guest_log_lines();
}

void VIRTUAL_MACHINE::query_state(bool log_state) {
    watcher.query_now(watch_target(), log_state);
    copy_vm_log();
    report_guest_log_lines();
}

int VIRTUAL_MACHINE::pause() {
    restore_vm_priority();
    VBM_COMMAND c = controlvm(vm_name, "pause");
    std::string output;
    int rc = run_vbm_command(c, output, "pause VM", VBM_CHECKED);
    if (rc == 0) watcher.after_command("paused");
    return rc;
}

int VIRTUAL_MACHINE::resume() {
    lower_vm_priority();
    VBM_COMMAND c = controlvm(vm_name, "resume");
    std::string output;
    int rc = run_vbm_command(c, output, "resume VM", VBM_CHECKED);
    if (rc == 0) watcher.after_command("running");
    return rc;
}

int VIRTUAL_MACHINE::poweroff() {
    log_msg("Powering off VM.\n");
    // A VM stuck in guru meditation is not online, but its process still
    // runs and holds the session: it is powered off like a running one.
    if (!watcher.has_vm_process()) return 0;
    state_before_poweroff = watcher.state();
    VBM_COMMAND c = controlvm(vm_name, "poweroff");
    std::string output;
    // A VM that stopped since the last poll is refused as not running: that
    // is the outcome asked for, which the poll below confirms.
    if (run_vbm_command(c, output, "poweroff VM",
                        vbm_call_proved_by(VBM_ONCE, "is not currently running")) == 0) {
        double deadline = now_seconds() + 300;
        for (;;) {
            query_state(false);
            if (!watcher.has_vm_process() && !saving()) break;
            sleep_seconds(1);
            if (now_seconds() > deadline) break;
        }
    }
    if (!watcher.has_vm_process()) {
        log_msg("Successfully powered off VM.\n");
        return 0;
    }
    log_msg("VM did not power off when requested.\n");
    return ERR_EXEC;
}

const std::string& VIRTUAL_MACHINE::state_for_verdict() const {
    return state_before_poweroff.empty() ? watcher.state() : state_before_poweroff;
}

namespace {

// How the system answered, for the log: "" when every thread took the value.
std::string refusal(const NICE_OUTCOME& o) {
    if (o.threads == 0) return "no thread of the VM process was found";
    if (o.refused == 0) return "";
    return "the system refused " + std::to_string(o.refused) + " of " + std::to_string(o.threads) +
           " threads (" + strerror(o.refusal_errno) + ")";
}

}  // namespace

// Raising a priority again needs a privilege (CAP_SYS_NICE or RLIMIT_NICE)
// that a volunteer's account usually lacks: the log then says so.
void VIRTUAL_MACHINE::restore_vm_priority() {
    if (vm_pid <= 0) return;
    vm_nice = 0;
    std::string why = refusal(set_process_nice(vm_pid, 0));
    if (why.empty()) {
        log_msg("Restoring VM Process priority.\n");
    } else {
        log_msg("VM Process priority not restored: %s.\n", why.c_str());
    }
}

void VIRTUAL_MACHINE::lower_vm_priority() {
    if (vm_pid <= 0) return;
    vm_nice = 10;
    NICE_OUTCOME o = set_process_nice(vm_pid, 10);
    std::string why = refusal(o);
    if (why.empty()) {
        log_msg("Lowering VM Process priority.\n");
    } else {
        log_msg("VM Process priority not lowered everywhere: %s.\n", why.c_str());
    }
}

// Threads the VM process starts later begin at their creator's nice value,
// or at one of their own: each poll lowers those not yet lowered.
void VIRTUAL_MACHINE::keep_vm_priority() {
    if (vm_pid <= 0 || vm_nice != 10) return;
    NICE_OUTCOME o = set_process_nice(vm_pid, 10);
    if (o.changed > 0) log_msg("Lowering VM Process priority of %d new threads.\n", o.changed);
    if (o.refused > 0)
        log_msg("VM Process priority not lowered everywhere: %s.\n", refusal(o).c_str());
}

int VIRTUAL_MACHINE::read_vm_exit_status(unsigned long& code) {
    code = 0;
    int status = 0;
    // waitpid with 0 or less would reap any child of the wrapper.
    if (vm_pid > 0 && waitpid(vm_pid, &status, WNOHANG) == vm_pid) {
        code = static_cast<unsigned long>(static_cast<unsigned int>(status));
    }
    return 0;
}
