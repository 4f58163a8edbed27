// Reading the logs under the paths given; see explain_command.h.
#include "wrapper/explain_command.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "wrapper/explain_report.h"
#include "wrapper/job_log_reader.h"
#include "wrapper/log_file_finder.h"

namespace {

// Most of a log's cost is the kernel's (open, read, close); several readers
// at once keep more of a disk's queue busy and more cores at work.
size_t reader_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::min<size_t>(EXPLAIN_READERS_MAX, cores ? cores : 1);
}

// Reads every log of the batch into ends, in several threads.
void read_batch(const std::vector<std::string>& logs, std::vector<JOB_END>& ends) {
    ends.assign(logs.size(), JOB_END());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < logs.size(); i = next++)
            ends[i] = read_job_end(logs[i].c_str());
    };
    std::vector<std::thread> helpers;
    size_t wanted = std::min(reader_threads(), logs.size() / 16 + 1);
    for (size_t t = 1; t < wanted; t++) {
        // Without more threads the main one reads them all.
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

int run_explain_command(const std::vector<std::string>& paths, bool csv, FILE* out, FILE* err) {
    bool trouble = false;
    size_t errors = 0;
    CAUSE_TABLE table;
    // Logs are read a batch at a time and told in the order the walk found them.
    std::vector<std::string> batch;
    std::vector<JOB_END> ends;
    auto flush_batch = [&] {
        read_batch(batch, ends);
        for (size_t i = 0; i < batch.size(); i++) {
            if (ends[i].reading == READ_FAILED) {
                trouble = true;
                fprintf(err, "keldrun: %s: can't read it: %s\n", batch[i].c_str(),
                        strerror(ends[i].error));
            }
            table.add(ends[i]);
            if (csv) fputs(csv_row(batch[i], ends[i]).c_str(), out);
        }
        batch.clear();
    };
    LOG_FILE_FINDER finder;
    finder.on_error = [&](const std::string& path, int error) {
        flush_batch();
        trouble = true;
        errors++;
        fprintf(err, "keldrun: %s: %s\n", path.c_str(),
                error == EINVAL ? "neither a file nor a directory" : strerror(error));
    };
    finder.on_log = [&](const std::string& path) {
        batch.push_back(path);
        if (batch.size() == EXPLAIN_BATCH) flush_batch();
    };
    if (csv) fputs(CSV_HEADER, out);
    // A path already named as missing needs no second line saying it held no log.
    bool some_path_read = false;
    for (const std::string& path : paths) {
        size_t errors_before = errors;
        finder.find(path);
        if (errors == errors_before) some_path_read = true;
    }
    flush_batch();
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
