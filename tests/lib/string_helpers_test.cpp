// Bounded copies must never write past their size and must report what the
// unbounded result would have been; trimming must respect the ASCII-only
// white-space rule.
#include "lib/string_helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

// The result is the length of the whole source, not of what was copied, so a caller detects a cut
// by a result of at least size: "abcdef" into 4 bytes leaves "abc" and returns 6. A size of 1 has
// room for the terminator alone.
TEST(Strlcpy, CopiesWhatFitsAndReturnsSourceLength) {
    struct CASE {
        const char* src;
        size_t size;
        const char* want;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"abc", 10, "abc"}, {"abc", 1, ""}, {"", 4, ""},
    };
    for (const CASE& c : cases) {
        // Exactly `size` bytes of heap so that ASan sees any write past it.
        std::vector<char> dst(c.size, 'Z');
        EXPECT_EQ(strlcpy(dst.data(), c.src, c.size), strlen(c.src));
        EXPECT_STREQ(dst.data(), c.want) << c.src << " into " << c.size;
    }
}

// With size 0 not even a terminator may be written, so the old text survives while the source
// length still comes back.
TEST(Strlcpy, SizeZeroWritesNothing) {
    char dst[4] = "xyz";
    EXPECT_EQ(strlcpy(dst, "abcdef", 0), 6u);
    EXPECT_STREQ(dst, "xyz");
}

// ret is the length of the joined text without any limit: "abc" and "def" return 6 whether size 5
// cuts the result to "abcd" or size 7 holds it all.
TEST(Strlcat, AppendsWhatFitsAndReturnsFullLength) {
    struct CASE {
        const char* dst;
        const char* src;
        size_t size;
        const char* want;
        size_t ret;
    } cases[] = {
        {"abc", "def", 5, "abcd", 6},     {"abc", "def", 7, "abcdef", 6},
        {"abc", "def", 3, "abc", 6},      {"abc", "def", 4, "abc", 6},
        {"", "def", 3, "de", 3},          {"abc", "", 4, "abc", 3},
        {"abc", "def", 100, "abcdef", 6},
    };
    for (const CASE& c : cases) {
        // The block must hold the starting text even where size is too small for it: "abc" with
        // size 3 gets 4 bytes, so the setup copy fits while strlcat is still told 3.
        std::vector<char> dst(std::max(c.size, strlen(c.dst) + 1), 0);
        memcpy(dst.data(), c.dst, strlen(c.dst) + 1);
        EXPECT_EQ(strlcat(dst.data(), c.src, c.size), c.ret) << c.dst << "+" << c.src;
        EXPECT_STREQ(dst.data(), c.want) << c.dst << "+" << c.src << " size " << c.size;
    }
}

TEST(Strlcat, DoesNotReadPastSizeOfUnterminatedDestination) {
    // Three bytes, none of them NUL: the length must be bounded by size.
    std::vector<char> dst = {'a', 'b', 'c'};
    // No terminator lies within the 3 bytes, so the destination counts as 3 long and the result is
    // 3 + 2 = 5 with nothing appended. With size 0 it counts as 0 long, which leaves the source's
    // 2.
    EXPECT_EQ(strlcat(dst.data(), "de", 3), 5u);
    EXPECT_EQ(std::string(dst.data(), 3), "abc");
    EXPECT_EQ(strlcat(dst.data(), "de", 0), 2u);
}

TEST(TrimWhitespace, RemovesOnlyAsciiWhiteSpaceAtBothEnds) {
    struct CASE {
        const char* in;
        const char* want;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\f x \n", "x"},
        {"     ", ""},
        {"", ""},
        {"abc", "abc"},
        {"\xa0 x", "\xa0 x"},  // a high byte is not white space and stops the scan
        {"x \xa0", "x \xa0"},  // the same at the end
        {" \xc3\xa9 ", "\xc3\xa9"},
    };
    for (const CASE& c : cases) {
        // The char pointer overload edits in place, so it needs a writable copy including the
        // terminator; the string overload is then held to the same text.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        trim_whitespace(buf.data());
        EXPECT_STREQ(buf.data(), c.want) << '"' << c.in << '"';
        std::string s(c.in);
        trim_whitespace(s);
        EXPECT_EQ(s, c.want) << '"' << c.in << '"';
    }
}

