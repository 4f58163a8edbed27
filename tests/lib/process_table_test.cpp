// The process table: stat-line parsing and tree walks against a fake /proc
// tree; CPU accounting and signalling against real children of this test,
// which every test kills and reaps before it ends.
#include "lib/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"

namespace {

// A stat line as the kernel writes it (52 fields), with the fields we read.
struct STAT {
    int pid;
    std::string command;
    int parent_pid = 1;
    // In clock ticks, a hundred to the second in these tests: 250 stands for 2.5 s.
    long user_ticks = 0;
    long system_ticks = 0;
    // 20 is the normal priority; stat_line writes the nice value as priority - 20, so 39 gives
    // nice 19.
    int priority = 20;
    long minor_faults = 0;
    long major_faults = 0;
    unsigned long virtual_size = 0;
    long resident_pages = 0;
};

// Field numbers count from 1 as in the kernel's own numbering. The pid, the command and the state
// are the first three, so the loop starts at 4. A smaller fields value cuts the line short to make
// truncated input.
std::string stat_line(const STAT& s, int fields = 52) {
    std::ostringstream out;
    out << s.pid << " (" << s.command << ") S";
    for (int i = 4; i <= fields; ++i) {
        out << ' ';
        switch (i) {
            case 4:
                out << s.parent_pid;
                break;
            case 10:
                out << s.minor_faults;
                break;
            case 12:
                out << s.major_faults;
                break;
            case 14:
                out << s.user_ticks;
                break;
            case 15:
                out << s.system_ticks;
                break;
            case 18:
                out << s.priority;
                break;
            case 19:
                out << s.priority - 20;
                break;
            case 23:
                out << s.virtual_size;
                break;
            case 24:
                out << s.resident_pages;
                break;
            case 25:
                // This is 2^64 - 1, beyond the range of a signed 64-bit number, so a parser that
                // converts each field must cope with it.
                out << "18446744073709551615";
                break;  // "unlimited" rss limit
            default:
                // Filler from 0 to 12 that differs between neighbours, so a parser that is off by
                // one field reads a wrong number: field 16 gives 112 % 13 = 8 and field 17 gives
                // 119 % 13 = 2.
                out << (i * 7 % 13);
                break;
        }
    }
    return out.str() + "\n";
}

std::string make_temp_dir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the finished path afterwards. An empty
    // string tells the caller that it failed.
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}

TEST(ProcStatLineTest, ReadsTheFieldsItNeeds) {
    PROCESS_ENTRY e;
    STAT s{4242, "VBoxHeadless"};
    s.parent_pid = 77;
    s.user_ticks = 250;
    s.system_ticks = 50;
    s.minor_faults = 1000;
    s.major_faults = 23;
    s.virtual_size = 10485760;
    s.resident_pages = 3;
    ASSERT_TRUE(parse_proc_stat_line(stat_line(s).c_str(), e));
    EXPECT_EQ(e.pid, 4242);
    EXPECT_EQ(e.parent_pid, 77);
    EXPECT_STREQ(e.command, "VBoxHeadless");
    EXPECT_DOUBLE_EQ(e.user_time, 2.5);  // ticks are hundredths
    EXPECT_DOUBLE_EQ(e.kernel_time, 0.5);
    // Minor and major faults are added up: 1000 + 23.
    EXPECT_EQ(e.page_faults, 1023);
    EXPECT_DOUBLE_EQ(e.virtual_size, 10485760.0);
    EXPECT_DOUBLE_EQ(e.resident_size, 3.0 * sysconf(_SC_PAGESIZE));
    EXPECT_FALSE(e.low_priority);
    EXPECT_FALSE(e.is_own_family);
    EXPECT_FALSE(e.walk_done);
}

