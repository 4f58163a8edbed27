// Start-up against a VM that an earlier run left busy. A run killed in the
// middle of a VirtualBox call leaves that VBoxManage call running: the VM may
// still be taking a snapshot, powering off or deleting one when the job
// starts again, and the first command of the new run can fail only because
// of that. Such a start is tried again, within a bound, once the VM has left
// the passing state, instead of rescheduling the job for a day.
// Main thread only.
#pragma once

#include <functional>
#include <string>

class VIRTUAL_MACHINE;

// Seconds a start may spend on a busy VM before its failure stands.
constexpr double BUSY_VM_BOUND = 300;
// First pause before trying again when the VM showed no passing state; it
// doubles up to BUSY_VM_MAX_PAUSE.
constexpr double BUSY_VM_FIRST_PAUSE = 2;
constexpr double BUSY_VM_MAX_PAUSE = 30;

// True for the VirtualBox states a VM leaves by itself once the operation
// behind them ends (snapshotting, stopping, saving, restoring, ...).
bool is_passing_vm_state(const std::string& state);

// True for the results of a start that a VM busy with another call
// explains: the earlier VM would not power off, or its state refused a step.
bool is_busy_vm_result(int rc);

// The VM's state text as VBoxManage shows it, "" when it cannot be read
// (no such VM, or the query failed).
std::string query_vm_state(VIRTUAL_MACHINE& vm);

// Polls once a second while the VM is in a passing state, until deadline.
// False when it was in none to begin with.
bool wait_out_passing_state(VIRTUAL_MACHINE& vm, double deadline);

// Runs start_once; while it fails with a busy result, or with a locked
// session while the VM is in a passing state, and the bound from now has
// not passed, waits the VM out and runs it again. Returns the last result.
int start_past_busy_vm(VIRTUAL_MACHINE& vm, const std::function<int()>& start_once,
                       double bound = BUSY_VM_BOUND);
