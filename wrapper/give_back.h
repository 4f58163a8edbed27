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
