#include "wrapper/trigger_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tests/wrapper/slot_dir.h"

struct SentTrickles {
    std::vector<std::pair<std::string, std::string>> sent;
    TRICKLE_SENDER sender() {
        return [this](const char* variety, const char* text) {
            sent.emplace_back(variety, text);
            return 0;
        };
    }
};

static bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

TEST(ScanTrickleTriggers, SendsEachExistingFileOnceAndRemovesIt) {
    SLOT_DIR slot;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    SLOT_DIR::write("shared/second", "<result>42</result>");
    SentTrickles t;
    scan_trickle_trigger_files("shared", {"first", "second"}, t.sender());
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].first, "second");
    EXPECT_EQ(t.sent[0].second, "<result>42</result>");
    EXPECT_FALSE(exists("shared/second"));
    scan_trickle_trigger_files("shared", {"first", "second"}, t.sender());
    EXPECT_EQ(t.sent.size(), 1u) << "a removed trigger was sent again";
}

TEST(ScanTrickleTriggers, LinkOutOfTheSlotIsNotFollowed) {
    SLOT_DIR slot;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    SLOT_DIR::write("secret", "host secret");
    ASSERT_EQ(symlink((slot.path + "/secret").c_str(), "shared/trigger"), 0);
    SentTrickles t;
    scan_trickle_trigger_files("shared", {"trigger"}, t.sender());
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].second, "") << "the link's target was read";
    EXPECT_FALSE(exists("shared/trigger")) << "the link stays and would be sent forever";
    EXPECT_EQ(SLOT_DIR::read("secret"), "host secret") << "the link's target was touched";
}

TEST(ScanTrickleTriggers, HugeFileIsCutAtTheLimit) {
    SLOT_DIR slot;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // A sparse 1 GiB file: reading it whole would exhaust memory.
    int fd = open("shared/big", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
    close(fd);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    SentTrickles t;
    scan_trickle_trigger_files("shared", {"big"}, t.sender());
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak memory grew by (KiB)";
    EXPECT_FALSE(exists("shared/big"));

    std::string large(TRICKLE_TRIGGER_MAX_BYTES + 1000, 'a');
    SLOT_DIR::write("shared/large", large);
    scan_trickle_trigger_files("shared", {"large"}, t.sender());
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(t.sent[1].second.size(), TRICKLE_TRIGGER_MAX_BYTES);
}

TEST(ScanTrickleTriggers, NamesThatLeaveTheDirectoryAreIgnored) {
    SLOT_DIR slot;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    SLOT_DIR::write("outside", "x");
    SentTrickles t;
    scan_trickle_trigger_files("shared", {"../outside", "..", "."}, t.sender());
    EXPECT_TRUE(t.sent.empty());
    EXPECT_TRUE(exists("outside"));
}

TEST(CompletionTrigger, EndsTheFirstCheckAfterSixtySeconds) {
    SLOT_DIR slot;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    double seen_at = 0;
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1000, seen_at));
    EXPECT_EQ(seen_at, 0);
    SLOT_DIR::write("shared/done", "");
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1010, seen_at));
    EXPECT_EQ(seen_at, 1010);
    unlink("shared/done");  // once seen, removing it does not stop the end
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1070, seen_at));
    EXPECT_TRUE(completion_trigger_due("shared", "done", 1070.5, seen_at));
    EXPECT_EQ(seen_at, 1010);
}
