/*
 * Checks how the progress fraction is read from a file that the guest writes. The first test
 * covers the content: which number counts and how it is limited to 0 to 1. The second covers file
 * names that must not be followed or waited on.
 */
#include "wrapper/progress_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_dir.h"

struct FractionCase {
    const char* content;
    double expected;
};

TEST(ReadFractionFile, LastNumberNearTheEndCounts) {
    // 1.7 is cut to 1 and -0.3 to 0. In the last-but-one row the 0.9 lies too far from the end to
    // be seen, so the result is 0.
    const FractionCase cases[] = {
        {"0.5\n0.75\n", 0.75},    {"0.2\n1.7\n", 1},
        {"0.4\ndone\n", 0.4},     {"-0.3\n", 0},
        {"no numbers here\n", 0}, {"0.9\nthis trailing text is longer than thirty-two bytes\n", 0},
        {"0.33", 0.33},
    };
    for (const FractionCase& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        TEST_DIR::write_file("progress", c.content);
        // Starts at a value no row expects, so a result of 0 proves that the call stored it.
        double fraction = 0.5;
        read_fraction_file("progress", fraction);
        EXPECT_DOUBLE_EQ(fraction, c.expected) << c.content;
    }
}

TEST(ReadFractionFile, GuestMischiefLeavesTheFractionAlone) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("outside", "0.9\n");
    ASSERT_EQ(symlink("../outside", "shared/link"), 0);
    ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);  // would block a plain fopen forever
    ASSERT_EQ(mkdir("shared/dir", 0755), 0);
    // Makes shared/up/outside lead to the outside file through a linked directory, so checking
    // only the last part of the path would not be enough.
    ASSERT_EQ(symlink("..", "shared/up"), 0);
    for (const char* name :
         {"shared/link", "shared/fifo", "shared/dir", "shared/up/outside", "shared/missing"}) {
        double fraction = 0.25;
        read_fraction_file(name, fraction);
        EXPECT_DOUBLE_EQ(fraction, 0.25) << name;
    }
    // An ordinary file in the same directory is still read, so the refusals above are not a
    // blanket one.
    TEST_DIR::write_file("shared/real", "0.8\n");
    double fraction = 0;
    read_fraction_file("shared/real", fraction);
    EXPECT_DOUBLE_EQ(fraction, 0.8);
}
