// The follower of VBox.log against files changed as the VM process, a
// user or a log tool change them: each whole line handed over once.
#include "vm/vm_log_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_dir.h"

namespace {

class Follower : public ::testing::Test {
  protected:
    TEST_DIR dir{TEST_DIR::ENTER};
    VM_LOG_FOLLOWER follower;
    const std::string path = "VBox.log";

    // Appends as the VM process does: one write, to the end.
    void append(const std::string& text) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Rewrites the file in place from its start (same inode), as a log tool
    // that copies and truncates, or a user's "> VBox.log", leaves it.
    void rewrite(const std::string& text) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::vector<std::string> lines() { return follower.read_new().lines; }
};

using LINES = std::vector<std::string>;

TEST_F(Follower, HandsOverEachWholeLineOnce) {
    follower.follow(path);
    append("00:00:00.1 one\n00:00:00.2 tw");
    EXPECT_EQ(lines(), (LINES{"00:00:00.1 one"}));
    append("o\n");
    EXPECT_EQ(lines(), (LINES{"00:00:00.2 two"}));
    EXPECT_EQ(lines(), LINES{});
}

TEST_F(Follower, AMissingLogIsSaidAndReadOnceItComes) {
    follower.follow(path);
    VM_LOG_FOLLOWER::NEWS news = follower.read_new();
    EXPECT_TRUE(news.missing);
    EXPECT_TRUE(news.lines.empty());
    append("00:00:00.1 first\n");
    news = follower.read_new();
    EXPECT_FALSE(news.missing);
    EXPECT_EQ(news.lines, (LINES{"00:00:00.1 first"}));
}

// Cut short, whether it is shorter at the next look or has already grown past
// its old length: the lines written since are read, from the file's start.
TEST_F(Follower, ATruncationIsNoticedHoweverFastTheFileRegrows) {
    struct CASE {
        const char* what;
        std::string after;
    };
    const CASE cases[] = {
        {"shorter", "00:00:09.0 new\n"},
        {"regrown past its old length",
         "00:00:09.0 new one, longer than all the old text put together\n"
         "00:00:09.1 new two\n"},
    };
    for (const CASE& c : cases) {
        unlink(path.c_str());
        follower.follow(path);
        append("00:00:00.1 old one\n00:00:00.2 old two\n");
        ASSERT_EQ(lines().size(), 2u) << c.what;
        rewrite(c.after);
        VM_LOG_FOLLOWER::NEWS news = follower.read_new();
        EXPECT_TRUE(news.replaced) << c.what;
        std::string got;
        for (const std::string& l : news.lines) got += l + "\n";
        EXPECT_EQ(got, c.after) << c.what;
    }
}

// A line without a line feed for longer than any line VirtualBox writes is
// cut at the cap; the lines after it are whole.
TEST_F(Follower, AnEndlessLineIsCutAndTheNextIsWhole) {
    follower.follow(path);
    append(std::string(200 * 1024, 'x'));
    EXPECT_EQ(lines(), LINES{});
    append("tail of it\n00:00:01.0 next\n");
    LINES got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(64 * 1024, 'x'));
    EXPECT_EQ(got[1], "00:00:01.0 next");
}

// The log of an earlier run, still there when the new VM process starts:
// never read, and the new one is read once VirtualBox has moved the old aside.
TEST_F(Follower, AnEarlierRunsLogIsSkipped) {
    append("00:00:00.1 Process ID: 1111\n");
    follower.follow(path, true);
    EXPECT_TRUE(follower.read_new().missing);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    EXPECT_TRUE(follower.read_new().missing);
    append("00:00:00.1 Process ID: 2222\n");
    EXPECT_EQ(lines(), (LINES{"00:00:00.1 Process ID: 2222"}));
}

}  // namespace
