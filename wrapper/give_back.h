// Giving a running job back to the client for a later retry: the one way
// start-up and the supervision loop hand a job back while its VM runs.
// Main thread only.
#pragma once

#include "wrapper/client_link.h"

class VIRTUAL_MACHINE;

// Logs note, when not null, as "NOTE: <note>" followed by a line saying the
// job will be rescheduled; gives the VM process its normal priority back;
// powers the VM off, which stays registered so that the restart resumes it
// from its snapshot; returns the temporary exit with reason (null: none).
JOB_EXIT give_job_back(VIRTUAL_MACHINE& vm, const char* note, const char* reason);

// A stop signal ends the run as the client's quit does: the signal named in
// the log, and the VM, when it may run, powered off and kept for the
// restart. Returns the temporary exit without a reason.
JOB_EXIT stop_for_signal(VIRTUAL_MACHINE& vm, int sig, bool vm_may_run);
