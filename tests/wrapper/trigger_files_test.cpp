#include "wrapper/trigger_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "lib/error_codes.h"
#include "tests/test_dir.h"

struct SentTrickles {
    std::vector<std::pair<std::string, std::string>> sent;
    int answer = 0;  // what the runtime says to every trickle-up
    TRIGGER_WARNINGS warned;
    TRICKLE_QUEUE queue;
    TRICKLE_SENDER sender() {
        return [this](const char* variety, const char* text) {
            sent.emplace_back(variety, text);
            return answer;
        };
    }
    void scan(const std::vector<std::string>& names) {
        scan_trickle_trigger_files("shared", names, queue, sender(), warned);
    }
};

static bool exists(const char* path) {
    struct stat st;
    // lstat looks at the link itself and not at its target, so a symbolic link left in the
    // directory counts as existing.
    return lstat(path, &st) == 0;
}

TEST(ScanTrickleTriggers, SendsEachExistingFileOnceAndRemovesIt) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/second", "<result>42</result>");
    SentTrickles t;
    // No file called "first" is ever made: a name without a file is passed over and does not stop
    // the names after it.
    t.scan({"first", "second"});
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].first, "second");
    EXPECT_EQ(t.sent[0].second, "<result>42</result>");
    EXPECT_FALSE(exists("shared/second"));
    t.scan({"first", "second"});
    EXPECT_EQ(t.sent.size(), 1u) << "a removed trigger was sent again";
}

TEST(ScanTrickleTriggers, LinkOutOfTheSlotIsNotFollowed) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("secret", "host secret");
    ASSERT_EQ(symlink((slot.path + "/secret").c_str(), "shared/trigger"), 0);
    SentTrickles t;
    t.scan({"trigger"});
    EXPECT_TRUE(t.sent.empty()) << "a link was sent";
    EXPECT_FALSE(exists("shared/trigger")) << "the link stays and would be sent forever";
    EXPECT_EQ(TEST_DIR::read_file("secret"), "host secret") << "the link's target was touched";
}

TEST(ScanTrickleTriggers, HugeFileIsCutAtTheLimit) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // A sparse 1 GiB file: reading it whole would exhaust memory.
    int fd = open("shared/big", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
    close(fd);
    struct rusage before, after;
    // ru_maxrss is a high-water mark that does not fall, so it has to be read before the scan; the
    // difference is what the scan added to the peak.
    getrusage(RUSAGE_SELF, &before);
    SentTrickles t;
    testing::internal::CaptureStderr();
    t.scan({"big"});
    getrusage(RUSAGE_SELF, &after);
    std::string log = testing::internal::GetCapturedStderr();
    // Linux gives ru_maxrss in KiB, so 64 * 1024 stands for 64 MiB, far below the 1 GiB of the
    // file.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak memory grew by (KiB)";
    // It was read (cut at the limit) and holds only NULs: no text to send.
    EXPECT_NE(log.find("WARNING: trickle trigger file big is larger than"), std::string::npos);
    EXPECT_TRUE(t.sent.empty());

    // Here the file holds real text, so the cut shows in the length: of limit + 1000 bytes exactly
    // the limit arrives. The file is removed all the same, so the last 1000 bytes are not sent
    // later.
    std::string large(TRICKLE_TRIGGER_MAX_BYTES + 1000, 'a');
    TEST_DIR::write_file("shared/large", large);
    t.scan({"large"});
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].second.size(), TRICKLE_TRIGGER_MAX_BYTES);
    EXPECT_FALSE(exists("shared/large"));
}

TEST(ScanTrickleTriggers, NamesThatLeaveTheDirectoryAreIgnored) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("outside", "x");
    SentTrickles t;
    // "../outside" names a file that does exist, so a scan that simply joined directory and name
    // would find it, send it and delete it.
    t.scan({"../outside", "..", "."});
    EXPECT_TRUE(t.sent.empty());
    EXPECT_TRUE(exists("outside"));
}

