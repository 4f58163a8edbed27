// Nice values of every thread of a process: a multi-threaded child read back
// through /proc/<pid>/task, threads that start later, and a refusal by the
// system as an unprivileged account meets it.
#include "lib/thread_priority.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "tests/threaded_child.h"

namespace {

TEST(ThreadPriority, EveryThreadIsSetAndARepeatReachesOnlyNewOnes) {
    THREADED_CHILD child(3, 0);
    ASSERT_GT(child.pid, 0);
    NICE_OUTCOME first = set_process_nice(child.pid, 10);
    EXPECT_EQ(4, first.threads);
    EXPECT_EQ(4, first.changed);
    EXPECT_EQ(0, first.refused);
    for (const auto& t : child.nices()) EXPECT_EQ(10, t.second) << "thread " << t.first;

    EXPECT_EQ(0, set_process_nice(child.pid, 10).changed);

    // A thread that gives itself another value after the lowering, as a
    // privileged VM process may do for its threads.
    child.start_late_thread();
    if (getpriority(PRIO_PROCESS, 0) > 0 || geteuid() != 0) {
        GTEST_SKIP() << "an unprivileged thread cannot raise its own priority";
    }
    std::map<int, int> before = child.nices();
    ASSERT_EQ(5u, before.size());
    int at_zero = 0;
    for (const auto& t : before) at_zero += t.second == 0;
    ASSERT_EQ(1, at_zero);
    NICE_OUTCOME again = set_process_nice(child.pid, 10);
    EXPECT_EQ(5, again.threads);
    EXPECT_EQ(1, again.changed);
    for (const auto& t : child.nices()) EXPECT_EQ(10, t.second) << "thread " << t.first;
}

// An account without the privilege can lower a nice value but not raise it
// back: the refusal is counted with its reason, not taken for success.
TEST(ThreadPriority, ARefusedRestoreIsReportedWithItsReason) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t actor = fork();
    if (actor == 0) {
        close(report[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        NICE_OUTCOME lowered, restored;
        {
            THREADED_CHILD target(2);  // killed and reaped at the end of the block
            lowered = set_process_nice(target.pid, 10);
            restored = set_process_nice(target.pid, 0);
        }
        int values[] = {lowered.changed,  lowered.refused,  restored.threads,
                        restored.changed, restored.refused, restored.refusal_errno};
        (void)!write(report[1], values, sizeof values);
        _exit(0);
    }
    close(report[1]);
    int values[6] = {-1, -1, -1, -1, -1, -1};
    ssize_t n = read(report[0], values, sizeof values);
    close(report[0]);
    int status = 0;
    waitpid(actor, &status, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof values), n) << "actor status " << status;
    EXPECT_EQ(3, values[0]) << "lowered";
    EXPECT_EQ(0, values[1]);
    EXPECT_EQ(3, values[2]);
    EXPECT_EQ(0, values[3]) << "restored";
    EXPECT_EQ(3, values[4]) << "refused";
    EXPECT_EQ(EACCES, values[5]);
}

TEST(ThreadPriority, AProcessThatIsGoneHasNoThreads) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    NICE_OUTCOME o = set_process_nice(gone, 10);
    EXPECT_EQ(0, o.threads);
    EXPECT_EQ(0, o.changed);
    EXPECT_EQ(0, set_process_nice(0, 10).threads);
}

}  // namespace
