// The job logs that the paths given to "keldrun --explain" name: a file is
// taken as it is, whatever its name; a directory is searched, through all its
// subdirectories, for files named "stderr.txt". Symbolic links are followed,
// but every directory and every file is visited once, so that a link back up
// the tree (or a path given twice) neither loops nor counts a log twice.
// Entries are visited in name order, so that two runs list the same files in
// the same order. One thread.
#pragma once

#include <functional>
#include <set>
#include <string>

// The name of the log in a slot directory.
extern const char JOB_LOG_NAME[];

struct LOG_FILE_FINDER {
    // Called with each log's path, joined from the path given.
    std::function<void(const std::string& path)> on_log;
    // Called for a path that does not exist, a directory that cannot be
    // listed, and anything that is neither a file nor a directory (error is
    // an errno value; EINVAL for the last).
    std::function<void(const std::string& path, int error)> on_error;

    // Visits path; may be called for several paths in turn.
    void find(const std::string& path);

  private:
    struct KEY {
        unsigned long long dev, ino;
        bool operator<(const KEY& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    };
    void visit_directory(const std::string& path, KEY key);
    void visit_entry(const std::string& dir, const std::string& name, unsigned char type,
                     KEY entry_key);
    void visit_log(const std::string& path, KEY key);

    std::set<KEY> seen_directories_;
    std::set<KEY> seen_logs_;
};
