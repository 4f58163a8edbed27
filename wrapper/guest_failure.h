// The guest's own report that its job failed: a file in "shared", named by
// the job's guest_failure_file, whose first line is the exit status the job
// is to end with (1 to 255, none that keldrun gives itself), optionally
// followed by a blank and a short text for the log. Without it, a guest that
// met an error and powered the VM off would end as a success. Main thread
// only.
#pragma once

#include <string>

// Most of the file that is read; its first line is all that counts.
constexpr size_t GUEST_FAILURE_MAX_BYTES = 4096;
// Most of the guest's text that reaches the log.
constexpr size_t GUEST_FAILURE_TEXT_MAX = 200;

struct GUEST_FAILURE {
    bool reported = false;  // the guest has reported a failure
    bool usable = false;    // with a status it may choose
    int status = 0;         // the status the job ends with
    std::string text;       // what the guest wrote after the status, printable
    std::string problem;    // why the status is not usable
};

// The statuses keldrun gives itself, which the guest may not choose: a
// project could not tell its guest's report from keldrun's own end.
bool is_status_keldrun_gives(int status);

// Reads the file's content. `whole`: the file is complete (the VM has
// stopped); otherwise only a first line ended by a line feed counts, since
// the guest may still be writing it. An unusable status still reports the
// failure, ending with 194: the VM stopped without a status of its own.
GUEST_FAILURE parse_guest_failure(const std::string& content, bool whole);

// shared_dir/name, never read through a link. Not reported when there is no
// such file.
GUEST_FAILURE read_guest_failure(const char* shared_dir, const std::string& name, bool whole);
