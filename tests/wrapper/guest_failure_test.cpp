// The guest's failure file: what its first line says, and what a file the
// guest is still writing, or one that is no plain file, counts as.
#include "wrapper/guest_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_dir.h"

namespace {

TEST(GuestFailure, FirstLineGivesTheStatus) {
    struct CASE {
        const char* content;
        bool whole;
        bool reported;
        bool usable;
        int status;
        const char* text;
    } cases[] = {
        {"7\n", false, true, true, 7, ""},
        {"4 input checksum mismatch\nmore lines\n", false, true, true, 4,
         "input checksum mismatch"},
        {"  42\tbad input  \r\n", false, true, true, 42, "bad input"},
        {"255\n", false, true, true, 255, ""},
        // Still being written while the VM runs: not yet a report.
        {"12", false, false, false, 0, ""},
        {"", false, false, false, 0, ""},
        // Once the VM has stopped, whatever is there is the report.
        {"12", true, true, true, 12, ""},
        // A failure all the same, but with a status the guest may not choose.
        {"", true, true, false, 194, ""},
        {"0\n", false, true, false, 194, ""},
        {"256\n", false, true, false, 194, ""},
        {"1000\n", false, true, false, 194, ""},
        {"194\n", false, true, false, 194, ""},
        {"205 out of memory\n", false, true, false, 194, ""},
        {"197\n", false, true, false, 194, ""},
        {"148\n", false, true, false, 194, ""},
        {"-5\n", false, true, false, 194, ""},
        {"12x\n", false, true, false, 194, ""},
        {"failed\n", false, true, false, 194, ""},
    };
    for (const CASE& c : cases) {
        GUEST_FAILURE g = parse_guest_failure(c.content, c.whole);
        EXPECT_EQ(g.reported, c.reported) << "'" << c.content << "'";
        if (!c.reported) continue;
        EXPECT_EQ(g.usable, c.usable) << "'" << c.content << "'";
        EXPECT_EQ(g.status, c.status) << "'" << c.content << "'";
        if (c.usable) {
            EXPECT_EQ(g.text, c.text) << "'" << c.content << "'";
        } else {
            EXPECT_FALSE(g.problem.empty()) << "'" << c.content << "'";
        }
    }
}

TEST(GuestFailure, GuestTextReachesTheLogOnlyPrintableAndShort) {
    GUEST_FAILURE g = parse_guest_failure("9 bad\x1b[2J" + std::string(500, 'x') + "\n", false);
    ASSERT_TRUE(g.usable);
    EXPECT_EQ(g.text.rfind("bad?[2J", 0), 0u) << g.text;
    EXPECT_EQ(g.text.size(), GUEST_FAILURE_TEXT_MAX);
}

TEST(GuestFailure, NoStatusKeldrunGivesIsTheGuests) {
    // As the README's exit statuses list them: -148, -112, -108, -103, -163
    // and -182 end as 108, 144, 148, 153, 93 and 74; a VBoxManage that failed
    // without a code as 1.
    for (int status : {0, 1, 2, 3, 74, 93, 108, 144, 148, 153, 193, 194, 197, 205}) {
        EXPECT_TRUE(is_status_keldrun_gives(status)) << status;
    }
    EXPECT_FALSE(is_status_keldrun_gives(4));
    EXPECT_FALSE(is_status_keldrun_gives(195));
}

TEST(GuestFailure, FileInShared) {
    TEST_DIR dir{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0700), 0);
    EXPECT_FALSE(read_guest_failure("shared", "failed", true).reported) << "no file, no failure";

    TEST_DIR::write_file("shared/failed", "17 no input\n");
    GUEST_FAILURE g = read_guest_failure("shared", "failed", false);
    EXPECT_TRUE(g.usable);
    EXPECT_EQ(g.status, 17);
    EXPECT_FALSE(read_guest_failure("shared", "../shared/failed", true).reported)
        << "a name that leaves shared is never read";

    // A link is never followed (it may point at a host file), but what the
    // guest put there still says that its job failed.
    ASSERT_EQ(unlink("shared/failed"), 0);
    ASSERT_EQ(symlink("/etc/hostname", "shared/failed"), 0);
    g = read_guest_failure("shared", "failed", false);
    EXPECT_TRUE(g.reported);
    EXPECT_FALSE(g.usable);
    EXPECT_EQ(g.status, 194);
    ASSERT_EQ(unlink("shared/failed"), 0);
    ASSERT_EQ(symlink("nowhere", "shared/failed"), 0);
    EXPECT_TRUE(read_guest_failure("shared", "failed", false).reported) << "a dangling link";
    ASSERT_EQ(unlink("shared/failed"), 0);

    // A first line longer than what is read is cut: the file counts as whole.
    TEST_DIR::write_file("shared/failed", "21 " + std::string(GUEST_FAILURE_MAX_BYTES, 'y'));
    g = read_guest_failure("shared", "failed", false);
    EXPECT_TRUE(g.usable);
    EXPECT_EQ(g.status, 21);
}

}  // namespace