TEST(ProcStatLineTest, CommandNamesAndFlags) {
    // The rows pin two rules. The family name counts in either case and anywhere in the command,
    // but "kavr" is not enough; the low-priority flag is set at 39 and not yet at 38.
    struct Case {
        std::string command;
        int priority;
        bool own_family, low_priority;
    } cases[] = {
        {"Web Content", 20, false, false}, {"(sd-pam)", 20, false, false},
        {"a) (b", 20, false, false},  // the name ends at the line's last ")"
        {"x)", 20, false, false},          {"KAVRO-client", 20, true, false},
        {"my_kAvRo_app", 39, true, true},  {"kavr", 39, false, true},
        {"boinc", 38, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        PROCESS_ENTRY e;
        STAT s{99, c.command};
        s.priority = c.priority;
        s.user_ticks = 7;
        ASSERT_TRUE(parse_proc_stat_line(stat_line(s).c_str(), e));
        EXPECT_EQ(e.command, c.command);
        EXPECT_DOUBLE_EQ(e.user_time, 0.07);  // the fields after the name still line up
        EXPECT_EQ(e.is_own_family, c.own_family);
        EXPECT_EQ(e.low_priority, c.low_priority);
    }
    PROCESS_ENTRY self;
    // The command does not hold the family name, so the flag can only come from the pid being our
    // own.
    ASSERT_TRUE(parse_proc_stat_line(stat_line(STAT{getpid(), "anything"}).c_str(), self));
    EXPECT_TRUE(self.is_own_family);
}

TEST(ProcStatLineTest, LongCommandIsCutToTheBuffer) {
    PROCESS_ENTRY e;
    std::string name(400, 'n');
    ASSERT_TRUE(parse_proc_stat_line(stat_line(STAT{5, name}).c_str(), e));
    // An overlong name is cut rather than refused: 255 characters remain, and the parse still
    // succeeds.
    EXPECT_EQ(std::string(e.command), name.substr(0, 255));
}

TEST(ProcStatLineTest, RejectsLinesItCannotTrust) {
    std::string good = stat_line(STAT{12, "ok"});
    // Several rows are edits of good, which begins "12 (ok) S 1". substr(2) drops the pid so that
    // another can go in front, and find(") S ") + 4 is the first character of the parent pid, so
    // that row reads "12 (ok) S x".
    const std::string cases[] = {
        "",
        "12",
        stat_line(STAT{12, "ok"}, 38),  // one field short
        "12 ok S 1 2 3",
        stat_line(STAT{12, ""}),
        good.substr(0, good.find(')') + 1),
        "0" + good.substr(2),                                      // pid 0
        "-7" + good.substr(2),                                     // never a process group
        std::string(good).replace(good.find(") S ") + 4, 1, "x"),  // a field that is no number
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(line);
        PROCESS_ENTRY e;
        EXPECT_FALSE(parse_proc_stat_line(line.c_str(), e));
    }
}

// A fake /proc: one directory per process holding its stat file.
class FakeProcTest : public ::testing::Test {
  protected:
    std::string root;
    // Paths in order of creation. TearDown goes through them backwards, so the contents of a
    // directory are removed before the directory itself.
    std::vector<std::string> made;

    void SetUp() override {
        root = make_temp_dir("fakeproc");
        ASSERT_FALSE(root.empty());
    }

    void TearDown() override {
        // A root set by a test would outlive the fixture and point at the directory that is about
        // to be removed.
        set_proc_root(nullptr);
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            // unlink refuses a directory, and rmdir then takes over, so the list need not say
            // which kind each path is.
            if (unlink(it->c_str()) != 0) rmdir(it->c_str());
        }
        // This works only on an empty directory, so whatever a test creates below root has to be
        // recorded in made.
        rmdir(root.c_str());
    }

    // mkdir makes one level, so the parent directory must exist already. A failed ASSERT here
    // returns from this helper only; the test carries on with the failure recorded.
    void add_dir(const std::string& name) {
        std::string dir = root + "/" + name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        made.push_back(dir);
    }

    void add_file(const std::string& name, const std::string& text) {
        std::string dir = root + "/" + name;
        // A directory that is already there is reused and not recorded a second time.
        if (access(dir.c_str(), F_OK) != 0) add_dir(name);
        std::string file = dir + "/stat";
        std::ofstream(file) << text;
        made.push_back(file);
    }

    void add(const STAT& s) { add_file(std::to_string(s.pid), stat_line(s)); }

    // root/PID/task/TID/children, as the kernel lists the children of one thread.
    void add_children(int pid, int tid, const std::string& list) {
        std::string task = std::to_string(pid) + "/task";
        // Each level is made separately and only once, so a second thread can share the task
        // directory, as 150 does with thread 100. The directory of the process itself must come
        // from add() first, which is why add_tree runs before add_children_lists.
        if (access((root + "/" + task).c_str(), F_OK) != 0) add_dir(task);
        std::string dir = task + "/" + std::to_string(tid);
        if (access((root + "/" + dir).c_str(), F_OK) != 0) add_dir(dir);
        std::string file = root + "/" + dir + "/children";
        std::ofstream(file) << list;
        made.push_back(file);
    }

    // Children lists matching add_tree's parents. 102 was started by a second
    // thread of 100; 555 has vanished; 200 is listed under 102 although its
    // stat line names another parent, as a list read while 200 was reparented.
    void add_children_lists() {
        add_children(1, 1, "100 200 ");
        add_children(100, 100, "101 ");
        add_children(100, 150, "102 ");
        add_children(101, 101, "103 555 ");
        add_children(102, 102, "200 ");
        add_children(103, 103, "");
        add_children(200, 200, "");
        // The lists repeat the cycle between 300 and 301, so the tree read has to end on a loop
        // just as the full scan does.
        add_children(300, 300, "301 ");
        add_children(301, 301, "300 ");
    }

    // 100 is the VM process: children 101 (with child 103) and 102; 200 is
    // unrelated; 300 and 301 claim each other as parent.
    void add_tree() {
        add(STAT{1, "init", 0, 5, 5});
        // 250 user and 50 system ticks make the 3.0 s that the sums below start from.
        add(STAT{100, "VBoxHeadless", 1, 250, 50});
        add(STAT{101, "helper one", 100, 10, 20});
        add(STAT{102, "helper)two", 100, 1, 2});
        add(STAT{103, "grandchild", 101, 100, 0});
        // 18000 ticks are 180 s, so a sum that takes in this process by mistake is far off.
        add(STAT{200, "unrelated", 1, 9000, 9000});
        add(STAT{300, "loop a", 301, 1, 0});
        add(STAT{301, "loop b", 300, 0, 1});
    }
};

