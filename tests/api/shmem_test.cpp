// Mailbox discipline of one channel, and the segment and mapped-file backings.
#include "api/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "lib/error_codes.h"
#include "tests/test_dir.h"

namespace {

// The block is treated as a plain array of channels, so index 1 lies sizeof(MESSAGE_CHANNEL) bytes
// in. This holds as long as the block has no gaps between its members, which
// LayoutMatchesTheClient pins for the named channels.
MESSAGE_CHANNEL* channel_at(SHMEM_BLOCK& block, int index) {
    return reinterpret_cast<MESSAGE_CHANNEL*>(&block) + index;
}

// Eight channels of 1024 bytes make up the 8192-byte block, so the loop covers it from end to end.
// A refused take must also leave the caller's buffer as it was, which is why dst starts with a
// known text.
TEST(MessageChannel, FreshBlockHasNothingToTake) {
    SHMEM_BLOCK block;
    reset_shmem_block(block);
    char dst[MSG_TEXT_SIZE] = "untouched";
    for (int i = 0; i < 8; i++) {
        EXPECT_FALSE(take_msg(*channel_at(block, i), dst)) << "channel " << i;
    }
    EXPECT_STREQ(dst, "untouched");
}

// The client is another process reading the same bytes, so these offsets are a wire format: moving
// or resizing a member would make the two sides use different channels. Each offset is the
// channel's index times 1024, for example 3 * 1024 = 3072 for graphics_info. The text starts at 1
// because a one-byte flag comes before it.
TEST(MessageChannel, LayoutMatchesTheClient) {
    EXPECT_EQ(offsetof(SHMEM_BLOCK, control_request), 0u);
    EXPECT_EQ(offsetof(SHMEM_BLOCK, graphics_info), 3072u);
    EXPECT_EQ(offsetof(SHMEM_BLOCK, heartbeat), 4096u);
    EXPECT_EQ(offsetof(SHMEM_BLOCK, app_status), 5120u);
    EXPECT_EQ(offsetof(SHMEM_BLOCK, trickle_up), 6144u);
    EXPECT_EQ(offsetof(SHMEM_BLOCK, trickle_down), 7168u);
    EXPECT_EQ(offsetof(MESSAGE_CHANNEL, buf), 1u);
}

// A channel holds one message. The refused post must leave "first" intact, and the take empties
// the channel, so a second take finds nothing and the next post goes through.
TEST(MessageChannel, SecondPostIsRefusedUntilTaken) {
    MESSAGE_CHANNEL ch = {};
    EXPECT_TRUE(post_msg(ch, "first"));
    EXPECT_FALSE(post_msg(ch, "second"));
    char dst[MSG_TEXT_SIZE];
    ASSERT_TRUE(take_msg(ch, dst));
    EXPECT_STREQ(dst, "first");
    EXPECT_FALSE(take_msg(ch, dst));
    EXPECT_TRUE(post_msg(ch, "third"));
    ASSERT_TRUE(take_msg(ch, dst));
    EXPECT_STREQ(dst, "third");
}

// Unlike post_msg, the forced post ignores the flag and replaces the text. The old message is lost
// without any sign to the reader.
TEST(MessageChannel, ForcedPostOverwritesWaitingMessage) {
    MESSAGE_CHANNEL ch = {};
    ASSERT_TRUE(post_msg(ch, "old"));
    post_msg_forced(ch, "new");
    char dst[MSG_TEXT_SIZE];
    ASSERT_TRUE(take_msg(ch, dst));
    EXPECT_STREQ(dst, "new");
}

// A text longer than MSG_TEXT_SIZE - 1 = 1022 characters is cut to leave room for the terminator,
// and post_msg still returns true, so the sender is not told. An empty text is a message too: it
// fills the channel and can be taken.
TEST(MessageChannel, TextLengths) {
    struct CASE {
        size_t sent;
        size_t received;
    } cases[] = {{0, 0}, {1, 1}, {1022, 1022}, {1023, 1022}, {2000, 1022}};
    for (const CASE& c : cases) {
        MESSAGE_CHANNEL ch = {};
        std::string text(c.sent, 'x');
        // A running alphabet, not one repeated letter, makes a shifted copy show up as a mismatch.
        for (size_t i = 0; i < text.size(); i++) text[i] = 'a' + i % 26;
        ASSERT_TRUE(post_msg(ch, text.c_str()));
        char dst[MSG_TEXT_SIZE];
        // With the buffer full of 'Z', a missing terminator would leave extra letters after the
        // text and break the comparison below.
        memset(dst, 'Z', sizeof dst);
        ASSERT_TRUE(take_msg(ch, dst)) << c.sent;
        EXPECT_EQ(std::string(dst), text.substr(0, c.received)) << c.sent;
    }
}

// The client's side of a channel is not ours to trust: a text that fills
// the whole buffer with no terminator, in the last channel before unmapped
// memory, must be read within the channel.
TEST(MessageChannel, UnterminatedPeerTextIsReadWithinTheChannel) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // The second page is made unreadable and the channel is placed to end exactly where it begins,
    // so a read past the channel's end crashes the test and cannot go unnoticed.
    char* guard = static_cast<char*>(area) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    MESSAGE_CHANNEL& ch = *reinterpret_cast<MESSAGE_CHANNEL*>(guard - sizeof(MESSAGE_CHANNEL));
    memset(ch.buf, 'q', sizeof ch.buf);
    // The flag is set by hand because post_msg would have put a terminator in the buffer.
    ch.full = 1;
    char dst[MSG_TEXT_SIZE];
    ASSERT_TRUE(take_msg(ch, dst));
    // The copy has to give up the last 'q' for its own terminator.
    EXPECT_EQ(std::string(dst), std::string(MSG_TEXT_SIZE - 1, 'q'));
    EXPECT_FALSE(channel_is_full(ch));
    munmap(area, 2 * page);
}

