// The ways out of the process: kavro_finish, temporary_exit and their marker
// files, and the log-line prefix. Exits run as death tests in the slot.
#include "api/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api/runtime_state.h"
#include "lib/error_codes.h"
#include "tests/api/runtime_fixture.h"

namespace {

// These tests check what a process leaves behind when it ends: its exit code, its last log line,
// its marker files and its lock file. Each exit runs in a child made by EXPECT_EXIT, which
// inherits the options set just before and shares the slot, so the parent can inspect the files
// afterwards. Where a call is expected to return an error instead of exiting, it is made directly
// in the test process.
class ExitTest : public RUNTIME_FIXTURE {};

TEST_F(ExitTest, FinishMarkerOnlyForZeroStatusOfTheMainProgram) {
    struct CASE {
        int is_main_program;
        int status;
        bool marker;
    } cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}};
    for (const CASE& c : cases) {
        // A marker left by the first row would make the later rows look as if they had written
        // one.
        remove("kavro_finish_called");
        runtime_state.options.is_main_program = c.is_main_program;
        EXPECT_EXIT(kavro_finish(c.status), testing::ExitedWithCode(c.status),
                    "called kavro_finish\\(" + std::to_string(c.status) + "\\)");
        EXPECT_EQ(access("kavro_finish_called", F_OK) == 0, c.marker) << c.status;
        if (c.marker) {
            // The marker is an empty file; its existence is the whole message.
            EXPECT_EQ(read_file("kavro_finish_called"), "");
        }
    }
}

TEST_F(ExitTest, TemporaryExitFile) {
    struct CASE {
        int delay;
        const char* reason;
        bool notice;
        const char* file;
    } cases[] = {{86400, nullptr, false, "86400\n"},
                 {86400, nullptr, true, "86400\n"},
                 {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
                 {60, "Upgrade needed.", true, "60\nUpgrade needed.\nnotice\n"}};
    // The delay is the first line and the reason, if there is one, the second. The word notice is
    // written only along with a reason, so the second row asks for a notice and still gets just
    // the delay. Each call replaces the file of the row before.
    for (const CASE& c : cases) {
        EXPECT_EXIT(temporary_exit(c.delay, c.reason, c.notice), testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_file("kavro_temporary_exit"), c.file);
    }
}

// A request that cannot be written whole comes back to the caller, with a
// log line and no half-written file for the client to misread.
TEST_F(ExitTest, TemporaryExitReturnsWhenItCannotWrite) {
    // A directory in the file's place makes the open fail whatever the user's permissions are.
    ASSERT_EQ(mkdir("kavro_temporary_exit", 0700), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(temporary_exit(86400, "x", false), -108);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" Can't write kavro_temporary_exit: "),
              std::string::npos);
    ASSERT_EQ(rmdir("kavro_temporary_exit"), 0);
    // A full disk: the open works, the text never reaches the file.
    ASSERT_EQ(symlink("/dev/full", "kavro_temporary_exit"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(temporary_exit(86400, nullptr, false), ERR_WRITE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No space left on device"),
              std::string::npos);
    // access() follows links and /dev/full exists, so a failure here means that the link itself
    // was removed after the failed write.
    EXPECT_NE(access("kavro_temporary_exit", F_OK), 0);
}

TEST_F(ExitTest, FinishSaysWhenItCannotLeaveTheMarker) {
    runtime_state.options.is_main_program = 1;
    ASSERT_EQ(mkdir("kavro_finish_called", 0700), 0);
    // The missing marker is logged but does not change the exit status.
    EXPECT_EXIT(kavro_finish(0), testing::ExitedWithCode(0),
                "Can't create kavro_finish_called: Is a directory");
}

TEST_F(ExitTest, MainProgramReleasesTheLockFileOnExit) {
    runtime_state.options.is_main_program = 1;
    ASSERT_EQ(runtime_state.lock_file.lock("kavro_lockfile"), 0);
    EXPECT_EXIT(runtime_exit(3), testing::ExitedWithCode(3), "");
    EXPECT_NE(access("kavro_lockfile", F_OK), 0);
    // The exit happened in a child with its own copy of the lock object, so this process still has
    // to release its lock.
    runtime_state.lock_file.unlock("kavro_lockfile");
}

TEST(MessagePrefix, TimeAndProcessId) {
    char buf[256];
    std::string prefix = message_prefix(buf, sizeof buf);
    int h = -1, m = -1, sec = -1, pid = 0, end = 0;
    // %n stores the number of characters read so far and is not counted in the result, so four
    // conversions are expected. It is reached only when the closing bracket and colon match;
    // otherwise end stays 0.
    ASSERT_EQ(sscanf(prefix.c_str(), "%2d:%2d:%2d (%d):%n", &h, &m, &sec, &pid, &end), 4) << prefix;
    EXPECT_EQ(end, (int)prefix.size()) << prefix;
    EXPECT_EQ(prefix.find(' '), 8u) << "two digits each: " << prefix;
    // A value of 60 is allowed for a leap second.
    EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 61) << prefix;
    EXPECT_EQ(pid, getpid());
    // Six bytes hold five characters and the terminator, so the prefix must be cut, not overrun
    // the buffer.
    char small[6];
    message_prefix(small, sizeof small);
    EXPECT_EQ(strlen(small), 5u);
}

}  // namespace
