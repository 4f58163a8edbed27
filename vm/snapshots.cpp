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

// "snapshot take" without --live suspends a running VM for the snapshot and
// resumes it afterwards (the take's SaveStateWithReason pauses, its
// ResumeWithReason(Reason_Snapshot) resumes: SnapshotImpl.cpp, ConsoleImpl.cpp,
// 6.1 to 7.1), and the log says so: no pause, resume or query of keldrun's
// own. The take prints the new UUID, so the previous snapshot is deleted by
// its UUID; only where that is not known (a VM kept from an earlier run, a
// delete that failed) is the list read.
int VIRTUAL_MACHINE::take_snapshot(double elapsed_time) {
    log_msg("Creating new snapshot for VM.\n");
    VBM_COMMAND c = snapshot_head(vm_name);
    // Whole seconds toward zero; a value no long long holds would be undefined.
    long long seconds =
        elapsed_time > -9e18 && elapsed_time < 9e18 ? static_cast<long long>(elapsed_time) : 0;
    c.lit("take kavro_").val(std::to_string(seconds));
    std::string output;
    int rc = run_vbm_command(c, output, "create new snapshot", VBM_CHECKED);
    if (rc != 0) return rc;
    std::string taken;
    bool known = parse_taken_snapshot_uuid(output, taken);
    rc = delete_previous_snapshot();
    if (rc != 0) return rc;
    previous_snapshot_known = known;
    previous_snapshot_uuid = known ? taken : "";
    log_msg("Checkpoint completed.\n");
    return 0;
}

// The snapshot the last checkpoint took, now superseded; with none known,
// every snapshot but the current one.
int VIRTUAL_MACHINE::delete_previous_snapshot() {
    if (!previous_snapshot_known) return delete_stale_snapshots(false);
    previous_snapshot_known = false;
    if (previous_snapshot_uuid.empty()) return 0;
    log_msg("Deleting stale snapshot.\n");
    VBM_COMMAND del = snapshot_head(vm_name);
    del.lit("delete \"").val(previous_snapshot_uuid).lit("\" ");
    std::string out;
    if (run_vbm_command(del, out, "delete stale snapshot", VBM_ONCE) == 0) return 0;
    return delete_stale_snapshots(false);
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
    cpu_cap = 0;  // the snapshot's, whatever it was
    if (rc == 0) log_msg("Restore completed.\n");
    return rc;
}