// A message the runtime does not accept (no "--trickle", or a full disk) is
// not lost: the file stays and is offered again, and one WARNING says why,
// however many tries follow. An empty trigger is not offered at all (the
// runtime refuses it by overwriting the trickle-up file that may still be
// waiting for the client); it is sent once the guest has written it.
TEST(ScanTrickleTriggers, RefusedMessageKeepsItsFileAndWarnsOnce) {
    struct CASE {
        const char* text;
        int answer;
        size_t offered;  // in the three scans
        const char* why;
    };
    const CASE cases[] = {
        {"<r>1</r>", -191, 3, "trickle-ups are off unless keldrun runs with --trickle."},
        {"<r>1</r>", -108, 3, "could not be written (-108, fopen() failed); it is tried again."},
        {"", 0, 0, "is kept: it holds no text, and an empty trickle-up cannot be sent."},
    };
    for (const CASE& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        ASSERT_EQ(mkdir("shared", 0755), 0);
        TEST_DIR::write_file("shared/result", c.text);
        SentTrickles t;
        t.answer = c.answer;
        testing::internal::CaptureStderr();
        for (int scan = 0; scan < 3; scan++) t.scan({"result"});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t.sent.size(), c.offered) << c.why;
        EXPECT_TRUE(exists("shared/result")) << c.why;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(" WARNING: trickle trigger file result "), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;

        t.answer = 0;
        // The empty one is written at last; the others are there as they were.
        if (c.text[0] == 0) TEST_DIR::write_file("shared/result", "<r>1</r>");
        t.scan({"result"});
        EXPECT_FALSE(exists("shared/result")) << "sent at last, and removed";
        ASSERT_EQ(t.sent.size(), c.offered + 1);
        EXPECT_EQ(t.sent.back().second, "<r>1</r>");
    }
}

// The runtime takes one trickle-up at a time and says ERR_IN_PROGRESS until
// the client has taken it. Two triggers found in one scan: the first is sent,
// the second keeps its file, silently, and goes out in a later scan.
TEST(ScanTrickleTriggers, TriggerWaitsWhileTheLastTrickleUpIsNotTaken) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/a", "<a>1</a>");
    TEST_DIR::write_file("shared/b", "<b>2</b>");
    TEST_DIR::write_file("shared/c", "<c>3</c>");
    std::vector<std::string> written;
    bool client_has_taken = true;
    TRICKLE_SENDER runtime = [&](const char* variety, const char* text) {
        if (!client_has_taken) return ERR_IN_PROGRESS;
        written.push_back(std::string(variety) + "=" + text);
        client_has_taken = false;
        return 0;
    };
    TRIGGER_WARNINGS warned;
    TRICKLE_QUEUE queue;
    testing::internal::CaptureStderr();
    scan_trickle_trigger_files("shared", {"a", "b", "c"}, queue, runtime, warned);
    scan_trickle_trigger_files("shared", {"a", "b", "c"}, queue, runtime, warned);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, std::vector<std::string>{"a=<a>1</a>"});
    EXPECT_FALSE(exists("shared/a"));
    EXPECT_TRUE(exists("shared/b") && exists("shared/c")) << "a waiting message was deleted";
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << "waiting is no fault: " << log;
    EXPECT_NE(
        log.find(" Trickle-up message from trigger file a written for the client (8 bytes).\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    for (int scan = 0; scan < 2; scan++) {
        client_has_taken = true;
        scan_trickle_trigger_files("shared", {"a", "b", "c"}, queue, runtime, warned);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"a=<a>1</a>", "b=<b>2</b>", "c=<c>3</c>"}));
    EXPECT_FALSE(exists("shared/b") || exists("shared/c"));
}

// The client takes one trickle-up in about three seconds. With a periodic
// message every five, it used to take every free turn, and a guest's second
// trigger never went. In order of arrival, each goes.
TEST(TrickleQueue, PeriodicMessageNeverPassesAGuestsTrigger) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/a", "<a>1</a>");
    TEST_DIR::write_file("shared/b", "<b>2</b>");
    std::vector<std::string> written;
    int busy_for = 0;  // seconds until the client has taken the last one
    TRICKLE_SENDER runtime = [&](const char* variety, const char* text) {
        if (busy_for > 0) return ERR_IN_PROGRESS;
        written.push_back(std::string(variety) + "=" + text);
        busy_for = 3;
        return 0;
    };
    TRICKLE_QUEUE queue;
    TRIGGER_WARNINGS warned;
    testing::internal::CaptureStderr();
    for (int second = 1; second <= 30; second++) {
        if (busy_for > 0) busy_for--;
        if (second % 10 == 0) queue_trickle_triggers("shared", {"a", "b"}, queue, warned);
        if (second % 5 == 0) queue_periodic_trickle_up(queue, "t" + std::to_string(second));
        send_waiting_trickle_ups("shared", queue, runtime, warned);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 4),
              (std::vector<std::string>{"cpu_time=t5", "a=<a>1</a>", "b=<b>2</b>", "cpu_time=t15"}))
        << "the periodic message waits behind the triggers and carries the newest time";
    EXPECT_FALSE(exists("shared/a") || exists("shared/b"));
    EXPECT_EQ(std::count(written.begin(), written.end(), "a=<a>1</a>"), 1);
}