// Two threads pass numbered messages through one channel; every message must
// arrive whole and in order, which needs the text to be published before
// `full` (ThreadSanitizer checks the ordering).
TEST(MessageChannel, WriterAndReaderThreadsSeeWholeMessages) {
    MESSAGE_CHANNEL ch = {};
    const int count = 20000;
    std::thread writer([&] {
        char text[64];
        // The number advances only when the post is accepted, so a refused message is tried again
        // and the sequence has no holes.
        for (int i = 0; i < count;) {
            snprintf(text, sizeof text, "<n>%d</n>", i);
            if (post_msg(ch, text)) i++;
        }
    });
    char dst[MSG_TEXT_SIZE];
    int expected = 0;
    // The reader spins until it has taken the last number. By then every post has succeeded, so
    // the writer's loop ends and the join returns.
    while (expected < count) {
        if (!take_msg(ch, dst)) continue;
        char want[64];
        snprintf(want, sizeof want, "<n>%d</n>", expected);
        ASSERT_STREQ(dst, want);
        expected++;
    }
    writer.join();
}

// Draws random keys until a lookup finds no segment. Size 0 and no flags make shmget a pure lookup
// that creates nothing. The mask keeps the key positive and the set bit keeps it at 65536 or
// above, so it cannot be IPC_PRIVATE: a draw of 5 gives 0x10005.
int unused_key() {
    std::random_device rd;
    for (;;) {
        int key = (int)(rd() & 0x3fffffff) | 0x10000;
        if (shmget(key, 0, 0) < 0) return key;
    }
}

// A System V segment outlives the process that made it, so TearDown destroys it even when an
// assertion ended the test early. Tests that already destroyed theirs are no problem, since
// destroying a missing key returns 0.
class SegmentTest : public ::testing::Test {
  protected:
    int key = unused_key();
    void TearDown() override { destroy_shmem(key); }
};

TEST_F(SegmentTest, CreatedSegmentIsSharedAndPrivateToItsOwner) {
    void* creator = nullptr;
    ASSERT_EQ(create_shmem(key, SHMEM_BLOCK_SIZE, 0, creator), 0);
    void* app = nullptr;
    ASSERT_EQ(attach_shmem(key, app), 0);
    // Two attachments in one process play client and application. Different addresses show that
    // the message below travels through shared memory, not through one and the same pointer.
    ASSERT_NE(app, creator);
    auto* a = static_cast<SHMEM_BLOCK*>(creator);
    auto* b = static_cast<SHMEM_BLOCK*>(app);
    char dst[MSG_TEXT_SIZE];
    EXPECT_FALSE(take_msg(b->heartbeat, dst));
    ASSERT_TRUE(post_msg(a->heartbeat, "<heartbeat/>"));
    ASSERT_TRUE(take_msg(b->heartbeat, dst));
    EXPECT_STREQ(dst, "<heartbeat/>");

    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, (size_t)SHMEM_BLOCK_SIZE);

    // This has to run before the detaches, as the expected count of 2 is the two attachments still
    // open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(show_shmem_status(key), 0);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("size: 8192, nattach: 2"), std::string::npos) << shown;

    EXPECT_EQ(detach_shmem(app), 0);
    EXPECT_EQ(detach_shmem(creator), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_LT(shmget(key, 0, 0), 0);
}

