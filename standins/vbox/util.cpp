// Small POSIX helpers of the VirtualBox stand-in (see util.h).
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboxstub {

int read_file(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that arrives before any byte was read makes read fail with EINTR; trying again
        // keeps that from cutting the text short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// write may accept fewer bytes than asked, so done counts what has gone out and each round sends
// the rest. With 10 bytes and a first write of 4, the second starts at offset 4 and asks for 6.
static int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int write_file_atomic(const std::string& path, const std::string& text) {
    // The temporary name sits in the same directory because rename cannot cross file systems, and
    // the pid keeps two processes that write the same path off each other's temporary.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = write_all(fd, text);
    if (close(fd) != 0) rc = -1;
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -1;
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

int append_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = write_all(fd, text);
    close(fd);
    return rc;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_dirs(const std::string& path) {
    // An existing directory ends the recursion. For a/b/c with only a present, the calls go up to
    // a, then create a/b and a/b/c on the way back.
    if (path.empty() || is_directory(path)) return 0;
    std::string parent = dir_name(path);
    // dir_name returns "/" for "/" and "." for ".", so this test stops the function from calling
    // itself on the same path.
    if (parent != path && make_dirs(parent) != 0) return -1;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return 0;
}

int remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link inside the tree is itself unlinked and the
    // directory it points to keeps its contents. A path that is not there counts as removed.
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (dir) {
            while (struct dirent* e = readdir(dir)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(dir);
        }
        return rmdir(path.c_str());
    }
    return unlink(path.c_str());
}

std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string rel = path;
    while (starts_with(rel, "./")) rel = rel.substr(2);
    return rel.empty() ? std::string(cwd) : std::string(cwd) + "/" + rel;
}

// The result has one more part than text has separators, so it is never empty: "a,,b" gives "a",
// "" and "b", and empty text gives one empty part. poll_control in vm_main.cpp counts on this when
// it drops the last part.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool iequals(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool parse_long(const std::string& text, long& value) {
    if (text.empty()) return false;
    // strtol reports overflow through errno and never clears it, so it is reset first. value is
    // assigned after both checks, so a failed parse leaves the caller's number alone.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

bool parse_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod also accepts words such as "inf" and "nan", which isfinite turns away; a trailing
    // character, as in "1.5x", fails the test on *end.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double mono_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the time left in its second argument; passing ts for both makes a retry
    // after a signal sleep only for the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string log_stamp(double elapsed) {
    if (elapsed < 0) elapsed = 0;
    // One whole number of microseconds feeds all four fields, so they cannot disagree through
    // rounding. 3725.5 becomes 3725500000, secs is 3725 and the stamp reads 01:02:05.500000.
    long long micros = static_cast<long long>(elapsed * 1e6);
    long long secs = micros / 1000000;
    char buf[64];
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", secs / 3600, secs / 60 % 60, secs % 60,
             micros % 1000000);
    return buf;
}

std::string iso_time(double wall) {
    time_t secs = static_cast<time_t>(wall);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    int nanos = static_cast<int>((wall - static_cast<double>(secs)) * 1e9);
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
    return buf;
}

std::string new_uuid() {
    unsigned char b[16] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    if (fd >= 0) close(fd);
    if (!ok) {
        srand(static_cast<unsigned>(mono_seconds() * 1e6) ^ static_cast<unsigned>(getpid()));
        for (unsigned char& c : b) c = static_cast<unsigned char>(rand());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char buf[40];
    snprintf(buf, sizeof buf,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return buf;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    // The loop reads unsigned bytes so that UTF-8 bytes from 0x80 up pass through unchanged; as
    // signed chars they would be negative and be taken for control characters.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks the target. An error other than ESRCH, such as EPERM
    // for another user's process, still means that the pid exists.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A reaper-less container keeps exited processes as zombies: they are gone for us.
    std::string stat;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return true;
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the last ')' is what ends it. In "42 (a) b) S 1" the state S sits two characters after
    // that one.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

FILE_LOCK::FILE_LOCK(const std::string& path) {
    acquire(path);
}

void FILE_LOCK::acquire(const std::string& path) {
    if (fd >= 0) return;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    // memset left l_start and l_len at 0, which together with SEEK_SET locks the file from its
    // first byte to its end, however long it grows.
    fl.l_whence = SEEK_SET;
    // F_SETLKW waits until the lock is free. A failure other than an interrupted wait closes the
    // descriptor again, so once acquire returns, held() is true only with the lock in hand.
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            close(fd);
            fd = -1;
            return;
        }
    }
}

FILE_LOCK::~FILE_LOCK() {
    release();
}

void FILE_LOCK::release() {
    if (fd >= 0) close(fd);  // closing drops the fcntl lock
    // With fd back at -1, a second release, or the destructor after an explicit one, does nothing,
    // and acquire can be used again.
    fd = -1;
}

}  // namespace vboxstub