// A write that fails (a full disk) keeps the message first in line and its
// trigger file; nothing passes it, the log says so once, and it goes as soon
// as a write succeeds.
TEST(TrickleQueue, FailedWriteKeepsItsPlaceAndItsFile) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/a", "<a>1</a>");
    std::vector<std::string> offered;
    int answer = ERR_WRITE;
    TRICKLE_SENDER runtime = [&](const char* variety, const char*) {
        offered.push_back(variety);
        return answer;
    };
    TRICKLE_QUEUE queue;
    TRIGGER_WARNINGS warned;
    testing::internal::CaptureStderr();
    queue_trickle_triggers("shared", {"a"}, queue, warned);
    queue_periodic_trickle_up(queue, "<cpu_time>1</cpu_time>");
    for (int second = 0; second < 3; second++) {
        queue_trickle_triggers("shared", {"a"}, queue, warned);
        send_waiting_trickle_ups("shared", queue, runtime, warned);
    }
    std::string failing = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "a", "a"}));
    EXPECT_TRUE(exists("shared/a"));
    EXPECT_EQ(std::count(failing.begin(), failing.end(), '\n'), 1) << failing;
    EXPECT_NE(failing.find("WARNING: trickle trigger file a is kept: its trickle-up could not be "
                           "written (-103, "),
              std::string::npos)
        << failing;
    answer = 0;
    testing::internal::CaptureStderr();
    send_waiting_trickle_ups("shared", queue, runtime, warned);
    std::string sent = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "a", "a", "a", "cpu_time"}));
    EXPECT_FALSE(exists("shared/a"));
    EXPECT_TRUE(queue.waiting.empty());
    EXPECT_NE(sent.find("Status Report: Trickle-Up Event."), std::string::npos) << sent;
}

// While a message waits (here, a disk full for a while) the guest may write
// its trigger again: the old text goes, and the new one is not deleted with
// it but follows.
TEST(TrickleQueue, TriggerWrittenAgainWhileItWaitedIsKeptForItsOwnTurn) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    TEST_DIR::write_file("shared/a", "<a>1</a>");
    std::vector<std::string> written;
    int answer = ERR_WRITE;
    TRICKLE_SENDER runtime = [&](const char*, const char* text) {
        if (answer == 0) written.push_back(text);
        return answer;
    };
    TRICKLE_QUEUE queue;
    TRIGGER_WARNINGS warned;
    testing::internal::CaptureStderr();
    scan_trickle_trigger_files("shared", {"a"}, queue, runtime, warned);
    TEST_DIR::write_file("shared/a", "<a>2, a longer one</a>");
    answer = 0;
    send_waiting_trickle_ups("shared", queue, runtime, warned);
    EXPECT_EQ(written, std::vector<std::string>{"<a>1</a>"});
    EXPECT_EQ(TEST_DIR::read_file("shared/a"), "<a>2, a longer one</a>") << "the new one was lost";
    scan_trickle_trigger_files("shared", {"a"}, queue, runtime, warned);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, (std::vector<std::string>{"<a>1</a>", "<a>2, a longer one</a>"}));
    EXPECT_FALSE(exists("shared/a"));
}

TEST(ScanTrickleTriggers, NamesThatCannotBeWatchedAreLoggedOnce) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // One character above the 255 that the expected warning names as the limit.
    const std::string long_name(256, 't');
    SentTrickles t;
    testing::internal::CaptureStderr();
    t.scan({long_name, "../outside"});
    t.scan({long_name, "../outside"});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.sent.empty());
    // Two unusable names in two scans give 2 lines and not 4: the record is kept per name.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("WARNING: trickle trigger file " + long_name +
                       " is not watched: its name is longer than 255 characters.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING: trickle trigger file ../outside is not watched: it is not a "
                       "plain file name in shared.\n"),
              std::string::npos)
        << log;
}

TEST(CompletionTrigger, EndsTheFirstCheckAfterSixtySeconds) {
    TEST_DIR slot{TEST_DIR::ENTER};
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // 0 stands for "not seen yet"; the caller keeps the value between calls.
    double seen_at = 0;
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1000, seen_at));
    EXPECT_EQ(seen_at, 0);
    TEST_DIR::write_file("shared/done", "");
    // The call that first finds the file stores its own time, 1010, and only starts the wait. An
    // empty file is enough here.
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1010, seen_at));
    EXPECT_EQ(seen_at, 1010);
    unlink("shared/done");  // once seen, removing it does not stop the end
    // 1070 - 1010 is exactly 60 and not yet due; at 1070.5 it is 60.5 and due. The wait must be
    // exceeded, not just reached.
    EXPECT_FALSE(completion_trigger_due("shared", "done", 1070, seen_at));
    EXPECT_TRUE(completion_trigger_due("shared", "done", 1070.5, seen_at));
    EXPECT_EQ(seen_at, 1010);
}
