// The job description "vbox_job.xml": how to build and run the job's VM.
// Fills the job settings of VIRTUAL_MACHINE. Main thread only.
#pragma once

class VIRTUAL_MACHINE;
class XML_READER;

// Resolves "vbox_job.xml" through the client's link files and reads it.
// Returns 0, -108 when the file cannot be opened, -112 when the root element
// is wrong or the file ends before "</vbox_job>".
int parse_job_file(VIRTUAL_MACHINE& vm);

// Reads the job description at path (already resolved).
int parse_job_file_at(VIRTUAL_MACHINE& vm, const char* path);

// Offers the tag just read to the setting readers; true when one took it
// (its value and end tag are then consumed). The job checker uses it too, so
// that it accepts exactly what a run accepts.
bool read_job_setting(XML_READER& xp, VIRTUAL_MACHINE& vm);
