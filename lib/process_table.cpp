// Reading /proc into a PROCESS_TABLE and the queries over it. Stat files are
// read with plain open/read/close so that a scan costs little more than the
// kernel's own work. The CPU query, which the loop runs every ten seconds
// beside a host of hundreds of processes, reads only the tree it sums.
#include "lib/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "lib/clock.h"

namespace {

const char kDefaultProcRoot[] = "/proc";
std::atomic<const char*> g_proc_root{kDefaultProcRoot};

// Clock ticks per second of the stat times.
const double kTicksPerSecond = 100;
const int kNicestPriority = 39;
const size_t kMaxStatLine = 1023;

// One field of the stat line after the command name, 1-based, as we need it.
enum StatField {
    kParentPid = 4,
    kMinorFaults = 10,
    kMajorFaults = 12,
    kUserTicks = 14,
    kSystemTicks = 15,
    kPriority = 18,
    kVirtualSize = 23,
    kResidentPages = 24,
    kLastField = 39,
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// One decimal integer with an optional sign, ending at a blank or the end of
// the text. Huge values saturate rather than wrap.
bool read_integer(const char*& p, long long& value) {
    p = skip_blanks(p);
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long long magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        magnitude = magnitude > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : magnitude * 10 + digit;
    }
    if (*p && !is_blank(*p)) return false;
    long long limit = LLONG_MAX;
    long long clamped = magnitude > static_cast<unsigned long long>(limit)
                            ? limit
                            : static_cast<long long>(magnitude);
    value = negative ? -clamped : clamped;
    return true;
}

long long saturating_add(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

int clamp_to_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool contains_kavro(const char* s) {
    static const char kWord[] = "kavro";
    for (; *s; ++s) {
        size_t i = 0;
        while (kWord[i] && tolower(static_cast<unsigned char>(s[i])) == kWord[i]) ++i;
        if (!kWord[i]) return true;
    }
    return false;
}

// Reads at most kMaxStatLine bytes of root/name/stat into buf; false if the
// process vanished or the file is unreadable.
bool read_stat_file(const char* root, const char* name, char* buf) {
    char path[512];
    int n = snprintf(path, sizeof path, "%s/%s/stat", root, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used < kMaxStatLine) {
        ssize_t got = read(fd, buf + used, kMaxStatLine - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    close(fd);
    buf[used] = '\0';
    return used > 0;
}

void link_children(PROCESS_TABLE& table) {
    for (auto& item : table) {
        auto parent = table.find(item.second.parent_pid);
        if (parent != table.end()) parent->second.children.push_back(item.first);
    }
}

void add_times(const PROCESS_ENTRY& e, double& user, double& kernel) {
    user += e.user_time;
    kernel += e.kernel_time;
}

void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        if (pid > 0) kill(pid, sig);
    }
}

// True while some listed process is still an unreaped child of ours. A child
// that has exited is reaped here, which is what removes it from the list.
bool any_child_alive(const std::vector<int>& pids) {
    bool alive = false;
    for (int pid : pids) {
        int status;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) alive = true;
    }
    return alive;
}

bool parse_stat_line(const char* line, int own_pid, PROCESS_ENTRY& entry) {
    const char* p = line;
    long long pid;
    if (!read_integer(p, pid) || pid <= 0 || pid > INT_MAX) return false;
    p = skip_blanks(p);
    if (*p != '(') return false;
    const char* name = p + 1;
    const char* name_end = strrchr(name, ')');
    if (!name_end || name_end == name) return false;
    p = skip_blanks(name_end + 1);
    if (!*p) return false;  // the state letter
    ++p;

    long long field[kLastField + 1] = {0};
    for (int i = 4; i <= kLastField; ++i) {
        if (!read_integer(p, field[i])) return false;
    }

    entry.pid = static_cast<int>(pid);
    size_t name_len = static_cast<size_t>(name_end - name);
    if (name_len >= sizeof entry.command) name_len = sizeof entry.command - 1;
    memcpy(entry.command, name, name_len);
    entry.command[name_len] = '\0';
    entry.parent_pid = clamp_to_int(field[kParentPid]);
    entry.page_faults = clamp_to_int(saturating_add(field[kMinorFaults], field[kMajorFaults]));
    entry.user_time = static_cast<double>(field[kUserTicks]) / kTicksPerSecond;
    entry.kernel_time = static_cast<double>(field[kSystemTicks]) / kTicksPerSecond;
    entry.low_priority = field[kPriority] == kNicestPriority;
    entry.virtual_size = static_cast<double>(field[kVirtualSize]);
    static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
    entry.resident_size = static_cast<double>(field[kResidentPages]) * page_size;
    entry.is_own_family = entry.pid == own_pid || contains_kavro(entry.command);
    entry.walk_done = false;
    return true;
}

// Appends the pids listed in one task's children file; false when it cannot
// be opened.
bool read_children_file(const char* path, std::vector<int>& pids) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    const char* p = text.c_str();
    long long pid;
    while (*skip_blanks(p) && read_integer(p, pid)) {
        if (pid > 0 && pid <= INT_MAX) pids.push_back(static_cast<int>(pid));
    }
    return true;
}

