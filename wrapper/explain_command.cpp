// Reading the logs under the paths given; see explain_command.h.
#include "wrapper/explain_command.h"

#include <errno.h>
#include <string.h>

#include "wrapper/explain_report.h"
#include "wrapper/job_log_reader.h"
#include "wrapper/log_file_finder.h"

int run_explain_command(const std::vector<std::string>& paths, bool csv, FILE* out, FILE* err) {
    bool trouble = false;
    size_t errors = 0;
    CAUSE_TABLE table;
    LOG_FILE_FINDER finder;
    finder.on_error = [&](const std::string& path, int error) {
        trouble = true;
        errors++;
        fprintf(err, "keldrun: %s: %s\n", path.c_str(),
                error == EINVAL ? "neither a file nor a directory" : strerror(error));
    };
    finder.on_log = [&](const std::string& path) {
        JOB_END end = read_job_end(path.c_str());
        if (end.reading == READ_FAILED) {
            trouble = true;
            fprintf(err, "keldrun: %s: can't read it: %s\n", path.c_str(), strerror(end.error));
        }
        table.add(end);
        if (csv) fputs(csv_row(path, end).c_str(), out);
    };
    if (csv) fputs(CSV_HEADER, out);
    // A path already named as missing needs no second line saying it held no log.
    bool some_path_read = false;
    for (const std::string& path : paths) {
        size_t errors_before = errors;
        finder.find(path);
        if (errors == errors_before) some_path_read = true;
    }
    if (table.files() == 0) {
        trouble = true;
        if (some_path_read) {
            fprintf(err, "keldrun: no %s found in %s\n", JOB_LOG_NAME,
                    paths.size() == 1 ? paths[0].c_str() : "the paths given");
        }
    } else if (!csv) {
        table.print(out);
    }
    fflush(err);
    bool written = fflush(out) == 0 && !ferror(out);
    return trouble || !written ? 1 : 0;
}
