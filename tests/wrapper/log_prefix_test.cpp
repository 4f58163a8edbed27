/*
 * Checks that the log prefix has the form "YYYY-MM-DD HH:MM:SS (pid):" with this process's pid,
 * and that a short buffer is respected.
 */
#include "lib/log_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

TEST(WrapperLogPrefix, DateTimeAndPid) {
    char buf[256];
    char* out = wrapper_log_prefix(buf, sizeof(buf));
    EXPECT_EQ(out, buf);
    std::string expected_pid = " (" + std::to_string(getpid()) + "):";
    std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(\d+\):$)");
    EXPECT_TRUE(std::regex_match(std::string(buf), shape)) << buf;
    EXPECT_NE(std::string(buf).find(expected_pid), std::string::npos) << buf;
}

TEST(WrapperLogPrefix, SmallBufferIsCutAndTerminated) {
    char buf[8];
    // Filled with non-zero bytes, so the terminator found at index 7 must have been written by the
    // call.
    memset(buf, 'x', sizeof(buf));
    wrapper_log_prefix(buf, sizeof(buf));
    EXPECT_EQ(buf[7], '\0');
    EXPECT_EQ(strlen(buf), 7u);
}
