// Trickle-ups and their notices, trickle-downs, upload requests and status
// files, and logical file names, in a temporary slot directory.
#include "api/trickle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/file_names.h"
#include "api/timer_thread.h"
#include "lib/error_codes.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Plays the client's part by hand against the runtime: send_trickle_up and upload_file write their
// files at once, while the notice about them goes out on the shared block at every tenth tick, one
// whole second. ticks() drives that clock, client_takes() empties a channel as the client would,
// and client_notes() posts in the other direction. All cases share runtime_state and the block, so
// each starts from the options set in SetUp. Most of what they pin down is order: what is written,
// announced, taken and only then allowed again.
class TrickleTest : public RUNTIME_FIXTURE {
  protected:
    // The options are set after the base set-up, so they hold whatever it leaves in runtime_state.
    void SetUp() override {
        RUNTIME_FIXTURE::SetUp();
        runtime_state.options.trickle_ups = 1;
        runtime_state.options.trickle_downs = 1;
        // Far more seconds than a case here ticks through; the longest runs 50 ticks, which is
        // five seconds.
        runtime_state.seconds_until_checkpoint = 1000;
        // The first status recorded for a name stays the answer, so an entry left by an earlier
        // test would answer for the same name in the next one.
        clear_upload_status_list();
    }
    // A failed assertion leaves this helper, not the calling test: the loop stops, the failure is
    // recorded, and the test goes on.
    void ticks(int n) {
        for (int i = 0; i < n; i++) ASSERT_TRUE(timer_tick());
    }
    // Nothing reads the note until the next tick, so a test has to call ticks() before it looks
    // for an effect.
    void client_notes(const char* text) { ASSERT_TRUE(post_msg(block.trickle_down, text)); }
};

