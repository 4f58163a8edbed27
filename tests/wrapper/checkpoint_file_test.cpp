/*
 * Checks that a saved checkpoint comes back as it was and that a load yields either a complete
 * line or a default CHECKPOINT. Tests that need real files enter a TEST_DIR first, because the
 * checkpoint is addressed by a relative name and count_entries looks at the current directory. The
 * saves that must fail half-way or be killed run in forked children: the size limit and the
 * SIGKILL hit only the child, while the parent waits for it and then inspects the directory both
 * share.
 */
#include "wrapper/checkpoint_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/test_dir.h"

struct LoadCase {
    const char* content;  // nullptr: no file
    // Rejected lines expect {}, the same as a missing file: "3600.5 1800.25 7" must not restore
    // the two times that were readable.
    CHECKPOINT expected;
};

TEST(LoadCheckpointFile, OnlyACompleteLineRestoresAnything) {
    const LoadCase cases[] = {
        {"3600.5 1800.25 0 0\n", {3600.5, 1800.25, 0, 0}},
        {"10.000000 4.500000 40001 40002\n", {10, 4.5, 40001, 40002}},
        {"3600.5 1800.25", {}},    // ports missing
        {"3600.5 1800.25 7", {}},  // one port missing
        {"garbage 1 2 3\n", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const LoadCase& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        // Skipping the write for nullptr keeps the missing file apart from the "" case, where an
        // empty file does exist.
        if (c.content) TEST_DIR::write_file(CHECKPOINT_FILENAME, c.content);
        CHECKPOINT cp{99, 99, 99, 99};  // stale values must not survive
        load_checkpoint_file(CHECKPOINT_FILENAME, cp);
        const char* what = c.content ? c.content : "(missing)";
        EXPECT_DOUBLE_EQ(cp.elapsed_time, c.expected.elapsed_time) << what;
        EXPECT_DOUBLE_EQ(cp.cpu_time, c.expected.cpu_time) << what;
        EXPECT_EQ(cp.pf_host_port, c.expected.pf_host_port) << what;
        EXPECT_EQ(cp.remote_desktop_port, c.expected.remote_desktop_port) << what;
    }
}

static int count_entries() {
    int n = 0;
    DIR* d = opendir(".");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

TEST(SaveCheckpointFile, WritesTheLineAndLeavesNoTemporaryFile) {
    TEST_DIR slot{TEST_DIR::ENTER};
    // An older checkpoint is put in place so that the save has to replace a file, not merely
    // create one.
    TEST_DIR::write_file(CHECKPOINT_FILENAME, "1.000000 1.000000 1 1\n");
    ASSERT_EQ(save_checkpoint_file(CHECKPOINT_FILENAME, {3600.5, 1800.25, 40001, 5901}), 0);
    EXPECT_EQ(TEST_DIR::read_file(CHECKPOINT_FILENAME), "3600.500000 1800.250000 40001 5901\n");
    EXPECT_EQ(count_entries(), 1);
    CHECKPOINT back;
    load_checkpoint_file(CHECKPOINT_FILENAME, back);
    EXPECT_DOUBLE_EQ(back.elapsed_time, 3600.5);
    EXPECT_EQ(back.remote_desktop_port, 5901);
}

// A write that fails half-way (here: the file size limit cuts it after a few
// bytes) must leave the previous checkpoint whole, not a truncated line.
TEST(SaveCheckpointFile, FailedWriteKeepsThePreviousFile) {
    TEST_DIR slot{TEST_DIR::ENTER};
    const std::string previous = "100.000000 50.000000 40001 0\n";
    TEST_DIR::write_file(CHECKPOINT_FILENAME, previous);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGXFSZ by default ends the process at the size limit. Ignored, it turns into a failed
        // write, so the save itself gets to handle the error and report it.
        signal(SIGXFSZ, SIG_IGN);
        // The new line, "123456.750000 99999.500000 40002 5902" and its newline, takes 38 bytes,
        // so a limit of 8 cuts it inside the first number.
        struct rlimit lim = {8, 8};
        setrlimit(RLIMIT_FSIZE, &lim);
        int rc = save_checkpoint_file(CHECKPOINT_FILENAME, {123456.75, 99999.5, 40002, 5902});
        // _exit skips the exit handlers and stream flushing the child inherited from the test
        // process; the status carries the save's result, 1 for a failure.
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the failed write was reported as success";
    EXPECT_EQ(TEST_DIR::read_file(CHECKPOINT_FILENAME), previous);
    EXPECT_EQ(count_entries(), 1) << "a temporary file was left behind";
}

TEST(SaveCheckpointFile, UnwritableDirectoryIsAnErrorNotACrash) {
    EXPECT_LT(save_checkpoint_file("/nonexistent-dir/vbox_checkpoint.txt", {1, 1, 0, 0}), 0);
}

// A wrapper killed at any moment of a save, again and again: each restart
// finds a whole checkpoint, and the kills leave at most the one temporary
// file that the next save takes over, not one more per kill.
TEST(SaveCheckpointFile, KillsDuringSavesLeaveAtMostOneTemporary) {
    TEST_DIR slot{TEST_DIR::ENTER};
    // With a whole checkpoint on disk before the first kill, even a child that dies before
    // finishing one save leaves at least 1 to load.
    ASSERT_EQ(save_checkpoint_file(CHECKPOINT_FILENAME, {1, 1, 0, 0}), 0);
    srand(static_cast<unsigned>(getpid()));
    for (int kill_round = 0; kill_round < 60; kill_round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (double t = 2;; t++) save_checkpoint_file(CHECKPOINT_FILENAME, {t, t, 40001, 0});
        }
        // Waits of 200 to 3199 microseconds let the kills land at different points of a save.
        usleep(static_cast<useconds_t>(200 + rand() % 3000));
        kill(pid, SIGKILL);
        // The child must be gone before the load, or the file could still change under the checks.
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        CHECKPOINT cp;
        load_checkpoint_file(CHECKPOINT_FILENAME, cp);
        ASSERT_GE(cp.elapsed_time, 1)
            << "round " << kill_round << ": '" << TEST_DIR::read_file(CHECKPOINT_FILENAME) << "'";
    }
    EXPECT_LE(count_entries(), 2) << "temporary files piled up";
    ASSERT_EQ(save_checkpoint_file(CHECKPOINT_FILENAME, {5, 5, 0, 0}), 0);
    EXPECT_EQ(count_entries(), 1) << "the next save left the temporary file";
}
