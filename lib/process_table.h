// The /proc process table: one snapshot of every process, read afresh for each
// query and dropped after it, and the queries built on it (CPU time of a
// process tree, descendants, signalling the wrapper's own descendants).
//
// Seam: every read goes below proc_root(), "/proc" unless a test points it at
// a fake tree with set_proc_root(). procinfo_setup() also takes an explicit
// root, and the queries come in forms over a table already built, so a test
// can use a fake tree without touching the process-wide setting.
//
// Threads: each query builds its own table, so queries may run on any thread
// at once. set_proc_root() is meant for test set-up, before queries run.
// Nothing here reports an error: an unreadable root gives an empty table.
#pragma once

#include <map>
#include <vector>

// One process as read from its stat file.
class PROCESS_ENTRY {
  public:
    int pid = 0;
    int parent_pid = 0;
    double virtual_size = 0;   // bytes
    double resident_size = 0;  // bytes
    int page_faults = 0;       // minor plus major
    double user_time = 0;      // seconds
    double kernel_time = 0;    // seconds
    // The wrapper itself, a command name containing "kavro" in any case, or a
    // process reached by the CPU-time tree walk.
    bool is_own_family = false;
    bool low_priority = false;  // nice 19
    char command[256] = {0};
    bool walk_done = false;
    std::vector<int> children;
};

// Ordered by pid.
using PROCESS_TABLE = std::map<int, PROCESS_ENTRY>;

// Root of the process file system; set_proc_root(nullptr) restores "/proc".
// The string must outlive every query that may read it.
void set_proc_root(const char* root);
const char* proc_root();

// Parses one stat line into entry (fields the line does not carry are left
// as they are). False when the line does not hold all the fields we expect.
// The command name ends at the line's last ")", so names holding ")" parse.
bool parse_proc_stat_line(const char* line, PROCESS_ENTRY& entry);

// Scans root into table (emptied first) and links children; always 0.
int procinfo_setup(PROCESS_TABLE& table);
int procinfo_setup(PROCESS_TABLE& table, const char* root);

// Reads only pid and its descendants into table (emptied first), following
// the kernel's per-thread children lists under root, and links children as
// procinfo_setup does. False when the kernel offers no such lists; the table
// is then to be built by procinfo_setup instead. A pid that is not running
// gives an empty table.
bool read_process_tree(PROCESS_TABLE& table, int pid, const char* root);

// User plus system seconds of pid and all its descendants; 0 when pid is not
// in the table. The pid form reads only the tree when the kernel lists
// children, else the whole of /proc. The table form marks the walked entries.
double tree_cpu_seconds(int pid);
double tree_cpu_seconds(PROCESS_TABLE& table, int pid);

// Ids of all descendants of pid, depth first, parents before their children.
void list_descendants(int pid, std::vector<int>& list);
void list_descendants(const PROCESS_TABLE& table, int pid, std::vector<int>& list);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void stop_or_continue_descendants(bool resume);

// child_pid 0: SIGTERM to every descendant of this process, no waiting.
// Otherwise SIGTERM to child_pid, then up to 10 one-second rounds until no
// listed descendant is still a live child of ours (exited children are
// reaped); if they outlast that, SIGTERM to every descendant, old and new.
void terminate_descendants(int child_pid);
