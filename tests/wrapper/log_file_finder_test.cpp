/*
 * Runs the log finder over real directory trees inside a TEST_DIR and compares the paths and
 * errors it reports with exact lists. Each test builds the same tree with make_tree, sends paths
 * through find_all and reads the result from a FOUND, so the order of reports counts as much as
 * their content. The later tests first add symlinks and a fifo to that tree, which is why each of
 * them starts from a fresh one.
 */
#include "wrapper/log_file_finder.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/test_dir.h"

namespace {

struct FOUND {
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, int>> errors;
};

// One finder serves every path of a call, so what it saw under one path still counts for the next;
// the link test relies on this. The callbacks keep references to found, which is declared before
// finder and so outlives it.
FOUND find_all(const std::vector<std::string>& paths) {
    FOUND found;
    LOG_FILE_FINDER finder;
    finder.on_log = [&](const std::string& p) { found.logs.push_back(p); };
    finder.on_error = [&](const std::string& p, int e) { found.errors.push_back({p, e}); };
    for (const std::string& p : paths) finder.find(p);
    return found;
}

// results/{b,a}/stderr.txt, a deeper one, and files of other names.
void make_tree(const TEST_DIR& dir) {
    // Parents come before children because mkdir makes a single level and its result is not
    // checked here. b is made before a, so name order in the results cannot come from creation
    // order alone.
    for (const char* d : {"results", "results/b", "results/a", "results/a/deep", "results/c"}) {
        mkdir(dir.at(d).c_str(), 0755);
    }
    dir.write("results/b/stderr.txt", "b");
    dir.write("results/a/stderr.txt", "a");
    dir.write("results/a/deep/stderr.txt", "deep");
    dir.write("results/a/stdout.txt", "not a log");
    dir.write("results/c/stderr.txt.old", "not a log");
}

}  // namespace

TEST(LogFileFinder, FindsEveryLogBelowADirectoryInNameOrder) {
    TEST_DIR dir;
    make_tree(dir);
    std::string root = dir.at("results");
    FOUND found = find_all({root});
    // Files and directories sort together by name: "deep" comes before "stderr.txt", so the deeper
    // log is first.
    std::vector<std::string> want = {root + "/a/deep/stderr.txt", root + "/a/stderr.txt",
                                     root + "/b/stderr.txt"};
    EXPECT_EQ(found.logs, want);
    EXPECT_TRUE(found.errors.empty());
    // A trailing slash makes no double one.
    EXPECT_EQ(find_all({root + "/"}).logs[0], root + "/a/deep/stderr.txt");
}

TEST(LogFileFinder, AFileIsTakenWhateverItsName) {
    TEST_DIR dir;
    make_tree(dir);
    FOUND found = find_all({dir.at("results/a/stdout.txt")});
    EXPECT_EQ(found.logs, std::vector<std::string>{dir.at("results/a/stdout.txt")});
}

TEST(LogFileFinder, LinksAreFollowedButNothingIsVisitedTwice) {
    TEST_DIR dir;
    make_tree(dir);
    // A link back up the tree, a second way into a directory, a second
    // name of a log, and a link that leads nowhere.
    ASSERT_EQ(symlink("..", dir.at("results/a/deep/up").c_str()), 0);
    ASSERT_EQ(symlink(dir.at("results/b").c_str(), dir.at("results/z").c_str()), 0);
    // A relative target is resolved from the directory that holds the link, here results/c. Since
    // "b" sorts before "c" and "z", the log is expected under its name in b.
    ASSERT_EQ(symlink("../b/stderr.txt", dir.at("results/c/stderr.txt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.at("results/nothing").c_str()), 0);
    std::string root = dir.at("results");
    FOUND found = find_all({root, root + "/b", root + "/a/stderr.txt"});
    std::vector<std::string> want = {root + "/a/deep/stderr.txt", root + "/a/stderr.txt",
                                     root + "/b/stderr.txt"};
    EXPECT_EQ(found.logs, want);
    EXPECT_TRUE(found.errors.empty());
}

TEST(LogFileFinder, MissingAndOddPathsAreToldAndTheRestIsRead) {
    TEST_DIR dir;
    make_tree(dir);
    // A fifo exists but is neither a regular file nor a directory, hence EINVAL where a missing
    // path gives ENOENT.
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("gone", dir.at("results/b/stderr.txt.link").c_str()), 0);
    ASSERT_EQ(symlink("gone", dir.at("results/c/stderr.txt").c_str()), 0);
    FOUND found = find_all({dir.at("missing"), dir.at("fifo"), dir.at("results/c")});
    std::vector<std::pair<std::string, int>> want = {{dir.at("missing"), ENOENT},
                                                     {dir.at("fifo"), EINVAL},
                                                     {dir.at("results/c/stderr.txt"), ENOENT}};
    EXPECT_EQ(found.errors, want);
    EXPECT_TRUE(found.logs.empty());
    if (geteuid() == 0) return;  // root lists any directory
    chmod(dir.at("results/a").c_str(), 0);
    found = find_all({dir.at("results")});
    EXPECT_EQ(found.errors.size(), 1u);
    EXPECT_EQ(found.logs, std::vector<std::string>{dir.at("results/b/stderr.txt")});
}
