// The lock file between two processes, directory listing and process probes.
#include "lib/lock_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib/directory_lister.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/process_helpers.h"
#include "tests/lib/fd_count.h"
#include "tests/test_dir.h"

namespace {

// What LOCK_FILE::lock returns in a separate process, as a positive number.
int lock_in_child(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        LOCK_FILE other;
        _exit(-other.lock(name.c_str()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 1000;
}

// Another process holding the lock until told to release it: by its exit
// alone, or by LOCK_FILE::unlock first.
class LOCK_HOLDER {
  public:
    LOCK_HOLDER(const std::string& name, bool unlock_first) {
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid = fork();
        if (pid != 0) {
            close(from_child[1]);  // a holder that dies unheard ends holds()'s read
            from_child[1] = -1;
            return;
        }
        close(to_child[1]);  // so that the test's end, too, lets it go
        LOCK_FILE holder;
        char c = holder.lock(name.c_str()) == 0 ? 'y' : 'n';
        if (write(from_child[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(2);  // hold until told to go
        if (unlock_first) holder.unlock(name.c_str());
        _exit(0);
    }
    ~LOCK_HOLDER() {
        for (int p : {to_child[0], to_child[1], from_child[0], from_child[1]})
            if (p >= 0) close(p);
        if (pid > 0 && !released) waitpid(pid, nullptr, 0);
    }
    // True once the other process holds the lock.
    bool holds() {
        char c = 0;
        return pid > 0 && read(from_child[0], &c, 1) == 1 && c == 'y';
    }
    // Lets it go and waits for its end.
    void release() {
        char c = 'x';
        if (write(to_child[1], &c, 1) == 1 && waitpid(pid, nullptr, 0) == pid) released = true;
    }

  private:
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    pid_t pid = -1;
    bool released = false;
};

TEST(LockFile, HeldLockKeepsOtherProcessesOutUntilUnlocked) {
    TEST_DIR dir;
    std::string name = dir.at("kavro_lockfile");
    LOCK_FILE lock;
    ASSERT_EQ(lock.lock(name.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    int fd = lock.fd;
    EXPECT_EQ(lock.lock(name.c_str()), 0) << "re-taken on the same descriptor";
    EXPECT_EQ(lock.fd, fd);
    EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(lock_in_child(name), ERR_FCNTL);

    EXPECT_EQ(lock.unlock(name.c_str()), 0);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(path_exists(name.c_str()));
    EXPECT_EQ(lock_in_child(name), 0);
}

TEST(LockFile, FailedTryKeepsItsDescriptorForTheNextTry) {
    TEST_DIR dir;
    std::string name = dir.at("kavro_lockfile");
    LOCK_HOLDER other(name, false);
    ASSERT_TRUE(other.holds());

    LOCK_FILE lock;
    EXPECT_EQ(lock.lock(name.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);

    other.release();  // its exit releases the lock
    EXPECT_EQ(lock.lock(name.c_str()), 0);
    EXPECT_EQ(lock.fd, fd);
}

// A waiter opened the file before the holder released it; the release
// removes the name. The waiter's next try must lock the file the name gives
// now, or a newcomer, creating the file again, would hold the lock too.
TEST(LockFile, WaiterAndNewcomerNeverBothHoldTheLockAfterARelease) {
    TEST_DIR dir;
    std::string name = dir.at("kavro_lockfile");
    LOCK_HOLDER holder(name, true);
    ASSERT_TRUE(holder.holds());
    LOCK_FILE waiter;
    ASSERT_EQ(waiter.lock(name.c_str()), ERR_FCNTL);
    holder.release();
    EXPECT_EQ(waiter.lock(name.c_str()), 0);
    EXPECT_TRUE(path_exists(name.c_str())) << "the waiter holds a file nobody can find";
    EXPECT_EQ(lock_in_child(name), ERR_FCNTL) << "two processes hold the lock";
    waiter.unlock(name.c_str());
}

TEST(LockFile, UnopenableNameAndDestructorClose) {
    TEST_DIR dir;
    int fds = open_fd_count();
    {
        LOCK_FILE lock;
        EXPECT_EQ(lock.lock(dir.at("no/dir/lock").c_str()), ERR_OPEN);
        EXPECT_EQ(lock.fd, -1);
        EXPECT_EQ(lock.lock(dir.at("lock").c_str()), 0);
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(lock_in_child(dir.at("lock")), 0) << "the destructor released the lock";
}

TEST(DirectoryLister, SkipsDotNamesAndClosesItsHandle) {
    TEST_DIR dir;
    for (const char* name : {"b", "a", ".hidden", "..also"}) dir.write(name, "");
    mkdir(dir.at("c").c_str(), 0700);
    int fds = open_fd_count();
    std::vector<std::string> names;
    {
        DIRECTORY_LISTER lister(dir.path.c_str());
        ASSERT_NE(lister.dir, nullptr);
        std::string name;
        while (lister.scan(name)) names.push_back(name);
        EXPECT_FALSE(lister.scan(name)) << "stays at the end";
    }
    EXPECT_EQ(open_fd_count(), fds);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DirectoryLister, MissingDirectoryScansNothing) {
    TEST_DIR dir;
    DIRECTORY_LISTER lister;
    lister.open(dir.at("missing").c_str());
    std::string name = "unchanged";
    EXPECT_FALSE(lister.scan(name));
    EXPECT_EQ(name, "unchanged");
    lister.close();
    lister.close();
}

TEST(ProcessExists, LiveReapedAndGroupIds) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    struct CASE {
        pid_t pid;
        bool exists;
    };
    const CASE cases[] = {
        {getpid(), true}, {getppid(), true}, {child, false}, {0, false}, {-1, false},
    };
    for (const CASE& c : cases) EXPECT_EQ(process_exists(c.pid), c.exists) << c.pid;
}

TEST(ProcessExists, ProcessOfAnotherUserCounts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setuid(65534) != 0) _exit(1);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 0);  // closed once the child is user 65534
    close(ready[0]);
    // Probe as an ordinary user: kill answers EPERM, not ESRCH.
    pid_t prober = fork();
    if (prober == 0) {
        if (setuid(65533) != 0) _exit(2);
        _exit(process_exists(pid) ? 0 : 1);
    }
    int status = 0;
    waitpid(prober, &status, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
