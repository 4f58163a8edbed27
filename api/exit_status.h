// Every exit status the KAVRO client can see from keldrun, by name, for the
// runtime, the supervision loop and the "--help" text alike. The client reads
// the status together with the slot's marker files: 0 with
// "kavro_finish_called" is a finished job, 0 with "kavro_temporary_exit" a
// job to run again later, 0 with neither a job that quit. Any other status is
// the one the job finished with, such as an error code of VirtualBox.
#pragma once

// The job is done, or it is to run again (see above).
constexpr int EXIT_OK = 0;
// keldrun cannot write in its slot directory, so it started nothing.
constexpr int EXIT_SLOT_NOT_WRITABLE = 3;
// A fatal signal ended keldrun; the stack trace is in the log.
constexpr int EXIT_CRASHED = 193;
// The client aborted the job, or the VM stopped before the job was done
// without an exit status of its own.
constexpr int EXIT_ABORTED = 194;
// The checkpoint already lay past the job's duration at start.
constexpr int EXIT_DURATION_EXCEEDED = 197;
// The guest ran out of memory.
constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;
