// Snapshots as checkpoints: take one (then keep only it), delete stale ones,
// restore the current one.
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

VBM_COMMAND snapshot_head(const std::string& vm) {
    VBM_COMMAND c;
    c.lit("snapshot \"").val(vm).lit("\" ");
    return c;
}

}  // namespace

int VIRTUAL_MACHINE::take_snapshot(double elapsed_time) {
    log_msg("Creating new snapshot for VM.\n");
    pause();
    VBM_COMMAND c = snapshot_head(vm_name);
    // Whole seconds toward zero; a value no long long holds would be undefined.
    long long seconds =
        elapsed_time > -9e18 && elapsed_time < 9e18 ? static_cast<long long>(elapsed_time) : 0;
    c.lit("take kavro_").val(std::to_string(seconds));
    std::string output;
    int rc = run_vbm_command(c, output, "create new snapshot", VBM_CHECKED);
    if (rc != 0) return rc;
    resume();
    query_state(false);
    rc = delete_stale_snapshots(false);
    if (rc != 0) return rc;
    log_msg("Checkpoint completed.\n");
    return 0;
}

int VIRTUAL_MACHINE::delete_stale_snapshots(bool delete_active) {
    VBM_COMMAND list = snapshot_head(vm_name);
    list.lit("list ");
    // Deleting them all is part of removing the VM, where failures are expected.
    VBM_CALL call = delete_active ? VBM_QUIET : VBM_ONCE;
    std::string output;
    // No snapshots is an empty list, though VBoxManage exits 1 for it.
    int rc = run_vbm_command(list, output, "enumerate snapshot(s)",
                             vbm_call_proved_by(call, "does not have any snapshots"));
    if (rc != 0) return rc;
    for (const std::string& uuid : stale_snapshot_uuids(output, delete_active)) {
        log_msg("Deleting stale snapshot.\n");
        VBM_COMMAND del = snapshot_head(vm_name);
        del.lit("delete \"").val(uuid).lit("\" ");
        std::string out;
        rc = run_vbm_command(del, out, "delete stale snapshot", call);
        if (rc != 0) return rc;
    }
    return 0;
}

int VIRTUAL_MACHINE::restore_snapshot() {
    log_msg("Restore from previously saved snapshot.\n");
    VBM_COMMAND c = snapshot_head(vm_name);
    c.lit("restorecurrent ");
    std::string output;
    int rc = run_vbm_command(c, output, "restore current snapshot", VBM_ONCE);
    if (rc == 0) log_msg("Restore completed.\n");
    return rc;
}