// The failed create leaves its 100-byte segment behind: the attach that follows complains of the
// size, not of a missing segment. TearDown then removes it.
TEST_F(SegmentTest, ShortSegmentIsRefused) {
    void* creator = nullptr;
    ASSERT_EQ(create_shmem(key, 100, 0, creator), ERR_SHMGET) << "the attach refuses it";
    void* app = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, app), ERR_SHMGET);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too small"), std::string::npos);
    EXPECT_EQ(app, nullptr);
}

TEST_F(SegmentTest, MissingSegment) {
    void* block = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, block), ERR_SHMGET);
    std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the message.
    EXPECT_EQ(err.rfind("shmget in attach_shmem: ", 0), 0u) << err;
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(show_shmem_status(key), ERR_SHMGET);
}

// The 'q' filling lets a test tell old contents from zeroed ones, and length() gives -1 for a
// missing file so that it differs from an empty one. The temporary stream closes at the end of its
// statement, so the bytes are written before the next line maps the file.
class MappedFileTest : public ::testing::Test {
  protected:
    TEST_DIR dir;
    std::string path = dir.at("kavro_mmap_file");
    void write_file(size_t bytes) { std::ofstream(path) << std::string(bytes, 'q'); }
    off_t length() {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(MappedFileTest, MissingEmptyOrShortFileIsRefused) {
    // Its own address serves as a handy non-null value, so the checks show that a refused attach
    // resets the pointer.
    void* block = &block;
    EXPECT_EQ(attach_mmap_file(path.c_str(), block), ERR_SHMGET);
    EXPECT_EQ(block, nullptr);
    for (size_t bytes : {0, 100, SHMEM_BLOCK_SIZE - 1}) {
        write_file(bytes);
        block = &block;
        EXPECT_EQ(attach_mmap_file(path.c_str(), block), ERR_SHMGET) << bytes;
        EXPECT_EQ(block, nullptr);
    }
    EXPECT_EQ(create_mmap_file(path.c_str(), 0, block), ERR_SHMGET);
}

TEST_F(MappedFileTest, CreatedFileIsZeroedAndSharedWithAttacher) {
    void* creator = nullptr;
    ASSERT_EQ(create_mmap_file(path.c_str(), SHMEM_BLOCK_SIZE, creator), 0);
    EXPECT_EQ(length(), SHMEM_BLOCK_SIZE);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "other users must not reach the block";
    void* app = nullptr;
    ASSERT_EQ(attach_mmap_file(path.c_str(), app), 0);
    auto* a = static_cast<SHMEM_BLOCK*>(creator);
    auto* b = static_cast<SHMEM_BLOCK*>(app);
    char dst[MSG_TEXT_SIZE];
    // Walks from the first channel to the last by pointer, which again relies on the channels
    // lying side by side.
    for (MESSAGE_CHANNEL* ch = &b->control_request; ch <= &b->trickle_down; ch++) {
        EXPECT_FALSE(take_msg(*ch, dst));
    }
    ASSERT_TRUE(post_msg(b->app_status, "<fraction_done>0.5</fraction_done>"));
    ASSERT_TRUE(take_msg(a->app_status, dst));
    EXPECT_STREQ(dst, "<fraction_done>0.5</fraction_done>");
    EXPECT_EQ(detach_mmap_file(app, SHMEM_BLOCK_SIZE), 0);
    EXPECT_EQ(detach_mmap_file(creator, SHMEM_BLOCK_SIZE), 0);
}

// An existing file is neither cut nor cleared: 10000 bytes stay although 8192 are mapped. Byte 0
// is the flag of control_request, so an old file brings its old channel state with it.
TEST_F(MappedFileTest, LongerFileKeepsItsLength) {
    write_file(10000);
    void* block = nullptr;
    ASSERT_EQ(create_mmap_file(path.c_str(), SHMEM_BLOCK_SIZE, block), 0);
    EXPECT_EQ(length(), 10000);
    EXPECT_EQ(static_cast<char*>(block)[0], 'q');
    detach_mmap_file(block, SHMEM_BLOCK_SIZE);
}

}  // namespace
