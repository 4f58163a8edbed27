// Why a job ended: the one vocabulary of causes that every end of keldrun
// names in its verdict line, the runtime's own exits included. The README's
// table of causes lists the same names; a test holds the two together.
//
// A new way for the job to end adds its cause here (enum and table, in the
// same place), and a row to the README's table.
#pragma once

enum END_CAUSE {
    CAUSE_UNKNOWN,  // an end that named no cause: a fault in keldrun
    // The job is done.
    CAUSE_COMPLETED,
    CAUSE_REGISTER_ONLY,
    // The VM or the guest ended it.
    CAUSE_PREMATURE_SHUTDOWN,
    CAUSE_VM_CRASHED,
    CAUSE_GURU_MEDITATION,
    CAUSE_FATAL_ERROR,
    CAUSE_GUEST_OUT_OF_MEMORY,
    CAUSE_GUEST_REPORTED_FAILURE,
    CAUSE_HOST_OUT_OF_MEMORY,
    CAUSE_VIRTUALBOX_PAUSED_DISK_FULL,
    CAUSE_VIRTUALBOX_PAUSED_MEMORY_LOW,
    CAUSE_VIRTUALBOX_PAUSED,
    CAUSE_VM_SAVED,
    // The client or the host ended it.
    CAUSE_CLIENT_ABORT,
    CAUSE_CLIENT_QUIT,
    CAUSE_HEARTBEAT_LOST,
    CAUSE_CLIENT_GONE,
    CAUSE_SIGNAL,
    CAUSE_LOCK_HELD,
    // The job could not start.
    CAUSE_DURATION_USED_UP,
    CAUSE_JOB_FILE_INVALID,
    CAUSE_INPUT_MISSING,
    CAUSE_SLOT_UNWRITABLE,
    CAUSE_CONFIGURATION_INVALID,
    CAUSE_NO_HARDWARE_VIRTUALISATION,
    CAUSE_HARDWARE_VIRTUALISATION_DISABLED,
    CAUSE_HARDWARE_VIRTUALISATION_IN_USE,
    CAUSE_VM_NEEDS_HARDWARE_VIRTUALISATION,
    CAUSE_VIRTUALBOX_MISSING,
    CAUSE_VIRTUALBOX_UNUSABLE,
    CAUSE_VIRTUALBOX_INCOMPATIBLE,
    CAUSE_VIRTUALBOX_SERVICE_CRASHED,
    CAUSE_REGISTRATION_TIMED_OUT,
    CAUSE_VM_ALREADY_RUNNING,
    CAUSE_NO_PROCESS_ID,
    CAUSE_VM_NEVER_ONLINE,
    // keldrun could not manage the VM, or itself.
    CAUSE_SESSION_LOCKED,
    CAUSE_CHECKPOINT_FAILED,
    CAUSE_OUTPUT_NOT_WRITTEN,
    CAUSE_VBOXMANAGE_FAILED,
    CAUSE_KELDRUN_CRASHED,
    END_CAUSE_COUNT
};

// The cause's name in the verdict line ("guru-meditation"); "unknown" for
// a value outside the vocabulary.
const char* end_cause_name(END_CAUSE cause);
// The cause a name stands for; false for a name outside the vocabulary.
bool end_cause_from_name(const char* name, END_CAUSE& cause);
