// Retrying open and remove (on the test clock), copy, load and path tests.
#include "lib/file_helpers.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "tests/lib/fd_count.h"
#include "tests/test_dir.h"

namespace {

// Runs the file helpers against real files in a TEST_DIR, checking return codes, contents,
// permission bits and open descriptors. Where a helper retries, a TEST_CLOCK put in place by a
// TEST_CLOCK_SCOPE records its pauses, and an on_sleep hook changes the file system in the middle
// of the retries so that a later attempt can succeed. The interrupted-open tests also need a real
// interval timer, because only a signal makes a blocked open fail with EINTR.
bool cloexec(FILE* f) {
    return fcntl(fileno(f), F_GETFD) & FD_CLOEXEC;
}

// Follows links and drops the file type bits, so 0100751 becomes 0751. A failed stat gives 0,
// which matches none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

TEST(OpenFile, MissingFileForReadingFailsWithoutPausing) {
    TEST_DIR dir;
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    // All three modes need an existing file, so the failure is final and no retry is due.
    for (const char* mode : {"r", "rb", "r+"}) {
        EXPECT_EQ(open_file(dir.at("missing").c_str(), mode), nullptr) << mode;
    }
    // Not interrupted, so a pause could not help.
    EXPECT_EQ(open_file(dir.at("no/such/dir").c_str(), "w"), nullptr);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(OpenFile, WriteModeCreatesAndEveryFileIsCloseOnExec) {
    TEST_DIR dir;
    FILE* w = open_file(dir.at("new").c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(cloexec(w));
    fputs("text", w);
    fclose(w);
    FILE* r = open_file(dir.at("new").c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(cloexec(r));
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, r), 4u);
    fclose(r);
}

// Does nothing, yet must be installed: SIGALRM's default action ends the process, and an ignored
// signal would not interrupt the open.
void on_alarm(int) {}

// Opening a FIFO for writing blocks until a reader comes; a signal without
// SA_RESTART makes that open fail with EINTR, which is what is retried.
class InterruptedOpen : public ::testing::Test {
  protected:
    TEST_DIR dir;
    std::string fifo = dir.at("fifo");
    struct sigaction old_action;

    void SetUp() override {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;  // no SA_RESTART
        // Installed before the timer starts, so the first alarm already finds the handler.
        sigaction(SIGALRM, &sa, &old_action);
        // The first pair is the repeat interval, the second the initial delay. It has to repeat,
        // because each retry blocks again and needs its own signal.
        itimerval every_20ms = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every_20ms, nullptr);
    }
    void TearDown() override {
        itimerval off = {};
        // The timer stops before the old action returns; otherwise a late alarm could meet the
        // default action and kill the test process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action, nullptr);
    }
};

TEST_F(InterruptedOpen, RetriedUntilItSucceeds) {
    TEST_CLOCK clock;
    int reader = -1;
    clock.on_sleep = [&](double) {
        // A non-blocking read open of a FIFO succeeds without a writer. The reader arrives during
        // the second pause, so the next open for writing goes through and the count stays at two.
        if (clock.sleeps().size() == 2) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    };
    TEST_CLOCK_SCOPE scope(clock);
    FILE* f = open_file(fifo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(cloexec(f));
    EXPECT_EQ(clock.sleeps().size(), 2u);
    for (double s : clock.sleeps()) {
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 1);
    }
    fclose(f);
    close(reader);
}

TEST_F(InterruptedOpen, GivesUpAfterFiveRetries) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    int fds = open_fd_count();
    EXPECT_EQ(open_file(fifo.c_str(), "w"), nullptr);
    EXPECT_EQ(clock.sleeps().size(), 5u);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(PathTests, FollowLinksOnlyForExistence) {
    TEST_DIR dir;
    dir.write("file", "x");
    mkdir(dir.at("dir").c_str(), 0700);
    symlink(dir.at("dir").c_str(), dir.at("link_dir").c_str());
    symlink(dir.at("file").c_str(), dir.at("link_file").c_str());
    symlink(dir.at("gone").c_str(), dir.at("dangling").c_str());
    struct CASE {
        const char* name;
        bool exists, directory, link;
    };
    // The flags are exists, directory and link. A link to a directory exists but doesn't count as
    // a directory, while a dangling link is a link that doesn't exist.
    const CASE cases[] = {
        {"file", true, false, false},     {"dir", true, true, false},
        {"link_dir", true, false, true},  {"link_file", true, false, true},
        {"dangling", false, false, true}, {"missing", false, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir.at(c.name);
        EXPECT_EQ(path_exists(p.c_str()), c.exists);
        EXPECT_EQ(is_directory(p.c_str()), c.directory);
        EXPECT_EQ(is_symlink(p.c_str()), c.link);
    }
}

TEST(MakeDir, CreatesWithMode0771WhateverTheUmask) {
    TEST_DIR dir;
    dir.write("file", "x");
    mkdir(dir.at("dir").c_str(), 0700);
    symlink(dir.at("dir").c_str(), dir.at("link_dir").c_str());
    // With this mask a plain mkdir with 0771 would yield 0700, so the mode check below fails
    // unless the helper overcomes the mask.
    mode_t old_mask = umask(077);
    struct CASE {
        const char* name;
        int rc;
    };
    // An existing directory counts as success, but a link to one is an error, as is a plain file.
    const CASE cases[] = {
        {"new", 0},
        {"dir", 0},
        {"link_dir", ERR_MKDIR},
        {"file", ERR_MKDIR},
        {"no/parent", ERR_MKDIR},
    };
    for (const CASE& c : cases) EXPECT_EQ(make_dir(dir.at(c.name).c_str()), c.rc) << c.name;
    // umask() returns the mask it replaces, so this one call both checks and restores it.
    EXPECT_EQ(umask(old_mask), 077u) << "umask must be left as it was";
    EXPECT_EQ(mode_of(dir.at("new")), 0771u);
    EXPECT_EQ(mode_of(dir.at("dir")), 0700u) << "an existing directory is left alone";
}

TEST(FileSize, ReportsBytesOrNotFound) {
    TEST_DIR dir;
    dir.write("f", std::string(70000, 'a'));
    double size = -1;
    EXPECT_EQ(file_size(dir.at("f").c_str(), size), 0);
    EXPECT_EQ(size, 70000);
    EXPECT_EQ(file_size(dir.at("missing").c_str(), size), ERR_NOT_FOUND);
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    // Multiplying by 7 alone repeats every 256 bytes, which would hide swapped or repeated blocks.
    // The second term shifts the pattern: byte 0 is 0, while byte 65536 is 261 modulo 256, or 5.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(CopyFile, ReplacesContentAndTakesSourcePermissions) {
    TEST_DIR dir;
    std::string big = pattern(3 * 65536 + 123);  // several blocks and a partial one
    dir.write("src", big);
    chmod(dir.at("src").c_str(), 0751);
    // Longer than the 196731-byte source, so leftover bytes would show if the target weren't
    // truncated.
    dir.write("dst", std::string(500000, 'z'));
    chmod(dir.at("dst").c_str(), 0600);
    EXPECT_EQ(copy_file(dir.at("src").c_str(), dir.at("dst").c_str()), 0);
    EXPECT_EQ(dir.read("dst"), big);
    EXPECT_EQ(mode_of(dir.at("dst")), 0751u);
}

TEST(CopyFile, ThroughALinkTakesTheTargetsBitsNotTheLinks) {
    TEST_DIR dir;
    dir.write("real", "content");
    chmod(dir.at("real").c_str(), 0640);
    symlink(dir.at("real").c_str(), dir.at("link").c_str());
    EXPECT_EQ(copy_file(dir.at("link").c_str(), dir.at("copy").c_str()), 0);
    EXPECT_EQ(dir.read("copy"), "content");
    EXPECT_EQ(mode_of(dir.at("copy")), 0640u);
}

// Opening the target for writing would empty the source before it is read. The alias has a
// different name for the same file, so comparing path strings would not be enough.
TEST(CopyFile, OntoItselfKeepsTheContent) {
    TEST_DIR dir;
    dir.write("f", "precious");
    symlink(dir.at("f").c_str(), dir.at("alias").c_str());
    EXPECT_EQ(copy_file(dir.at("f").c_str(), dir.at("f").c_str()), 0);
    EXPECT_EQ(copy_file(dir.at("f").c_str(), dir.at("alias").c_str()), 0);
    EXPECT_EQ(dir.read("f"), "precious");
}

TEST(CopyFile, OpenFailuresLeaveNoDescriptor) {
    TEST_DIR dir;
    dir.write("src", "x");
    int fds = open_fd_count();
    EXPECT_EQ(copy_file(dir.at("missing").c_str(), dir.at("dst").c_str()), ERR_FOPEN);
    // Here the source can be opened before the target fails, so its descriptor must be closed on
    // that path too.
    EXPECT_EQ(copy_file(dir.at("src").c_str(), dir.at("no/dir/dst").c_str()), ERR_FOPEN);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_FALSE(path_exists(dir.at("dst").c_str()));
}

TEST(CopyFile, ReadErrorIsNotReportedAsSuccess) {
    TEST_DIR dir;
    mkdir(dir.at("d").c_str(), 0700);  // fopen succeeds on a directory; fread fails
    EXPECT_EQ(copy_file(dir.at("d").c_str(), dir.at("dst").c_str()), ERR_FREAD);
}

TEST(CopyFile, FullDiskIsReported) {
    if (!path_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TEST_DIR dir;
    // 1000 bytes can fit in a stdio buffer, so the failure may surface only on flush or close; it
    // must still be reported.
    dir.write("src", pattern(1000));
    EXPECT_EQ(copy_file(dir.at("src").c_str(), "/dev/full"), ERR_FWRITE);
}

TEST(RemoveFile, GoneEntriesAndDanglingLinks) {
    TEST_DIR dir;
    dir.write("f", "x");
    symlink(dir.at("gone").c_str(), dir.at("dangling").c_str());
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    for (const char* name : {"f", "dangling", "missing"}) {
        EXPECT_EQ(remove_file(dir.at(name).c_str()), 0) << name;
        // path_exists() follows links and would call a leftover dangling link gone, so
        // is_symlink() is asked as well.
        EXPECT_FALSE(is_symlink(dir.at(name).c_str()) || path_exists(dir.at(name).c_str()));
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RemoveFile, RetriesUntilTheEntryCanGo) {
    TEST_DIR dir;
    std::string p = dir.at("held");
    mkdir(p.c_str(), 0700);  // unlink of a directory fails, as of a held file
    TEST_CLOCK clock;
    clock.on_sleep = [&](double) {
        // The swap happens during the third pause, so the following attempt can unlink a plain
        // file.
        if (clock.sleeps().size() == 3) {
            rmdir(p.c_str());
            dir.write("held", "now a plain file");
        }
    };
    TEST_CLOCK_SCOPE scope(clock);
    EXPECT_EQ(remove_file(p.c_str()), 0);
    EXPECT_FALSE(path_exists(p.c_str()));
    EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(RemoveFile, GivesUpAfterFiveSecondsAndNamesTheFile) {
    TEST_DIR dir;
    std::string p = dir.at("stuck");
    mkdir(p.c_str(), 0700);
    // Cleared so that a name left by an earlier failure can't satisfy the check.
    kavro_failed_file[0] = 0;
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    EXPECT_EQ(remove_file(p.c_str()), ERR_UNLINK);
    EXPECT_STREQ(kavro_failed_file, p.c_str());
    double total = clock.slept();
    EXPECT_GE(total, 5);
    // A pause lasts at most 2 s and must begin before 5 s, so the sum stays below 7.
    EXPECT_LT(total, 7) << "no pause starts after the 5 s are up";
    for (double s : clock.sleeps()) {
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 2);
    }
}

TEST(LoadFile, WholeHeadOrTail) {
    TEST_DIR dir;
    std::string text;
    // Adding 10000 and dropping the first digit pads to four digits: 7 gives "0007". Each line is
    // 10 bytes, so the last 100 bytes are the last ten lines.
    for (int i = 0; i < 100; i++) text += "line " + std::to_string(10000 + i).substr(1) + "\n";
    ASSERT_EQ(text.size(), 1000u);
    dir.write("f", text);
    struct CASE {
        int max_len;
        bool tail;
        std::string want;
    };
    // A limit of 0 means the whole file, and a limit at or above the size changes nothing.
    const CASE cases[] = {
        {100, true, text.substr(900)},
        {100, false, text.substr(0, 100)},
        {0, true, text},
        {0, false, text},
        {1000, true, text},
        {5000, true, text},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_len << (c.tail ? " tail" : " head"));
        char* buf = nullptr;
        ASSERT_EQ(load_file(dir.at("f").c_str(), buf, c.max_len, c.tail), 0);
        EXPECT_EQ(std::string(buf), c.want);
        free(buf);
    }
}

TEST(LoadFile, MissingFileAndEmptyFile) {
    TEST_DIR dir;
    // A non-null start value shows that the failing call itself sets the pointer to null.
    char* buf = reinterpret_cast<char*>(1);
    EXPECT_EQ(load_file(dir.at("missing").c_str(), buf, 0, false), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    dir.write("empty", "");
    ASSERT_EQ(load_file(dir.at("empty").c_str(), buf, 0, false), 0);
    EXPECT_STREQ(buf, "");
    free(buf);
}

TEST(LoadFileString, StopsAtNulAndStaysEmptyOnFailure) {
    TEST_DIR dir;
    // The explicit length of 12 keeps the bytes after the NUL in the file; without it the string
    // would end at "before".
    dir.write("nul", std::string("before\0after", 12));
    std::string out = "old";
    EXPECT_EQ(load_file_string(dir.at("nul").c_str(), out, 0, false), 0);
    EXPECT_EQ(out, "before");
    out = "old";
    EXPECT_EQ(load_file_string(dir.at("missing").c_str(), out, 0, false), ERR_NOT_FOUND);
    EXPECT_EQ(out, "");
}

TEST(AbsolutePath, JoinsTheWorkingDirectory) {
    TEST_DIR dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    char cwd[4096];
    // Asked again instead of using dir.path, since getcwd() returns a path with links resolved.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[4096];
    absolute_path("slot/file.txt", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/slot/file.txt");
    absolute_path("", out);
    EXPECT_STREQ(out, cwd);
    std::string long_name(5000, 'n');
    absolute_path(long_name.c_str(), out);
    EXPECT_EQ(strlen(out), 4095u) << "bounded by the 4096-byte buffer";
    // The working directory belongs to the whole process, so later tests need it put back.
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
