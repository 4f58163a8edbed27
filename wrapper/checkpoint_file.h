// The checkpoint file "vbox_checkpoint.txt" in the slot directory: one line
// "elapsed cpu pf_host_port remote_desktop_port" that survives restarts of
// the wrapper. Main thread only.
#pragma once

class VIRTUAL_MACHINE;
struct JOB_STATE;

struct CHECKPOINT {
    double elapsed_time = 0;
    double cpu_time = 0;
    int pf_host_port = 0;
    int remote_desktop_port = 0;
};

extern const char* const CHECKPOINT_FILENAME;  // "vbox_checkpoint.txt"

// Reads path into cp. cp is reset to zeros first and stays so unless all four
// values are read: a missing, partial or damaged file means a fresh start.
void load_checkpoint_file(const char* path, CHECKPOINT& cp);

// Replaces path crash-safely: the line goes to the temporary file path
// ".new" beside it, which is flushed, synced and renamed over path; the directory is synced
// too, so that the new name survives a power cut. On any failure the previous
// file is left as it was. Returns 0 or a negative error code.
int save_checkpoint_file(const char* path, const CHECKPOINT& cp);

// The job's checkpoint in the slot directory; all zeros when there is no
// complete one.
CHECKPOINT load_checkpoint();
// A checkpoint that cannot be written leaves the previous one. Returns 0 or
// the negative error code.
int save_checkpoint(const CHECKPOINT& cp);
// What a checkpoint taken now holds: the job's elapsed and CPU time and the
// ports the VM forwards, which it owns.
CHECKPOINT checkpoint_of(const JOB_STATE& job, const VIRTUAL_MACHINE& vm);
// Writes an ERROR line naming the code when rc is not 0: a restart would
// resume from an older state, and the volunteer should learn why.
void log_checkpoint_failure(int rc);
