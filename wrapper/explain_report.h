// What "keldrun --explain" prints: a table of the jobs' causes with their
// counts, shares and VirtualBox versions, or (--csv) one row per log.
//
// A cause read from an older keldrun's lines, which wrote no verdict, is
// marked " (inferred)" in both; a keldrun log whose last run recorded no end
// is "unfinished"; a file that is no keldrun log, or that could not be read,
// is "unreadable". One thread.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "wrapper/job_log_reader.h"

extern const char INFERRED_MARK[];  // " (inferred)"
extern const char CSV_HEADER[];     // with its line feed

// The cause column of a log: the cause, marked as above.
std::string cause_label(const JOB_END& end);

// One CSV row for the log at path, with its line feed; fields quoted where
// they hold a comma, a double quote or a line break.
std::string csv_row(const std::string& path, const JOB_END& end);

// One field as CSV writes it.
std::string csv_field(const std::string& value);

class CAUSE_TABLE {
  public:
    void add(const JOB_END& end);
    size_t files() const { return files_; }
    // The table, largest cause first, and a line that sums it up.
    void print(FILE* out) const;

  private:
    struct ROW {
        size_t files = 0;
        std::map<std::string, size_t> versions;
    };
    std::map<std::string, ROW> rows_;
    size_t files_ = 0;
    size_t verdicts_ = 0;
    size_t inferred_ = 0;
    size_t unfinished_ = 0;
    size_t unreadable_ = 0;
};

// Versions named in a table row before the rest are only counted.
constexpr size_t VERSIONS_SHOWN = 6;