TEST(IsAsciiSpace, AgreesWithIsspaceBelow128AndRejectsHighBytes) {
    setlocale(LC_CTYPE, "C");
    // Starts at -1, the usual EOF value, which must not count as a space.
    for (int c = -1; c < 256; c++) {
        bool want = c >= 0 && c < 128 && isspace(c);
        EXPECT_EQ(is_ascii_space(c), want) << c;
    }
}

TEST(StrcpyOverlapping, ShiftsTextTowardsTheFront) {
    char buf[] = "abcdefgh";
    // Source and destination share one array, which plain strcpy does not allow. Five letters and
    // the terminator move down by 3; the second call copies the text onto itself and must change
    // nothing.
    strcpy_overlapping(buf, buf + 3);
    EXPECT_STREQ(buf, "defgh");
    strcpy_overlapping(buf, buf);
    EXPECT_STREQ(buf, "defgh");
}

// On success the pointer moves past leading spaces, sign and digits: "  -7.5" gives -7 and
// advances 4 characters, stopping at the point. On failure neither the pointer nor the value may
// change.
TEST(ScanInt, ReadsLikeScanfButRefusesWhatAnIntCannotHold) {
    struct CASE {
        const char* text;
        bool ok;
        // The lowest int is spelled -2147483647 - 1 in the table because 2147483648 does not fit
        // an int, so its negation would have a wider type.
        int value;
        size_t consumed;
    } cases[] = {
        {"1024 1024 64", true, 1024, 4},
        {"  -7.5", true, -7, 4},
        {"+3x", true, 3, 2},
        {"2147483647", true, 2147483647, 10},
        {"-2147483648", true, -2147483647 - 1, 11},
        {"2147483648", false, 0, 0},
        {"-2147483649", false, 0, 0},
        {"99999999999999999999", false, 0, 0},
        {"x1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const CASE& c : cases) {
        const char* p = c.text;
        // A marker that no case expects, so a failed scan that stores something anyway is caught.
        int value = 12345;
        EXPECT_EQ(scan_int(p, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
}

TEST(IsFinite, RejectsInfinitiesAndNan) {
    EXPECT_TRUE(is_finite(0.0));
    EXPECT_TRUE(is_finite(-1e308));
    // The smallest positive double is subnormal but still finite.
    EXPECT_TRUE(is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(std::nan("")));
}

// Matches are taken from left to right without overlap, so "aaaa" with "aa" to "b" gives "bb". An
// empty from replaces nothing.
TEST(ReplaceAll, ReplacesEveryOccurrenceOrReportsOverflow) {
    struct CASE {
        const char* src;
        const char* from;
        const char* to;
        // Counts the terminator. On overflow dst still ends up terminated, but it need not be
        // full: "abcabc" with "XYZ" for "b" needs 11 bytes, and in 8 the second "XYZ" is left out
        // whole; "abcdefgh" in 4 leaves "ab".
        int dst_len;
        int rc;
        const char* want;
    } cases[] = {
        {"a.b.c", ".", "::", 64, 0, "a::b::c"},
        {"aaaa", "aa", "b", 64, 0, "bb"},
        {"abc", "x", "a long replacement", 8, 0, "abc"},  // no match: only real output counts
        {"abc", "", "zz", 8, 0, "abc"},
        {"abcabc", "b", "XYZ", 8, ERR_BUFFER_OVERFLOW, "aXYZca"},
        {"abcdefgh", "q", "r", 4, ERR_BUFFER_OVERFLOW, "ab"},
        {"ab", "b", "", 8, 0, "a"},
    };
    for (const CASE& c : cases) {
        std::vector<char> dst(c.dst_len, 'Z');
        EXPECT_EQ(replace_all(c.src, dst.data(), c.dst_len, c.from, c.to), c.rc) << c.src;
        EXPECT_STREQ(dst.data(), c.want) << c.src;
    }
}

TEST(EnsureNewline, AppendsOnlyWhenMissing) {
    char* s = strdup("abc");
    // Adding a character may move the text, so the returned pointer replaces the old one.
    s = ensure_newline(s);
    EXPECT_STREQ(s, "abc\n");
    char* same = ensure_newline(s);
    EXPECT_EQ(same, s);
    EXPECT_STREQ(same, "abc\n");
    free(same);

    char* empty = strdup("");
    // Empty text gets no newline and null stays null.
    EXPECT_EQ(ensure_newline(empty), empty);
    EXPECT_STREQ(empty, "");
    free(empty);
    EXPECT_EQ(ensure_newline(nullptr), nullptr);
}

}  // namespace