// The children of every thread of pid: a process started by any thread is
// listed under that thread only. False when the kernel keeps no such lists
// (the main thread's file is missing although the process is there).
bool read_children_of(const char* root, int pid, std::vector<int>& pids) {
    char path[512];
    snprintf(path, sizeof path, "%s/%d/task/%d/children", root, pid, pid);
    if (!read_children_file(path, pids)) return errno != ENOENT;
    snprintf(path, sizeof path, "%s/%d/task", root, pid);
    DIR* dir = opendir(path);
    if (!dir) return true;
    while (const dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        if (atoi(d->d_name) == pid) continue;
        snprintf(path, sizeof path, "%s/%d/task/%s/children", root, pid, d->d_name);
        read_children_file(path, pids);
    }
    closedir(dir);
    return true;
}

}  // namespace

bool read_process_tree(PROCESS_TABLE& table, int pid, const char* root) {
    table.clear();
    char line[kMaxStatLine + 1];
    int own_pid = getpid();
    std::vector<int> pending{pid};
    while (!pending.empty()) {
        int next = pending.back();
        pending.pop_back();
        if (table.count(next)) continue;
        char name[16];
        snprintf(name, sizeof name, "%d", next);
        PROCESS_ENTRY entry;
        // A process that has gone, or whose stat line does not parse, drops
        // out with its subtree, as it would from a full scan.
        if (!read_stat_file(root, name, line) || !parse_stat_line(line, own_pid, entry) ||
            entry.pid != next) {
            continue;
        }
        std::vector<int> children;
        if (!read_children_of(root, next, children)) {
            if (next == pid) return false;
            continue;
        }
        table.emplace(next, std::move(entry));
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    link_children(table);
    return true;
}

bool parse_proc_stat_line(const char* line, PROCESS_ENTRY& entry) {
    return parse_stat_line(line, getpid(), entry);
}

void set_proc_root(const char* root) {
    g_proc_root.store(root ? root : kDefaultProcRoot);
}

const char* proc_root() {
    return g_proc_root.load();
}

int procinfo_setup(PROCESS_TABLE& table) {
    return procinfo_setup(table, proc_root());
}

int procinfo_setup(PROCESS_TABLE& table, const char* root) {
    table.clear();
    DIR* dir = opendir(root);
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open %s\n", root);
        return 0;
    }
    char line[kMaxStatLine + 1];
    int own_pid = getpid();
    while (const dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        if (!read_stat_file(root, d->d_name, line)) continue;
        PROCESS_ENTRY entry;
        if (!parse_stat_line(line, own_pid, entry)) continue;
        // /proc lists pids in rising order, so the end is the right hint.
        table.emplace_hint(table.end(), entry.pid, std::move(entry));
    }
    closedir(dir);
    link_children(table);
    return 0;
}

double tree_cpu_seconds(int pid) {
    PROCESS_TABLE table;
    if (pid <= 0 || !read_process_tree(table, pid, proc_root())) procinfo_setup(table);
    return tree_cpu_seconds(table, pid);
}

// Depth first with an explicit stack, so a long chain of processes cannot
// exhaust ours. Meeting an already walked child ends that parent's walk.
double tree_cpu_seconds(PROCESS_TABLE& table, int pid) {
    auto root = table.find(pid);
    if (root == table.end()) return 0;
    double user = 0, kernel = 0;
    root->second.walk_done = root->second.is_own_family = true;
    add_times(root->second, user, kernel);
    std::vector<std::pair<const PROCESS_ENTRY*, size_t>> stack{{&root->second, 0}};
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second >= top.first->children.size()) {
            stack.pop_back();
            continue;
        }
        auto child = table.find(top.first->children[top.second++]);
        if (child == table.end()) continue;
        PROCESS_ENTRY& e = child->second;
        if (e.walk_done) {
            top.second = top.first->children.size();
            continue;
        }
        e.walk_done = e.is_own_family = true;
        add_times(e, user, kernel);
        stack.emplace_back(&e, 0);
    }
    return user + kernel;
}

void list_descendants(int pid, std::vector<int>& list) {
    PROCESS_TABLE table;
    procinfo_setup(table);
    list_descendants(table, pid, list);
}

// Each process is listed once and the starting one never, even if a table
// read while processes came and went holds a cycle of parent links.
void list_descendants(const PROCESS_TABLE& table, int pid, std::vector<int>& list) {
    list.clear();
    auto root = table.find(pid);
    if (root == table.end()) return;
    std::unordered_set<int> visited{pid};
    std::vector<std::pair<const PROCESS_ENTRY*, size_t>> stack{{&root->second, 0}};
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second >= top.first->children.size()) {
            stack.pop_back();
            continue;
        }
        int child_pid = top.first->children[top.second++];
        if (!visited.insert(child_pid).second) continue;
        list.push_back(child_pid);
        auto child = table.find(child_pid);
        if (child != table.end()) stack.emplace_back(&child->second, 0);
    }
}

void stop_or_continue_descendants(bool resume) {
    std::vector<int> pids;
    list_descendants(getpid(), pids);
    signal_all(pids, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child_pid) {
    std::vector<int> pids;
    list_descendants(getpid(), pids);
    if (child_pid == 0) {
        signal_all(pids, SIGTERM);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int round = 0; round < 10; ++round) {
        if (!any_child_alive(pids)) return;
        sleep_seconds(1);
    }
    signal_all(pids, SIGTERM);
    list_descendants(getpid(), pids);
    signal_all(pids, SIGTERM);
}
