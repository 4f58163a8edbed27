// The shared log line: prefix shape, cutting into small buffers, and whole
// lines on standard error however long the text.
#include "lib/log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/test_dir.h"

namespace {

const char* const PREFIX_SHAPE = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(\d+\):)";

// Runs body with standard error sent to a file and returns what it wrote.
template <typename F>
std::string captured_stderr(const TEST_DIR& dir, F body) {
    fflush(stderr);
    int saved = dup(2);
    int fd = open(dir.at("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return dir.read("stderr");
}

}  // namespace

TEST(LogLinePrefix, DateTimeAndOwnPid) {
    char buf[256];
    EXPECT_EQ(wrapper_log_prefix(buf, sizeof(buf)), buf);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(PREFIX_SHAPE))) << buf;
    std::string own = " (" + std::to_string(getpid()) + "):";
    EXPECT_NE(std::string(buf).find(own), std::string::npos) << buf;
}

TEST(LogLinePrefix, SmallBufferIsCutAndTerminated) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    wrapper_log_prefix(buf, sizeof(buf));
    EXPECT_EQ(strlen(buf), 7u);
    char none = 'x';
    EXPECT_EQ(wrapper_log_prefix(&none, 0), &none);
    EXPECT_EQ(none, 'x');
}

TEST(LogMsg, WritesPrefixBlankAndWholeText) {
    TEST_DIR dir;
    ASSERT_FALSE(dir.path.empty());
    // Longer than any fixed line buffer: VBoxManage output is logged whole.
    std::string long_text(20000, 'o');
    std::string out = captured_stderr(dir, [&] {
        log_msg("Error in %s for VM: %d\n", "start VM", -108);
        log_msg("Output:\n%s\n", long_text.c_str());
    });
    std::regex shape(std::string("^") + PREFIX_SHAPE + " Error in start VM for VM: -108\n" +
                     PREFIX_SHAPE + " Output:\n" + long_text + "\n$");
    EXPECT_TRUE(std::regex_match(out, shape)) << out.substr(0, 200);
}

// An explanation's lines are indented by its author: the prefix stands alone
// on its line, with no blank after it, and the text follows unchanged.
TEST(LogBlock, PrefixAloneOnItsLineThenTextAsItStands) {
    TEST_DIR dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string text = "   NOTE: first line\n    second %d line\n";
    std::string out = captured_stderr(dir, [&] { log_block(text); });
    std::regex shape(std::string("^") + PREFIX_SHAPE +
                     "\n   NOTE: first line\n    second %d line\n$");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}
