// MD5 against RFC 1321's vectors and the system's md5sum; file digests and
// random strings.
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <map>

#include "lib/error_codes.h"
#include "lib/random_string.h"
#include "tests/lib/fd_count.h"
#include "tests/test_dir.h"

namespace {

// Checks the digest code against known digests, against the md5sum command, and through files. The
// same bytes go through md5_of_text, through MD5_STATE in pieces of several sizes and through
// md5_file, and the results must agree, so a fault in one path shows up as a difference. Later
// tests pin down the gzip mode of md5_file, what it leaves in its outputs when it fails, and the
// form of the random strings.
TEST(Md5, Rfc1321Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_of_text(c.first), c.second) << c.first.size();
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    // The low byte of i * 131 alone repeats every 256 bytes; mixing in i >> 3 stretches the period
    // to 2048, so a block swapped with one 256 bytes further on still changes the digest. The
    // bytes depend only on i, so a second call with the same n gives the same input.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131) ^ (i >> 3));
    return s;
}

std::string digest_in_pieces(const std::string& bytes, size_t piece) {
    MD5_STATE md5;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece may be short: 65 bytes in pieces of 64 are appended as 64 and then 1.
        md5.append(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    uint8_t digest[16];
    md5.finish(digest);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32], hence 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Lengths around the padding boundaries, digested whole, in pieces and as
// files, against md5sum.
TEST(Md5, PaddingBoundariesMatchMd5sum) {
    TEST_DIR dir;
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 fills a 64-byte block exactly,
    // while 56 needs a second block. 119 and 120 are the same pair one block later.
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4097, 300001};
    std::string names;
    for (size_t n : lengths) {
        dir.write(std::to_string(n), pattern(n));
        names += " '" + dir.at(std::to_string(n)) + "'";
    }
    FILE* p = popen(("md5sum" + names + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, std::string> want;
    char hex[64], path[4096];
    while (fscanf(p, "%63s %4095s", hex, path) == 2) want[path] = hex;
    // The size check matters because want[name] below would quietly create an empty entry for a
    // file that md5sum did not report.
    if (pclose(p) != 0 || want.size() != std::size(lengths)) GTEST_SKIP() << "no md5sum";

    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string name = dir.at(std::to_string(n));
        std::string bytes = pattern(n);
        EXPECT_EQ(md5_of_text(bytes), want[name]);
        for (size_t piece : {1, 7, 63, 64, 65, 1000})
            EXPECT_EQ(digest_in_pieces(bytes, piece), want[name]);
        char out[33];
        double count = -1;
        ASSERT_EQ(md5_file(name.c_str(), out, count, false), 0);
        EXPECT_EQ(std::string(out), want[name]);
        EXPECT_EQ(count, static_cast<double>(n));
    }
}

TEST(Md5File, GzipHeaderIsCheckedCountedAndLeftOutOfTheDigest) {
    TEST_DIR dir;
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    std::string payload = pattern(5000);
    dir.write("good.gz", header + payload);
    dir.write("bad_magic.gz", "\x1f\x8b\x07" + std::string(20, 'x'));
    dir.write("short.gz", std::string("\x1f\x8b\x08\0", 4));
    dir.write("plain.txt", "just text, much longer than ten bytes");

    char out[33];
    double count;
    ASSERT_EQ(md5_file(dir.at("good.gz").c_str(), out, count, true), 0);
    EXPECT_EQ(std::string(out), md5_of_text(payload));
    // The count covers the header as well as the payload, although the digest covers the payload
    // alone.
    EXPECT_EQ(count, 10 + 5000.0);

    for (const char* name : {"bad_magic.gz", "short.gz", "plain.txt"}) {
        SCOPED_TRACE(name);
        // Reset for each file, so that a digest written on a refused file is noticed.
        strcpy(out, "untouched");
        EXPECT_EQ(md5_file(dir.at(name).c_str(), out, count, true), ERR_BAD_FORMAT);
        EXPECT_STREQ(out, "untouched");
    }
}

TEST(Md5File, OpenAndReadFailures) {
    TEST_DIR dir;
    int fds = open_fd_count();
    char out[33] = "untouched";
    double count = 5;
    EXPECT_EQ(md5_file(dir.at("missing").c_str(), out, count, false), ERR_FOPEN);
    // The count started at 5, so this shows it is zeroed even when the open fails.
    EXPECT_EQ(count, 0);
    // A directory opens but cannot be read: no digest of nothing.
    EXPECT_EQ(md5_file(dir.path.c_str(), out, count, false), ERR_FREAD);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(RandomHexString, ThirtyTwoLowercaseHexCharactersEachTimeDifferent) {
    char a[33], b[33];
    ASSERT_EQ(random_hex_string(a), 0);
    ASSERT_EQ(random_hex_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
}

}  // namespace
