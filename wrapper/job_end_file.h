// The record of a job's end, "vbox_job_end.txt" in the slot directory: the
// status the job ends with and the VM it ran in. It is written before the
// end's clean-up deletes anything (the VM, its snapshots, the disk image), so
// that a keldrun killed between that clean-up and the client's finish marker
// leaves the end known: the restart ends the job again with the same status
// instead of looking for a disk image that is gone. Main thread only.
#pragma once

#include <string>

#include "api/end_cause.h"

extern const char* const JOB_END_FILENAME;  // "vbox_job_end.txt"

struct JOB_END {
    int status = 0;
    std::string vm_name;  // the job's VM base name: the record's owner
    END_CAUSE cause = CAUSE_UNKNOWN;
};

// One line "STATUS VM_NAME CAUSE", written crash-safely. 0 or a negative code.
int save_job_end_file(const char* path, const JOB_END& end);
// True when path holds a whole record; end is filled from it.
bool load_job_end_file(const char* path, JOB_END& end);

// Records the end of the job whose VM is vm_name, in the slot; a failure is
// logged, and the end goes on (the client may still learn it).
void record_job_end(const std::string& vm_name, int status, END_CAUSE cause);
// True when the slot holds the end of the job whose VM is vm_name.
bool recorded_job_end(const std::string& vm_name, JOB_END& end);
