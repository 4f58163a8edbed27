// Run control: start headless and learn the VM process id, poll the state
// into the run-state flags, pause and resume with the process priority,
// power off, and read the VM process's exit status.
#include <sys/resource.h>
#include <sys/wait.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "lib/process_helpers.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

std::string last_vm_state_text = "poweroff";

namespace {

VBM_COMMAND controlvm(const std::string& vm, const char* action) {
    VBM_COMMAND c;
    c.lit("controlvm \"").val(vm).lit("\" ").lit(action);
    return c;
}

}  // namespace

int VIRTUAL_MACHINE::start() {
    log_msg("Starting VM.\n");
    VBM_COMMAND c;
    c.lit("startvm \"").val(vm_name).lit("\"");
    if (headless) c.lit(" --type headless");
    std::string output;
    // startvm can report the start and still exit 1 (a failure it met after
    // the VM was up); the VM then runs, and is supervised as started.
    int rc = run_vbm_command(c, output, "start VM",
                             vbm_call_proved_by(VBM_ONCE, "has been successfully started."));
    if (rc == 0) {
        for (int count = 1;; ++count) {
            sleep_seconds(1);
            read_vm_pid();
            if (vm_pid != 0) break;
            if (count > 45) {
                rc = ERR_TIMEOUT;
                break;
            }
        }
    }
    if (rc == 0) {
        log_msg("Successfully started VM. (PID = '%d')\n", vm_pid);
    } else {
        log_msg("VM failed to start.\n");
    }
    return rc;
}

int VIRTUAL_MACHINE::read_vm_pid() {
    std::string log;
    if (read_vm_log(log, false) != 0) return ERR_NOT_FOUND;
    int pid = 0;
    if (!parse_vm_process_id(log, pid)) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

void VIRTUAL_MACHINE::poll(bool log_state) {
    if (vm_pid != 0 && !process_exists(vm_pid)) {
        log_msg("Status Report: virtualbox/vboxheadless is no longer running.\n");
    }
    VBM_COMMAND c;
    c.lit("showvminfo \"").val(vm_name).lit("\" ").lit("--machinereadable ");
    std::string output, state;
    if (run_vbm_command(c, output, "VM state", VBM_UNTRACED) == 0 &&
        parse_vm_state(output, state)) {
        VM_STATE_FLAGS f = flags_for_vm_state(state);
        online = f.online;
        saving = f.saving;
        restoring = f.restoring;
        suspended = f.suspended;
        crashed = f.crashed;
        if (!f.known_running_state && log_state) {
            log_msg("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
        }
        if (log_state && state != last_vm_state_text) {
            log_msg("VM state change detected. (old = '%s', new = '%s')\n",
                    last_vm_state_text.c_str(), state.c_str());
            last_vm_state_text = state;
        }
    }
    read_vm_log(vm_log, true);
    report_guest_log_lines();
}

int VIRTUAL_MACHINE::pause() {
    restore_vm_priority();
    VBM_COMMAND c = controlvm(vm_name, "pause");
    std::string output;
    int rc = run_vbm_command(c, output, "pause VM", VBM_CHECKED);
    if (rc == 0) suspended = true;
    return rc;
}

int VIRTUAL_MACHINE::resume() {
    lower_vm_priority();
    VBM_COMMAND c = controlvm(vm_name, "resume");
    std::string output;
    int rc = run_vbm_command(c, output, "resume VM", VBM_CHECKED);
    if (rc == 0) suspended = false;
    return rc;
}

int VIRTUAL_MACHINE::poweroff() {
    log_msg("Powering off VM.\n");
    if (!online) return 0;
    VBM_COMMAND c = controlvm(vm_name, "poweroff");
    std::string output;
    // A VM that stopped since the last poll is refused as not running: that
    // is the outcome asked for, which the poll below confirms.
    if (run_vbm_command(c, output, "poweroff VM",
                        vbm_call_proved_by(VBM_ONCE, "is not currently running")) == 0) {
        double deadline = now_seconds() + 300;
        for (;;) {
            poll(false);
            if (!online && !saving) break;
            sleep_seconds(1);
            if (now_seconds() > deadline) break;
        }
    }
    if (!online) {
        log_msg("Successfully powered off VM.\n");
        return 0;
    }
    log_msg("VM did not power off when requested.\n");
    return ERR_EXEC;
}

void VIRTUAL_MACHINE::restore_vm_priority() {
    if (vm_pid <= 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
    log_msg("Restoring VM Process priority.\n");
}

void VIRTUAL_MACHINE::lower_vm_priority() {
    if (vm_pid <= 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
    log_msg("Lowering VM Process priority.\n");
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