TEST_F(TrickleTest, TrickleUpFileAndNoticeAtTheNextWholeSecond) {
    // Puts the request inside a second: 3 + 6 ticks give 9 and no notice, the tenth brings it. The
    // notice follows the tick count, not the time since the request.
    ticks(3);
    ASSERT_EQ(send_trickle_up("cpu_time", "<cpu_time>12.500000</cpu_time>"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>12.500000</cpu_time>");
    ticks(6);
    EXPECT_EQ(client_takes(block.trickle_up), "");
    ticks(1);
    EXPECT_EQ(client_takes(block.trickle_up), "<have_new_trickle_up/>\n");
    ticks(10);
    EXPECT_EQ(client_takes(block.trickle_up), "") << "one notice per trickle-up";
}

TEST_F(TrickleTest, RefusedTrickleUps) {
    runtime_state.options.trickle_ups = 0;
    // The option is looked at before anything is written, so no file appears.
    EXPECT_EQ(send_trickle_up("cpu_time", "x"), ERR_NO_OPTION);
    EXPECT_NE(access("trickle_up.xml", F_OK), 0);
    runtime_state.options.trickle_ups = 1;
    EXPECT_EQ(send_trickle_up("cpu_time", ""), ERR_WRITE);
    EXPECT_NE(access("trickle_up.xml", F_OK), 0) << "a message without its text was left";
    // The text goes to a second name first, so a refused message must leave neither file.
    EXPECT_NE(access(TRICKLE_UP_PART, F_OK), 0);
    ticks(20);
    EXPECT_EQ(client_takes(block.trickle_up), "");
}

TEST_F(TrickleTest, NoticeWaitsForTheClientAndCombines) {
    // An unread message occupies the channel, so the notices for both requests have to wait
    // through three whole seconds without replacing it.
    ASSERT_TRUE(post_msg(block.trickle_up, "unread"));
    ASSERT_EQ(send_trickle_up("a", "1"), 0);
    ASSERT_EQ(upload_file("result.dat"), 0);
    // The request itself is a marker file, there at once and not only when the notice goes out.
    EXPECT_EQ(access("kavro_ufr_result.dat", F_OK), 0);
    ticks(30);
    EXPECT_EQ(client_takes(block.trickle_up), "unread");
    ticks(10);
    // Both pending notices travel in one message, the trickle-up's line first.
    EXPECT_EQ(client_takes(block.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

// One trickle_up.xml is all the client reads, and only when it takes a
// notice: a second trickle-up written before that would replace the first.
TEST_F(TrickleTest, NextTrickleUpWaitsUntilTheClientHasTakenTheLast) {
    ASSERT_EQ(send_trickle_up("a", "first"), 0);
    EXPECT_EQ(send_trickle_up("b", "second"), ERR_IN_PROGRESS) << "not yet announced";
    ticks(10);
    EXPECT_EQ(send_trickle_up("b", "second"), ERR_IN_PROGRESS) << "announced, not yet taken";
    ticks(10);
    EXPECT_EQ(send_trickle_up("b", "second"), ERR_IN_PROGRESS) << "the client has not looked";
    ASSERT_EQ(client_takes(block.trickle_up), "<have_new_trickle_up/>\n");
    // The three refused attempts have not touched the file the client is about to read.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\nfirst");
    // After the take it needs two whole seconds: at the end of the first the answer is still
    // ERR_IN_PROGRESS, at the end of the second it is 0.
    ticks(10);
    EXPECT_EQ(send_trickle_up("b", "second"), ERR_IN_PROGRESS)
        << "the client gets a second to read the file after taking the notice";
    ticks(10);
    ASSERT_EQ(send_trickle_up("b", "second"), 0);
    ticks(10);
    EXPECT_EQ(client_takes(block.trickle_up), "<have_new_trickle_up/>\n");
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>b</variety>\nsecond");
}

// Without a client nothing is announced, so nothing waits for one.
TEST_F(TrickleTest, StandaloneTrickleUpsNeverWait) {
    go_standalone();
    EXPECT_EQ(send_trickle_up("a", "1"), 0);
    EXPECT_EQ(send_trickle_up("b", "2"), 0);
    // The second message has replaced the first, which is allowed here as no client is going to
    // read it.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>b</variety>\n2");
}

// A full disk fails only when the buffered text is written out. The client
// may read the file at any time once the application has ended, so the last
// message stays whole and the failed one leaves nothing behind.
TEST_F(TrickleTest, TrickleUpThatDoesNotReachTheDiskLeavesTheLastOneWhole) {
    go_standalone();
    ASSERT_EQ(send_trickle_up("cpu_time", "<cpu_time>1</cpu_time>"), 0);
    // Opening the part file for writing follows the link, and every write to /dev/full fails with
    // "no space left on device".
    ASSERT_EQ(symlink("/dev/full", TRICKLE_UP_PART), 0);
    // Larger than the usual stdio buffer, so the failure can already come up while writing; the
    // short text in the next test fits the buffer and fails only when it is flushed.
    std::string text(60000, 'x');
    EXPECT_EQ(send_trickle_up("big", text.c_str()), ERR_WRITE);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>cpu_time</variety>\n<cpu_time>1</cpu_time>");
    // access() follows links and /dev/full exists, so a failing access() means that the link
    // itself is gone. That is also why the retry below writes to an ordinary file.
    EXPECT_NE(access(TRICKLE_UP_PART, F_OK), 0) << "the failed write was left behind";
    EXPECT_EQ(send_trickle_up("big", text.c_str()), 0) << "tried again, once space is back";
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>big</variety>\n" + text);
}

// Attached, a failed write is not announced and holds up nothing.
TEST_F(TrickleTest, FailedTrickleUpIsNotAnnounced) {
    ASSERT_EQ(symlink("/dev/full", TRICKLE_UP_PART), 0);
    EXPECT_EQ(send_trickle_up("cpu_time", "<cpu_time>1</cpu_time>"), ERR_WRITE);
    ticks(10);
    EXPECT_EQ(client_takes(block.trickle_up), "") << "no notice for a message that is not there";
    // A failed message must not count as waiting for the client, or this would be ERR_IN_PROGRESS.
    EXPECT_EQ(send_trickle_up("cpu_time", "<cpu_time>2</cpu_time>"), 0) << "nothing waits";
}

// An upload request made while a notice is being posted must not be counted
// as announced by it.
TEST_F(TrickleTest, UploadRequestMadeWhileANoticeIsPostedGetsItsOwn) {
    ASSERT_EQ(upload_file("a.dat"), 0);
    // Does the sender's steps one by one: read what is pending, post it, confirm it. The request
    // for b.dat falls between posting and confirming.
    PENDING_NOTICES read = pending_notices();
    ASSERT_TRUE(read.upload_file);
    ASSERT_TRUE(post_msg(block.trickle_up, "<have_new_upload_file/>\n"));
    ASSERT_EQ(upload_file("b.dat"), 0);
    // Confirms only what was in the copy read earlier. Clearing whatever is pending by now would
    // drop b.dat, which the posted notice came too early for.
    notices_accepted(read);
    EXPECT_TRUE(pending_notices().upload_file);
    // Empties the channel, since b.dat's notice cannot be posted while the first one is unread.
    client_takes(block.trickle_up);
    ticks(10);
    EXPECT_EQ(client_takes(block.trickle_up), "<have_new_upload_file/>\n");
    ticks(10);
    EXPECT_EQ(client_takes(block.trickle_up), "") << "both announced";
}

// The application and the timer thread at once, as in a run: every request
// is announced by a notice the client takes after it was made. The race
// itself is too narrow to hit reliably here (the test above pins it); under
// ThreadSanitizer this checks the hand-over between the threads.
TEST_F(TrickleTest, EveryUploadRequestIsAnnouncedWhileTheTimerRuns) {
    std::atomic<bool> stop{false};
    std::atomic<int> notices_taken{0};
    // Calls the sender directly instead of timer_tick(), so that notices do not wait for the tenth
    // tick and the two threads meet as often as possible.
    std::thread timer([&] {
        while (!stop) send_trickle_up_notices();
    });
    std::thread client([&] {
        while (!stop) {
            if (!client_takes(block.trickle_up).empty()) notices_taken++;
        }
    });
    int lost = 0;
    for (int i = 0; i < 300 && !lost; i++) {
        // Read before the request is made: a notice taken right after upload_file() would
        // otherwise be counted already, and the loop would wait for another until the deadline.
        int before = notices_taken;
        // Five names are used in turn, so from the sixth request on a name is asked for again, and
        // that too must be announced.
        ASSERT_EQ(upload_file("r" + std::to_string(i % 5)), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (notices_taken == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // Counted from 1 so that 0 can mean none was lost. The loop ends at the first loss, so the
        // five-second deadline runs out at most once.
        if (notices_taken == before) lost = i + 1;
    }
    // Both threads loop until this is set, so it has to come before the joins.
    stop = true;
    timer.join();
    client.join();
    EXPECT_EQ(lost, 0) << "request " << lost << " was never announced";
}

TEST_F(TrickleTest, StandaloneSendsNoNotice) {
    go_standalone();
    ASSERT_EQ(send_trickle_up("a", "1"), 0);
    ticks(10);
    // Attaches the block again just to look into the channel: the ticks done while standalone must
    // have posted nothing.
    runtime_state.shmem = &handle;
    EXPECT_EQ(client_takes(block.trickle_up), "");
}

TEST_F(TrickleTest, UploadStatusFiles) {
    // The file name is the prefix and the logical name; upload_status() is asked with the logical
    // name alone.
    write_file("kavro_ufs_result.dat", "<status>0</status>\n");
    write_file("kavro_ufs_log.txt", "<status>-127</status>\n");
    write_file("kavro_ufs_broken", "<nothing/>\n");
    // The number may be written in hexadecimal: 0x10 reads back as 16.
    write_file("kavro_ufs_hex", "<status>0x10</status>");
    testing::internal::CaptureStderr();
    client_notes("<upload_file_status/>");
    // One tick is enough, as the client's notes are not held until the whole second.
    ticks(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(upload_status("result.dat"), 0);
    EXPECT_EQ(upload_status("log.txt"), -127);
    EXPECT_EQ(upload_status("hex"), 16);
    // A file that cannot be parsed gives the same answer as a name without a file; only the line
    // on standard error tells them apart.
    EXPECT_EQ(upload_status("broken"), ERR_NOT_FOUND);
    EXPECT_EQ(upload_status("never"), ERR_NOT_FOUND);
    EXPECT_NE(err.find(" handle_upload_file_status: can't parse <nothing/>\n"), std::string::npos)
        << err;
    // The first status recorded for a name stays the answer.
    write_file("kavro_ufs_log.txt", "<status>0</status>\n");
    client_notes("<upload_file_status/>");
    testing::internal::CaptureStderr();
    ticks(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(upload_status("log.txt"), -127);
}

TEST_F(TrickleTest, TrickleDownFilesAreLookedForOnlyAfterANotice) {
    char name[64] = "";
    // This look finds nothing and ends the looking, which is why the file written next stays
    // unseen until a notice comes.
    EXPECT_FALSE(receive_trickle_down(name, sizeof name)) << "nothing there yet";
    write_file("msg_trickle_down_1", "hello");
    EXPECT_FALSE(receive_trickle_down(name, sizeof name)) << "no scan until the next notice";
    client_notes("<have_trickle_down/>");
    ticks(1);
    ASSERT_TRUE(receive_trickle_down(name, sizeof name));
    EXPECT_STREQ(name, "msg_trickle_down_1");
    // Room for four characters and the terminating null: the name is cut to "msg_" and the call
    // still succeeds. It also shows that receiving a file does not use it up, as the same one is
    // reported again.
    char small[5];
    EXPECT_TRUE(receive_trickle_down(small, sizeof small));
    EXPECT_STREQ(small, "msg_");
    runtime_state.options.trickle_downs = 0;
    EXPECT_FALSE(receive_trickle_down(name, sizeof name));
}

TEST_F(TrickleTest, TrickleDownChannelUnreadWithoutTheOption) {
    runtime_state.options.trickle_downs = 0;
    client_notes("<have_trickle_down/>");
    ticks(5);
    // The note is still in the channel after five ticks, so it was left alone and not read and
    // dropped.
    EXPECT_EQ(client_takes(block.trickle_down), "<have_trickle_down/>");
}

TEST_F(TrickleTest, LogicalFileNames) {
    // The blanks around the path inside the tag are not part of the result.
    write_file("linked.xml", "<soft_link>  ../../projects/p/job_1.xml </soft_link>\n");
    write_file("plain.xml", "<job>\n</job>\n");
    // A link of the file system keeps its own name, even though the file behind it holds a
    // soft_link tag.
    ASSERT_EQ(symlink("linked.xml", "symlinked.xml"), 0);
    struct CASE {
        const char* logical;
        const char* physical;
    } cases[] = {{"linked.xml", "../../projects/p/job_1.xml"},
                 {"plain.xml", "plain.xml"},
                 {"missing.xml", "missing.xml"},
                 {"symlinked.xml", "symlinked.xml"}};
    for (const CASE& c : cases) {
        // Filled beforehand, so that a call returning 0 without writing a result would show.
        char physical[1024] = "junk";
        EXPECT_EQ(resolve_filename(c.logical, physical, sizeof physical), 0);
        EXPECT_STREQ(physical, c.physical) << c.logical;
        std::string as_string = "junk";
        EXPECT_EQ(resolve_filename_string(c.logical, as_string), 0);
        EXPECT_EQ(as_string, c.physical) << c.logical;
    }
    char physical[8];
    EXPECT_EQ(resolve_filename(nullptr, physical, sizeof physical), ERR_NULL);
    std::string s;
    EXPECT_EQ(resolve_filename_string(nullptr, s), ERR_NULL);
}

}  // namespace
