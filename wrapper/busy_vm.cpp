// Waiting out a VM that an earlier run's last VirtualBox call keeps busy.
#include "wrapper/busy_vm.h"

#include <algorithm>

#include "lib/clock.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/vbm_result.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

// VirtualBox's answer when the VM's current state forbids the step, e.g. a
// power-off while another call powers it down or snapshots it.
const int INVALID_VM_STATE = static_cast<int>(0x80BB0002u);

}  // namespace

bool is_passing_vm_state(const std::string& state) {
    // The machine-readable names of VirtualBox's transient machine states.
    static const char* const passing[] = {
        "starting",
        "stopping",
        "saving",
        "restoring",
        "livesnapshotting",
        "onlinesnapshotting",
        "snapshotting",
        "deletingsnapshot",
        "deletingsnapshotlive",
        "deletingsnapshotlivepaused",
        "restoringsnapshot",
        "settingup",
        "teleporting",
        "teleportingpausedvm",
        "teleportingin",
    };
    for (const char* p : passing) {
        if (state == p) return true;
    }
    return false;
}

bool is_busy_vm_result(int rc) {
    return rc == RUN_ALREADY_RUNNING || rc == INVALID_VM_STATE;
}

std::string query_vm_state(VIRTUAL_MACHINE& vm) {
    VBM_COMMAND c;
    c.lit("showvminfo \"").val(vm.vm_base_name).lit("\" ").lit("--machinereadable ");
    std::string output, state;
    if (run_vbm_command(c, output, "VM state", VBM_UNTRACED) != 0) return "";
    return parse_vm_state(output, state) ? state : "";
}

bool wait_out_passing_state(VIRTUAL_MACHINE& vm, double deadline) {
    std::string state = query_vm_state(vm);
    if (!is_passing_vm_state(state)) return false;
    log_msg("The VM is still '%s' from an earlier call; waiting for it to end.\n", state.c_str());
    while (is_passing_vm_state(state) && now_seconds() < deadline) {
        sleep_seconds(1);
        state = query_vm_state(vm);
    }
    return true;
}

int start_past_busy_vm(VIRTUAL_MACHINE& vm, const std::function<int()>& start_once, double bound) {
    double deadline = now_seconds() + bound;
    double pause = BUSY_VM_FIRST_PAUSE;
    int rc = start_once();
    while (now_seconds() < deadline) {
        bool refused = is_busy_vm_result(rc);
        if (!refused && !is_session_lock_error(rc)) break;
        // The runner already ran a locked call again for half a minute: a
        // lock is waited for further only while the VM shows what holds it.
        bool waited = wait_out_passing_state(vm, deadline);
        if (!waited && !refused) break;
        if (!waited) {
            // Refused without a passing state to show for it: the call that
            // holds the VM ends on its own, given time.
            sleep_seconds(std::min(pause, std::max(deadline - now_seconds(), 0.01)));
            pause = std::min(pause * 2, BUSY_VM_MAX_PAUSE);
        }
        log_msg("NOTE: The VM was busy with an earlier call (%d); trying again.\n", rc);
        rc = start_once();
    }
    return rc;
}
