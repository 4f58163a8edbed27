// The job description checker: every problem a run of this vbox_job.xml
// would trip over, each with its line, found without a VM or a client.
// "--check-job" prints the findings; every run logs them as WARNING lines
// and still goes on as the reader allows. Values are judged by the run's own
// setting readers, so the checker accepts exactly what a run accepts.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "wrapper/job_elements.h"

struct JOB_CHECK_INPUT {
    std::string path;        // the job description to read
    std::string slot_dir;    // where a run finds the files the job names
    std::string disk_image;  // the disk image file name a run would use
};

enum { JOB_CHECK_CLEAN = 0, JOB_CHECK_PROBLEMS = 1, JOB_CHECK_UNREADABLE = 2 };

// Fills findings, ordered by line (those about the whole file last), and
// returns one of the codes above. Writes no file and no log line.
int check_job_file(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& findings);

// The known setting nearest to name, or "" when none is near enough to be a
// plausible misspelling of it.
std::string nearest_job_key(const std::string& name);

// "FILE:LINE: text", or "FILE: text" for line 0.
std::string format_finding(const std::string& file, const JOB_FINDING& f);
