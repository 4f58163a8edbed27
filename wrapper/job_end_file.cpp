// Reading and crash-safe writing of the job's end record.
#include "wrapper/job_end_file.h"

#include <stdio.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"

// Keeps a job's end on disk as one line of text: its status, the VM's name and the cause. Saving
// and loading mirror each other, so a change to the line's layout must be made in both. The last
// two functions tie this pair to the fixed file name and to one VM's name.
const char* const JOB_END_FILENAME = "vbox_job_end.txt";

int save_job_end_file(const char* path, const JOB_END& end) {
    // A name with a blank or line feed could not be read back as one word.
    if (end.vm_name.empty() || end.vm_name.find_first_of(" \t\r\n") != std::string::npos)
        return ERR_INVALID_PARAM;
    return replace_file_durably(path, std::to_string(end.status) + " " + end.vm_name + " " +
                                          end_cause_name(end.cause) + "\n");
}

bool load_job_end_file(const char* path, JOB_END& end) {
    std::string text;
    if (load_file_string(path, text, 4096, false) != 0) return false;
    int status = 0, used = 0;
    char name[256], cause_name[64];
    // The line is only whole with its line feed.
    if (sscanf(text.c_str(), "%d %255s %63s%n", &status, name, cause_name, &used) != 3)
        return false;
    // The count from %n marks where the cause ended; exactly one line feed may follow, so a line
    // cut short or one with extra text is refused.
    if (text.compare(static_cast<size_t>(used), std::string::npos, "\n") != 0) return false;
    END_CAUSE cause = CAUSE_UNKNOWN;
    if (!end_cause_from_name(cause_name, cause)) return false;
    // Filled only after the last check, so a refused record leaves the caller's end untouched.
    end.status = status;
    end.vm_name = name;
    end.cause = cause;
    return true;
}

void record_job_end(const std::string& vm_name, int status, END_CAUSE cause) {
    JOB_END end;
    end.status = status;
    end.vm_name = vm_name;
    end.cause = cause;
    int rc = save_job_end_file(JOB_END_FILENAME, end);
    if (rc == 0) return;
    log_msg(
        "ERROR: Could not record the job's end in %s: %s (%d); a restart after a crash from "
        "here on would not know that the job ended.\n",
        JOB_END_FILENAME, error_text(rc), rc);
}

// On a name mismatch end has already been overwritten with the other VM's record, so use it only
// after true.
bool recorded_job_end(const std::string& vm_name, JOB_END& end) {
    return load_job_end_file(JOB_END_FILENAME, end) && end.vm_name == vm_name;
}
