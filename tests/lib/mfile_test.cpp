// MFILE: accumulation, the formatting limit, hand-over and the one-shot flush.
#include "lib/mfile.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "tests/test_dir.h"

namespace {

// Exercises MFILE as a growing text buffer that can be handed to the caller or flushed to a file.
// Appends collect in data and length, and flush sends them on and empties the buffer, provided a
// file is open. The failure tests make the write, the stream flush and the sync fail in turn and
// expect a separate code for each. This helper copies by length, not up to a terminator, so stray
// zero bytes would show in a comparison.
std::string text_of(const MFILE& m) {
    return std::string(m.data, m.length);
}

TEST(Mfile, AppendsKeepTheTextTerminated) {
    MFILE m;
    EXPECT_EQ(m.printf("<%s %d>", "job", 42), 8);
    EXPECT_EQ(m.puts("line\n"), 5);
    // As with fwrite, the arguments are an item size and a count: 2 * 3 = 6 bytes are appended,
    // but the result is the 3 items.
    EXPECT_EQ(m.write("abcdef", 2, 3), 3);
    EXPECT_EQ(m._putchar('!'), '!');
    EXPECT_EQ(text_of(m), "<job 42>line\nabcdef!");
    EXPECT_EQ(m.data[m.length], 0);
    EXPECT_EQ(strlen(m.data), static_cast<size_t>(m.length));
    std::string big(200000, 'b');  // beyond the first allocation
    m.puts(big.c_str());
    // The 20 is what the four appends above left: 8 + 5 + 6 + 1.
    EXPECT_EQ(m.length, 20 + 200000);
    EXPECT_EQ(m.data[m.length], 0);
}

TEST(Mfile, FormattedLengthLimit) {
    MFILE m;
    m.puts("kept");
    std::string fits(99999, 'x');
    EXPECT_EQ(m.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(m.length, 4 + 99999);
    std::string too_long(100000, 'y');
    // One character over the longest accepted result, 99999, is refused whole: nothing is
    // appended, not even a cut text, and the earlier contents stay.
    EXPECT_EQ(m.printf("%s", too_long.c_str()), -1);
    EXPECT_EQ(m.length, 4 + 99999);
    EXPECT_EQ(text_of(m), "kept" + fits);
}

TEST(Mfile, FormattedZeroByteEndsTheAppendedText) {
    MFILE m;
    // The result is the formatted length, 5 with the zero byte counted, while length grows only by
    // the 2 characters before it.
    EXPECT_EQ(m.printf("ab%ccd", 0), 5);
    EXPECT_EQ(text_of(m), "ab");
}

TEST(Mfile, AfterGetBufTheNextAppendStartsAFullSizeBuffer) {
    MFILE m;
    m.puts("first");
    char* buf = nullptr;
    int len = -1;
    m.get_buf(buf, len);
    EXPECT_EQ(std::string(buf, len), "first");
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.length, 0);
    // get_buf passes ownership to the caller, and the MFILE no longer points at the memory, so it
    // must be freed here.
    free(buf);
    m._putchar('z');
    ASSERT_NE(m.data, nullptr);
    EXPECT_EQ(text_of(m), "z");
    EXPECT_GE(malloc_usable_size(m.data), 65536u);
}

TEST(Mfile, OverflowingSizeEndsTheProcess) {
    // SIZE_MAX / 2 times 4 does not fit in size_t, so the product must not be used as a wrapped
    // size. The exit happens in a child process, which leaves the test itself running.
    EXPECT_EXIT(
        {
            MFILE m;
            m.write("x", SIZE_MAX / 2, 4);
        },
        ::testing::ExitedWithCode(1), "realloc\\(\\) failed in MFILE::write\\(\\); len 0 size");
}

TEST(Mfile, FlushWritesEverythingAtOnceAndEmptiesTheBuffer) {
    TEST_DIR dir;
    MFILE m;
    EXPECT_EQ(m.tell(), -1);
    EXPECT_EQ(m.open(dir.at("no/dir/out").c_str(), "w"), ERR_FOPEN);
    ASSERT_EQ(m.open(dir.at("out").c_str(), "w"), 0);
    m.printf("%d\n", 1);
    m.puts("two\n");
    EXPECT_TRUE(dir.exists("out"));
    EXPECT_EQ(dir.read("out"), "") << "nothing reaches the file before the flush";
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.length, 0);
    EXPECT_EQ(dir.read("out"), "1\ntwo\n");
    // The position is the byte count so far: 2 for the number line and 4 for the next.
    EXPECT_EQ(m.tell(), 6);
    EXPECT_EQ(m.flush(), 0) << "an empty buffer still flushes and syncs";
    m.puts("three\n");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.file, nullptr);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(dir.read("out"), "1\ntwo\nthree\n");
}

TEST(Mfile, FlushFailuresAreReportedInOrder) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct CASE {
        size_t bytes;
        int rc;
    };
    // A small write sits in the stream's buffer and fails at the flush; a
    // large one fails in the write itself.
    const CASE cases[] = {{10, ERR_FFLUSH}, {1 << 20, ERR_FWRITE}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.bytes);
        MFILE m;
        ASSERT_EQ(m.open("/dev/full", "w"), 0);
        m.puts(std::string(c.bytes, 'f').c_str());
        EXPECT_EQ(m.flush(), c.rc);
        EXPECT_EQ(m.length, 0) << "emptied whatever the outcome";
        m.close();
    }
}

TEST(Mfile, SyncFailureAndCloseReportingIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    MFILE m;
    m.file = fdopen(fds[1], "w");  // a pipe cannot be synced
    ASSERT_NE(m.file, nullptr);
    m.puts("data");
    EXPECT_EQ(m.flush(), ERR_FSYNC);
    char got[8] = {};
    // The four bytes arrive although flush reported an error, because the sync comes after the
    // data has left the stream.
    EXPECT_EQ(read(fds[0], got, sizeof got), 4);
    m.puts("more");
    EXPECT_EQ(m.close(), ERR_FSYNC) << "a failed final flush is not success";
    close(fds[0]);
}

TEST(Mfile, FlushWithoutAFileKeepsTheText) {
    MFILE m;
    m.puts("memory only");
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(text_of(m), "memory only");
}

}  // namespace
