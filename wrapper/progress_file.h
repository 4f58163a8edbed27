// The fraction-done file the guest appends numbers to. Main thread only.
#pragma once

struct JOB_DESCRIPTION;

// Reads the last number that starts a line within the final 32 bytes of the
// file at path (the whole file when it is shorter) and stores it in fraction,
// clamped to 0..1; 0 when no line there starts with a number. A missing file,
// a link or anything but a regular file leaves fraction unchanged.
void read_fraction_file(const char* path, double& fraction);

// The job's fraction-done file, named by the job setting fraction_done_filename.
void read_progress_file(double& fraction, const JOB_DESCRIPTION& job);
