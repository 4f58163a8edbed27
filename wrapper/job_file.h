// The job description "vbox_job.xml": how to build and run the job's VM.
// Fills a JOB_DESCRIPTION from the table of job_keys.h.
// Main thread only.
#pragma once

struct JOB_DESCRIPTION;

// Resolves "vbox_job.xml" through the client's link files and reads it.
// Returns 0, -108 when the file cannot be opened, -112 when the root element
// is wrong or the file ends before "</vbox_job>". Every unexpected token and
// refused value is logged, unless log_each is false: a run that has logged
// the checker's findings for the file (with their lines) says each problem
// once, in those words.
int parse_job_file(JOB_DESCRIPTION& job, bool log_each = true);

// Reads the job description at path (already resolved).
int parse_job_file_at(JOB_DESCRIPTION& job, const char* path, bool log_each = true);
