// Small POSIX helpers shared by the VirtualBox stand-in's two programs:
// files, paths, time, UUIDs, JSON quoting, process probes and the state lock.
// Everything here is single-threaded and returns 0 / -1 style statuses.
#pragma once

#include <string>
#include <vector>

namespace vboxstub {

// Reads the whole file; returns 0, or -1 when it cannot be opened.
int read_file(const std::string& path, std::string& out);
// Replaces the file through a temporary sibling and rename, so readers never
// see a half-written file.
int write_file_atomic(const std::string& path, const std::string& text);
// Appends with one write(2) on an O_APPEND descriptor.
int append_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
int make_dirs(const std::string& path);  // mkdir -p
int remove_tree(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
std::string absolute_path(const std::string& path);  // against the cwd, no symlink resolution

std::vector<std::string> split(const std::string& text, char sep);
std::string trim(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
bool iequals(const std::string& a, const std::string& b);
std::string lower(const std::string& text);
// Parses a whole decimal number; false on junk or overflow.
bool parse_long(const std::string& text, long& value);
bool parse_double(const std::string& text, double& value);

double wall_seconds();
double mono_seconds();
void sleep_for(double seconds);
// "HH:MM:SS.ffffff", the stamp VirtualBox puts in front of every log line.
std::string log_stamp(double elapsed);
std::string iso_time(double wall);  // 2026-01-02T03:04:05.678000000Z

std::string new_uuid();
std::string json_quote(const std::string& text);

// True while the process exists and is not a zombie.
bool process_alive(int pid);

// Holds an exclusive fcntl lock on a file for its lifetime.
class FILE_LOCK {
  public:
    explicit FILE_LOCK(const std::string& path);
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;
    bool held() const { return fd >= 0; }
    void acquire(const std::string& path);  // waits; no-op while held
    void release();

  private:
    int fd = -1;
};

}  // namespace vboxstub
