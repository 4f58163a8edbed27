// The job description checker: every problem a run of this vbox_job.xml
// would trip over, each with its line, found without a VM or a client.
// "--check-job" prints the findings; every run logs them as WARNING lines
// and still goes on as the reader allows. Values are judged by the run's own
// setting table (job_keys.h), so the checker accepts exactly what a run
// accepts and says what a run does with every value.
// Main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wrapper/job_elements.h"

struct JOB_CHECK_INPUT {
    JOB_CHECK_INPUT(std::string path, std::string slot_dir, std::string disk_image)
        : path(std::move(path)), slot_dir(std::move(slot_dir)), disk_image(std::move(disk_image)) {}

    std::string path;        // the job description to read
    std::string slot_dir;    // where a run finds the files the job names
    std::string disk_image;  // the disk image file name a run would use
    // A path to look for instead of disk_image in slot_dir, for a job file
    // checked away from its image; "" for none.
    std::string disk_image_path;
    bool check_disk_image = true;
    double thread_count = 0;  // "--nthreads", which decides the VM's CPU count
    bool by_hand = false;     // a person runs the check: findings may name its options
};

enum { JOB_CHECK_CLEAN = 0, JOB_CHECK_PROBLEMS = 1, JOB_CHECK_UNREADABLE = 2 };

// Fills findings, ordered by line (those about the whole file last), the
// same text on several lines counted on its first, and returns one of the
// codes above. Writes no file and no log line.
int check_job_file(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& findings);

// The known setting nearest to name, or "" when none is near enough to be a
// plausible misspelling of it.
std::string nearest_job_key(const std::string& name);

// The most bytes of findings a run logs for its job description; with the
// prefixes and the closing count this keeps any job file, however large or
// broken, well inside 1 MB of the slot's log.
constexpr size_t JOB_FINDINGS_LOG_MAX = 256 * 1024;

// Logs the findings as "WARNING: FILE:LINE: text" lines, up to
// JOB_FINDINGS_LOG_MAX bytes of them, then one line that counts the rest.
void log_job_findings(const std::string& file, const std::vector<JOB_FINDING>& findings);

// "FILE:LINE: text", or "FILE: text" for line 0.
std::string format_finding(const std::string& file, const JOB_FINDING& f);
