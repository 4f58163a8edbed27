// The job description "vbox_job.xml": how to build and run the job's VM.
// Fills the job settings of VIRTUAL_MACHINE. Main thread only.
#pragma once

class VIRTUAL_MACHINE;

// Resolves "vbox_job.xml" through the client's link files and reads it.
// Returns 0, -108 when the file cannot be opened, -112 when the root element
// is wrong or the file ends before "</vbox_job>".
int parse_job_file(VIRTUAL_MACHINE& vm);

// Reads the job description at path (already resolved).
int parse_job_file_at(VIRTUAL_MACHINE& vm, const char* path);