TEST_F(FakeProcTest, ScanSkipsWhatIsNotAReadableProcess) {
    add_tree();
    add_dir("self");                      // not a pid
    add_file("net", "1 (x) S 0");         // not a pid either
    add_dir("555");                       // vanished: no stat file
    add_file("556", "556 (broken) S 1");  // truncated
    PROCESS_TABLE table;
    EXPECT_EQ(procinfo_setup(table, root.c_str()), 0);
    std::vector<int> pids;
    for (const auto& item : table) pids.push_back(item.first);
    // The expected list is in ascending order because iterating the table goes by pid.
    EXPECT_EQ(pids, (std::vector<int>{1, 100, 101, 102, 103, 200, 300, 301}));
    EXPECT_EQ(table[100].children, (std::vector<int>{101, 102}));
    EXPECT_EQ(table[101].children, (std::vector<int>{103}));
    EXPECT_EQ(table[1].children, (std::vector<int>{100, 200}));
    EXPECT_TRUE(table[103].children.empty());
}

TEST_F(FakeProcTest, MissingRootGivesEmptyTableAndOneLine) {
    std::string missing = root + "/gone";
    PROCESS_TABLE table;
    table[1] = PROCESS_ENTRY();  // stale contents must not survive
    testing::internal::CaptureStderr();
    // The result is 0 even though the root cannot be opened; the printed line and the empty table
    // are the only signs.
    EXPECT_EQ(procinfo_setup(table, missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "procinfo_setup(): can't open " + missing + "\n");
    EXPECT_TRUE(table.empty());
}

TEST_F(FakeProcTest, TreeTimeSumsTheProcessAndAllItsDescendants) {
    add_tree();
    // tree_cpu_seconds(pid) takes no root argument, so this is how it gets to read the fake tree.
    set_proc_root(root.c_str());
    // The seconds come from add_tree's ticks divided by 100: 300, 30, 3 and 100 ticks make 4.33 s
    // for process 100. For 300 the two processes have one tick each, 0.02 s; going round the loop
    // again would give more.
    struct Case {
        int pid;
        double seconds;
    } cases[] = {
        {100, 3.0 + 0.3 + 0.03 + 1.0},  // itself, two children, one grandchild
        {101, 0.3 + 1.0},
        {103, 1.0},
        {300, 0.02},  // a parent cycle is walked once
        {999, 0},     // not running
        {0, 0},       // not known yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_NEAR(tree_cpu_seconds(c.pid), c.seconds, 1e-9);
    }
}

TEST_F(FakeProcTest, TreeReadFromChildrenListsMatchesTheFullScan) {
    add_tree();
    add_children_lists();
    PROCESS_TABLE full;
    procinfo_setup(full, root.c_str());
    struct Case {
        int pid;
        // For 100 this includes 200, because the list of 102 names it, although its stat line
        // names 1 as parent.
        std::vector<int> read;  // what the tree read holds
    } cases[] = {
        {100, {100, 101, 102, 103, 200}},
        {101, {101, 103}},
        {103, {103}},
        {300, {300, 301}},
        {999, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        PROCESS_TABLE tree;
        ASSERT_TRUE(read_process_tree(tree, c.pid, root.c_str()));
        std::vector<int> pids;
        for (const auto& item : tree) pids.push_back(item.first);
        EXPECT_EQ(pids, c.read);
        // A copy for each row, since a walk leaves its marks in the table it is given and the next
        // row needs unmarked entries.
        PROCESS_TABLE scan = full;
        // Equal sums show that 200 is held in the tree but not counted: it would add 180 s to the
        // 4.33 s of process 100.
        EXPECT_DOUBLE_EQ(tree_cpu_seconds(tree, c.pid), tree_cpu_seconds(scan, c.pid));
    }
    set_proc_root(root.c_str());
    EXPECT_NEAR(tree_cpu_seconds(100), 3.0 + 0.3 + 0.03 + 1.0, 1e-9);
}

TEST_F(FakeProcTest, WithoutChildrenListsTheTreeReadGivesWayToTheFullScan) {
    add_tree();
    PROCESS_TABLE tree;
    // False means that there are no lists to read. A pid that is not running is a different case:
    // with lists present, 999 above gives true and an empty table.
    EXPECT_FALSE(read_process_tree(tree, 100, root.c_str()));
    set_proc_root(root.c_str());
    EXPECT_NEAR(tree_cpu_seconds(100), 3.0 + 0.3 + 0.03 + 1.0, 1e-9);
}

TEST_F(FakeProcTest, TreeWalkMarksOnlyWhatItReached) {
    add_tree();
    PROCESS_TABLE table;
    procinfo_setup(table, root.c_str());
    // Called for its side effect on the table; the sum itself is not looked at.
    tree_cpu_seconds(table, 101);
    for (const auto& item : table) {
        bool reached = item.first == 101 || item.first == 103;
        SCOPED_TRACE(item.first);
        EXPECT_EQ(item.second.walk_done, reached);
        // Neither "helper one" nor "grandchild" holds the family name, so here the flag comes from
        // the walk and not from parsing.
        EXPECT_EQ(item.second.is_own_family, reached);
    }
}

TEST_F(FakeProcTest, DescendantsComeDepthFirstParentsFirst) {
    add_tree();
    set_proc_root(root.c_str());
    // The whole subtree of one child comes before the next child: 103, below 101, stands ahead of
    // 102. Siblings follow in ascending pid order.
    struct Case {
        int pid;
        std::vector<int> descendants;
    } cases[] = {
        {1, {100, 101, 103, 102, 200}},
        {100, {101, 103, 102}},
        {103, {}},
        {300, {301}},  // never the starting process itself
        {999, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        std::vector<int> list{42};  // cleared first
        list_descendants(c.pid, list);
        EXPECT_EQ(list, c.descendants);
    }
}

// --- Real children -------------------------------------------------------

bool wait_for(const std::function<bool()>& condition, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tried before the deadline is looked at, so it runs at least once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The state letter of a live process, or 0 when it is gone.
char process_state(int pid) {
    // Reads the real /proc whatever root set_proc_root has set.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command may itself contain ")", so the last one is taken; the state letter stands two
    // characters after it, behind a space.
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

double own_cpu_seconds() {
    // This clock covers all threads of the process and starts from zero in a forked child.
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The limit is on the total CPU time of the process, not on time added by this call, so it suits a
// freshly forked child. Stopping afterwards freezes the counters, and repeated scans then read the
// same values.
void burn_then_stop(double seconds) {
    // volatile keeps the compiler from dropping the additions.
    volatile unsigned long sink = 0;
    while (own_cpu_seconds() < seconds) sink = sink + 1;
    raise(SIGSTOP);
}

void pause_forever() {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
}

void write_int(int fd, int value) {
    // An int is far below PIPE_BUF, so values written by several processes to one pipe do not mix.
    // _exit ends the process that could not report.
    if (write(fd, &value, sizeof value) != sizeof value) _exit(3);
}

// Reads one int from fd within a deadline; -1 on time-out or end of file.
int read_int(int fd, int timeout_ms = 30000) {
    pollfd p{fd, POLLIN, 0};
    int value;
    // The fixture keeps its own write end open, so a child that dies without reporting shows as a
    // time-out, not as end of file.
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return read(fd, &value, sizeof value) == sizeof value ? value : -1;
}

class ChildrenTest : public ::testing::Test {
  protected:
    // -1 marks an end that was not opened, which TearDown leaves alone.
    int pipe_fds[2] = {-1, -1};
    std::vector<int> children;  // ours to reap
    std::vector<int> others;    // grandchildren: killed, reaped by their parent or init

    void SetUp() override { ASSERT_EQ(pipe(pipe_fds), 0); }

    void TearDown() override {
        // The clock a test installs is a local of its body, so the pointer must not be kept.
        set_test_clock(nullptr);
        // SIGKILL also ends a stopped process, where a SIGTERM would stay pending until it is
        // continued.
        for (int pid : others) kill(pid, SIGKILL);
        for (int pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int pid : others) {
            // waitpid works only on our own children, so grandchildren are watched through their
            // state until they are gone or zombies.
            wait_for([pid] {
                char s = process_state(pid);
                return s == 0 || s == 'Z';
            });
        }
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    }

    // Forks a child that runs body and never returns into the test.
    int spawn(const std::function<void()>& body) {
        int pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        // A failed fork returns -1, and kill(-1, SIGKILL) in TearDown would reach every process we
        // may signal, so only positive pids are recorded.
        if (pid > 0) children.push_back(pid);
        return pid;
    }

    // Meant to be called inside a spawned child. Recording the pid there would change only the
    // child's copy of the fixture, so the grandchild sends its own pid through the pipe and
    // read_reported_pid records it in the test.
    int fork_grandchild(const std::function<void()>& body) {
        int pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        return pid;
    }

    int read_reported_pid() {
        int pid = read_int(pipe_fds[0]);
        // A time-out gives -1, which must stay out of the list for the same reason as in spawn.
        if (pid > 0) others.push_back(pid);
        return pid;
    }
};

TEST_F(ChildrenTest, TreeTimeIsTheSumOfProcessAndDescendants) {
    const double burn = 0.3;
    int w = pipe_fds[1];
    int child = spawn([&] {
        fork_grandchild([&] {
            write_int(w, getpid());
            burn_then_stop(burn);
            pause_forever();
        });
        burn_then_stop(burn);
        pause_forever();
    });
    ASSERT_GT(child, 0);
    int grandchild = read_reported_pid();
    ASSERT_GT(grandchild, 0);
    // Both must have stopped before the scan, or their times would still grow between one reading
    // and the next.
    ASSERT_TRUE(
        wait_for([&] { return process_state(child) == 'T' && process_state(grandchild) == 'T'; }));

    PROCESS_TABLE table;
    procinfo_setup(table);
    ASSERT_EQ(table.count(child), 1u);
    ASSERT_EQ(table.count(grandchild), 1u);
    EXPECT_EQ(table[child].parent_pid, getpid());
    EXPECT_EQ(table[grandchild].parent_pid, child);
    double each_child = table[child].user_time + table[child].kernel_time;
    double each_grandchild = table[grandchild].user_time + table[grandchild].kernel_time;
    EXPECT_NEAR(each_child, burn, 0.1);
    EXPECT_NEAR(each_grandchild, burn, 0.1);
    // Both sides come from the same table, so they must agree exactly, without the tolerance used
    // for the burn times.
    EXPECT_DOUBLE_EQ(tree_cpu_seconds(table, child), each_child + each_grandchild);
    // The stopped pair no longer runs, so a fresh scan sees the same times.
    EXPECT_NEAR(tree_cpu_seconds(child), 2 * burn, 0.15);
    EXPECT_GE(tree_cpu_seconds(getpid()), tree_cpu_seconds(child));

    std::vector<int> list;
    list_descendants(getpid(), list);
    // The exact list also relies on earlier tests having left no child of this process behind.
    EXPECT_EQ(list, (std::vector<int>{child, grandchild}));

    kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The child is already reaped and its pid may be given to another process, so TearDown must
    // not signal it.
    children.clear();
    // Once its parent is dead the grandchild passes to another process, which has to reap it
    // before its stat file disappears.
    ASSERT_TRUE(wait_for([&] { return process_state(grandchild) == 0; }));
    EXPECT_EQ(tree_cpu_seconds(child), 0);  // an exited process has no time left to count
}

bool kernel_lists_children() {
    std::string self = std::to_string(getpid());
    // The thread id of the main thread equals the pid, so this looks at the main thread's list.
    // The file exists only when the kernel was built with support for it.
    return access(("/proc/" + self + "/task/" + self + "/children").c_str(), R_OK) == 0;
}

// A child with two grandchildren, one started by its main thread and one by
// a second thread, all three burning CPU and then stopped, so that the tree
// read and the full scan see the same times.
TEST_F(ChildrenTest, TreeReadMatchesTheFullScanOnARealTree) {
    if (!kernel_lists_children()) GTEST_SKIP() << "this kernel keeps no children lists";
    const double burn = 0.2;
    int w = pipe_fds[1];
    auto burner = [&] {
        write_int(w, getpid());
        burn_then_stop(burn);
        pause_forever();
    };
    int child = spawn([&] {
        // The kernel lists a child under the thread that forked it, so a reader that looks at the
        // main thread alone would miss this one. The thread stays alive in pause_forever because
        // the children of a finished thread move to another thread's list.
        std::thread second([&] {
            fork_grandchild(burner);
            pause_forever();
        });
        fork_grandchild(burner);
        burn_then_stop(burn);
        pause_forever();
    });
    ASSERT_GT(child, 0);
    // The two pids arrive in either order, so these names do not tell which thread started which
    // process.
    int first = read_reported_pid(), second = read_reported_pid();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(wait_for([&] {
        return process_state(child) == 'T' && process_state(first) == 'T' &&
               process_state(second) == 'T';
    }));

    PROCESS_TABLE tree, full;
    ASSERT_TRUE(read_process_tree(tree, child, "/proc"));
    std::vector<int> pids;
    for (const auto& item : tree) pids.push_back(item.first);
    std::vector<int> expected{child, first, second};
    // The table yields ascending pids, while fork order and pipe order need not.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    procinfo_setup(full);
    double from_scan = tree_cpu_seconds(full, child);
    // Three processes at 0.2 s each make 0.6 s; 0.1 s is allowed for tick rounding.
    EXPECT_GE(from_scan, 3 * burn - 0.1);
    EXPECT_DOUBLE_EQ(tree_cpu_seconds(tree, child), from_scan);
    EXPECT_DOUBLE_EQ(tree_cpu_seconds(child), from_scan);
}

TEST_F(ChildrenTest, StopAndContinueReachEveryDescendant) {
    int w = pipe_fds[1];
    int child = spawn([&] {
        fork_grandchild([&] {
            write_int(w, getpid());
            pause_forever();
        });
        pause_forever();
    });
    int grandchild = read_reported_pid();
    ASSERT_GT(grandchild, 0);
    // Signals take effect with a delay, so the states are polled until both processes match. With
    // false it waits until neither is in state T.
    auto both_in = [&](bool stopped) {
        return wait_for([&] {
            return (process_state(child) == 'T') == stopped &&
                   (process_state(grandchild) == 'T') == stopped;
        });
    };
    // The argument says whether to run: false stops, true continues.
    stop_or_continue_descendants(false);
    EXPECT_TRUE(both_in(true));
    stop_or_continue_descendants(true);
    EXPECT_TRUE(both_in(false));
}

// Each descendant reports every SIGTERM it gets by writing its tag.
int g_report_fd = -1;
// A handler receives only the signal number, so the tag and the descriptor have to be globals.
// After a fork each process has its own copy.
int g_tag = 0;
void report_sigterm(int) {
    // Only write and _exit are used, both of which are allowed inside a signal handler.
    if (write(g_report_fd, &g_tag, sizeof g_tag) < 0) _exit(4);
}
void report_sigterms(int fd, int tag) {
    // The globals are set before the handler is installed, so it cannot run with the initial
    // values.
    g_report_fd = fd;
    g_tag = tag;
    signal(SIGTERM, report_sigterm);
}

TEST_F(ChildrenTest, TerminateAllSignalsEachDescendantWithoutWaiting) {
    int w = pipe_fds[1];
    spawn([&] {
        report_sigterms(w, 1);
        fork_grandchild([&] {
            // Until this call the grandchild still has the inherited handler with tag 1. It
            // reports its pid only afterwards, so the test sends no signal before both tags are in
            // place.
            report_sigterms(w, 2);
            write_int(w, getpid());
            pause_forever();
        });
        pause_forever();
    });
    ASSERT_GT(read_reported_pid(), 0);
    TEST_CLOCK clock;
    // Sleeps go to the test clock, so a pause would be counted and not waited for.
    set_test_clock(&clock);
    terminate_descendants(0);
    EXPECT_EQ(clock.slept(), 0);
    int first = read_int(pipe_fds[0]);
    int second = read_int(pipe_fds[0]);
    // The same tag twice would sum to 2 or 4, so 3 proves one report from each process.
    EXPECT_EQ(first + second, 3) << first << " " << second;  // 1 and 2, in either order
    EXPECT_EQ(read_int(pipe_fds[0], 200), -1);               // and nothing more
}

void ignore_signal(int) {}

TEST_F(ChildrenTest, TerminateChildReapsItOnceItHasExited) {
    // The child outlives the first look and exits when the pause releases it,
    // so the second look must find it exited, reap it and stop.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    int w = pipe_fds[1];
    int child = spawn([&] {
        signal(SIGTERM, ignore_signal);
        write_int(w, getpid());
        char byte;
        // The handler may interrupt the read, which is then retried. The child also holds a copy
        // of the write end, so it is the byte, not a close by the test, that lets it go on.
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
    });
    close(release[0]);
    ASSERT_EQ(read_int(pipe_fds[0]), child);  // its handler is in place
    TEST_CLOCK clock;
    set_test_clock(&clock);
    bool released = false;
    // Runs in place of the pause between two looks. Only the first call writes the byte; the wait
    // then makes sure that the child has exited before the next look.
    clock.on_sleep = [&](double) {
        if (!released && write(release[1], "x", 1) != 1) ADD_FAILURE() << "release failed";
        released = true;
        wait_for([&] {
            char s = process_state(child);
            return s == 'Z' || s == 0;
        });
    };
    terminate_descendants(child);
    close(release[1]);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1}));
    EXPECT_EQ(process_state(child), 0);  // reaped
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    // The pid is no longer ours, so TearDown must not signal it or wait for it.
    children.clear();
}

TEST_F(ChildrenTest, TerminateChildThatHoldsOnEndsWithEveryDescendant) {
    int w = pipe_fds[1];
    int child = spawn([&] {
        signal(SIGTERM, SIG_IGN);
        int grandchild = fork_grandchild([&] {
            // An ignored signal stays ignored across fork, so the default has to be restored
            // before the grandchild reports itself ready.
            signal(SIGTERM, SIG_DFL);
            write_int(w, getpid());
            pause_forever();
        });
        int status;
        while (waitpid(grandchild, &status, 0) < 0) {
        }
        // Sends the number of the signal that ended the grandchild, or 0 if it exited by itself.
        write_int(w, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        pause_forever();
    });
    int grandchild = read_reported_pid();
    ASSERT_GT(grandchild, 0);
    TEST_CLOCK clock;
    set_test_clock(&clock);
    terminate_descendants(child);
    // Ten pauses of one second on the test clock, after which the call returns although the child
    // still runs.
    EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 1.0));
    EXPECT_EQ(read_int(pipe_fds[0]), SIGTERM);  // the grandchild was ended
    EXPECT_NE(process_state(child), 0);         // the child ignored it and lives
}

}  // namespace
