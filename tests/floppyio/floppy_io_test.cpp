// FloppyIO: a host and a guest instance on one image talk to each other; the
// raw file is checked byte by byte; waits run on the test clock.
#include "floppyio/floppy_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "lib/clock.h"

namespace {

// The image holds two text regions of 14335 bytes and then two control bytes: 2 * 14335 + 2 =
// 28672. Host-to-guest text starts at byte 0, guest-to-host text at 14335, and the control bytes
// take the last two places, 28670 and 28671.
const int kImage = 28672;
const int kRegion = 14335;
const int kHostSync = 28670;   // control byte of the host-to-guest region
const int kGuestSync = 28671;  // control byte of the guest-to-host region

// Gives each test a new directory and an image path in it where no file exists yet. The test then
// decides whether FloppyIO has to create the image or finds one laid down by write_file.
class FloppyIOTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string image;

    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/floppyio-XXXXXX";
        // mkdtemp overwrites the six X's in the string's own buffer, so pattern holds the real
        // directory name afterwards. The pattern must therefore be a writable string that ends in
        // them.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        image = dir + "/floppy.img";
    }

    void TearDown() override {
        // The image goes first because rmdir refuses a directory that is not empty. A test that
        // made no image is fine too: the unlink fails and its result is ignored.
        unlink(image.c_str());
        rmdir(dir.c_str());
    }

    // Reads through a stream of its own, so a test sees what has reached the file, not what a
    // FloppyIO object may still hold in memory. A missing image gives an empty string.
    std::string file_bytes() {
        std::ifstream in(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Replaces the whole file; truncating keeps no tail of a longer earlier image. The stream
    // closes on return, so a FloppyIO opened next finds all the bytes.
    void write_file(const std::string& bytes) {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // An image whose every byte is 'x', control bytes included.
    void write_filled_image() { write_file(std::string(kImage, 'x')); }
};

// Compares whole images without printing 28672 bytes on a mismatch.
testing::AssertionResult same_image(const std::string& actual, const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    // The search ends with the shorter string. If 100 bytes all agree with the start of a
    // 28672-byte image, the reported position is 100.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at byte " << at;
}

// Returns the text up to the first zero byte. The bound of kRegion stops a region without a zero
// from running on into the next region or the control bytes. The offset must lie inside bytes.
std::string region_text(const std::string& bytes, int offset) {
    return std::string(bytes.c_str() + offset, strnlen(bytes.c_str() + offset, kRegion));
}

TEST_F(FloppyIOTest, FreshImageIsZeroedFullSizeAndPrivate) {
    mode_t old_mask = umask(0);  // the image must not rely on the caller's umask
    {
        FloppyIO floppy(image.c_str(), 0);
        ASSERT_TRUE(floppy.ready()) << floppy.error_message;
        EXPECT_TRUE(same_image(file_bytes(), std::string(kImage, '\0')));  // before any send
    }
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // The mask drops the file-type bits. With a umask of 0 nothing is taken away from the
    // requested mode, so 0600 has to come from FloppyIO itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FloppyIOTest, TruncatingAnOldImageTightensItsMode) {
    write_filled_image();
    // The mode is set explicitly because the one write_file leaves depends on the umask. Starting
    // from 0644 shows that reopening an existing file narrows it, where a mode given at creation
    // would have no effect.
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    FloppyIO floppy(image.c_str(), 0);
    ASSERT_TRUE(floppy.ready());
    EXPECT_TRUE(same_image(file_bytes(), std::string(kImage, '\0')));
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The guest's layout mirrors the host's: what one side reads is what the other writes, for the
// regions and for the control bytes. F_WAIT_SYNC changes the synchronised flag and leaves the
// layout alone.
TEST_F(FloppyIOTest, LayoutOfEachSide) {
    struct Case {
        int flags;
        int input_offset, output_offset, input_sync, output_sync;
        bool synchronised;
    } cases[] = {
        {0, kRegion, 0, kGuestSync, kHostSync, false},
        {F_GUEST_SIDE, 0, kRegion, kHostSync, kGuestSync, false},
        {F_WAIT_SYNC, kRegion, 0, kGuestSync, kHostSync, true},
    };
    for (const Case& c : cases) {
        FloppyIO floppy(image.c_str(), c.flags);
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(floppy.image_size, kImage);
        EXPECT_EQ(floppy.input_size, kRegion);
        EXPECT_EQ(floppy.output_size, kRegion);
        EXPECT_EQ(floppy.input_offset, c.input_offset);
        EXPECT_EQ(floppy.output_offset, c.output_offset);
        EXPECT_EQ(floppy.input_sync_offset, c.input_sync);
        EXPECT_EQ(floppy.output_sync_offset, c.output_sync);
        EXPECT_EQ(floppy.synchronised, c.synchronised);
        // The default wait is 5 seconds; the limits in the time-out test below rest on it.
        EXPECT_EQ(floppy.sync_timeout, 5);
    }
}

TEST_F(FloppyIOTest, HostAndGuestTalkBothWays) {
    FloppyIO host(image.c_str(), 0);
    // The host is opened first and creates the zeroed image. The guest then joins with F_NOCREATE
    // and F_KEEP_CONTENTS; without both flags its open would wipe the image.
    FloppyIO guest(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    ASSERT_TRUE(host.ready() && guest.ready());

    ASSERT_EQ(host.send("authenticator=abc"), 17);
    std::string bytes = file_bytes();
    EXPECT_EQ(region_text(bytes, 0), "authenticator=abc");
    // A control byte of 1 says that text is waiting in that direction. A send raises the byte of
    // its own direction and leaves the other at 0.
    EXPECT_EQ(bytes[kHostSync], 1);
    EXPECT_EQ(bytes[kGuestSync], 0);

    std::string text;
    EXPECT_EQ(guest.receive(text), 17);
    EXPECT_EQ(text, "authenticator=abc");
    // Receiving lowers the byte, which is how a waiting sender learns that its text was taken. The
    // text itself stays in the region.
    EXPECT_EQ(file_bytes()[kHostSync], 0);

    ASSERT_EQ(guest.send("done"), 4);
    bytes = file_bytes();
    EXPECT_EQ(region_text(bytes, kRegion), "done");
    EXPECT_EQ(region_text(bytes, 0), "authenticator=abc");  // the other region is untouched
    EXPECT_EQ(bytes[kGuestSync], 1);
    EXPECT_EQ(host.receive(), "done");
    EXPECT_EQ(file_bytes()[kGuestSync], 0);
}

// One byte of the 14335 is kept for the closing zero, so 14334 is the longest text. A text of
// 14335 bytes loses its last byte, the 'z', and one of 20000 is cut to the same 14334; the return
// value tells the sender how much was placed.
TEST_F(FloppyIOTest, SendPlacesAtMostOneByteLessThanTheRegion) {
    struct Case {
        size_t length;
        int placed;
    } cases[] = {{0, 0}, {1, 1}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'a');
        if (c.length) text.back() = 'z';  // shows whether the tail was cut
        ASSERT_EQ(host.send(text), c.placed);
        std::string bytes = file_bytes();
        // Stops the test here if the size is wrong, since the next lines index into the string.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(kImage));
        EXPECT_EQ(bytes[kRegion - 1], '\0');  // the region always ends in a zero
        EXPECT_EQ(bytes[kHostSync], 1);       // raised even for an empty text
        // The preset value shows that receiving an empty text really overwrites the caller's
        // string with an empty one.
        std::string got = "unchanged";
        EXPECT_EQ(guest.receive(got), c.placed);
        EXPECT_EQ(got, text.substr(0, static_cast<size_t>(c.placed)));
    }
}

TEST_F(FloppyIOTest, LaterSendReplacesUnreadTextWhole) {
    FloppyIO host(image.c_str(), 0);
    ASSERT_EQ(host.send("a much longer first text"), 24);
    // If the rest of the first text were left without a zero before it, the guest would read
    // "shorth longer first text".
    ASSERT_EQ(host.send("short"), 5);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    EXPECT_EQ(guest.receive(), "short");
}

// Without F_WAIT_SYNC, receive does not ask whether text was announced: it returns what the region
// holds, even with the control byte at 0.
TEST_F(FloppyIOTest, ReceiveWithoutWaitReadsRegionAndLowersByte) {
    std::string bytes(kImage, '\0');
    bytes.replace(kRegion, 5, "stale");
    bytes[kGuestSync] = 0;  // nothing announced
    write_file(bytes);
    FloppyIO host(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
    EXPECT_EQ(host.receive(), "stale");

    bytes.replace(kRegion, kRegion, std::string(kRegion, 'q'));  // no zero in the region
    bytes[kGuestSync] = 1;
    write_file(bytes);
    FloppyIO again(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
    // With no zero in the region the read ends at the region's size. That gives 14335 bytes, one
    // more than a send can place, and the control byte behind it is not taken as text.
    EXPECT_EQ(again.receive(), std::string(kRegion, 'q'));
    EXPECT_EQ(file_bytes()[kGuestSync], 0);
}

// Both flags are needed to keep an old image. F_KEEP_CONTENTS alone still truncates and just
// leaves out the filling with zeros, so the file ends up with 0 bytes. A missing image is created
// at full size in both F_NOCREATE cases.
TEST_F(FloppyIOTest, OpenFlagsDecideWhetherContentsSurvive) {
    struct Case {
        bool exists;
        int flags;
        const char* image;  // "old", "zeroed" or "empty"
    } cases[] = {
        {true, F_NOCREATE | F_KEEP_CONTENTS, "old"},
        {true, F_NOCREATE, "zeroed"},
        {true, 0, "zeroed"},
        {true, F_KEEP_CONTENTS, "empty"},  // truncated and then kept as it is
        {false, F_NOCREATE | F_KEEP_CONTENTS, "zeroed"},
        {false, F_NOCREATE, "zeroed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exists " << c.exists << " flags " << c.flags);
        // Each case starts without a file, so the image left by the case before cannot pass for an
        // existing one.
        unlink(image.c_str());
        if (c.exists) write_filled_image();
        {
            // The inner block closes the object before the file is compared, so the bytes checked
            // are the final ones.
            FloppyIO floppy(image.c_str(), c.flags);
            ASSERT_TRUE(floppy.ready()) << floppy.error_message;
        }
        std::string expected = c.image == std::string("old")      ? std::string(kImage, 'x')
                               : c.image == std::string("zeroed") ? std::string(kImage, '\0')
                                                                  : std::string();
        EXPECT_TRUE(same_image(file_bytes(), expected));
    }
}

TEST_F(FloppyIOTest, FailedOpenIsRecordedAndSticky) {
    struct Case {
        int flags;
        const char* message;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    // The parent directory does not exist, so neither opening nor creating can succeed. Unlike a
    // permission bit, this also holds when the tests run as root.
    std::string missing_dir = dir + "/no-such-dir/floppy.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::unique_ptr<FloppyIO> floppy(new FloppyIO(missing_dir.c_str(), c.flags));
        EXPECT_FALSE(floppy->ready());
        EXPECT_EQ(floppy->error_code, -3);
        EXPECT_EQ(floppy->error_message, c.message);
        // The failed open leaves code -3, and a later call returns -4 without trying the file. The
        // old message is kept in parentheses behind the new one.
        EXPECT_EQ(floppy->send("x"), -4);
        EXPECT_EQ(floppy->error_message, std::string("Stream is not ready! (") + c.message + ")");
    }
}

TEST_F(FloppyIOTest, WaitTimesOutOnTheClockAndLeavesTheData) {
    TEST_CLOCK clock;
    // Puts the test clock in place for this test, so the 5-second wait costs no real time. It is
    // declared after the clock and so is destroyed before it.
    TEST_CLOCK_SCOPE scope(clock);
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    // The text is written before the wait begins. A return of -2 therefore means "not taken in
    // time", not "not written", and a guest that comes late can still read it.
    EXPECT_EQ(host.send("nobody reads this"), -2);
    EXPECT_EQ(host.error_code, -2);
    EXPECT_EQ(host.error_message, "Timed-out while waiting for sync!");
    // Whole-second deadline: between 5 and 6 s of 0.25 s polls.
    EXPECT_GE(clock.slept(), 5.0);
    EXPECT_LE(clock.slept(), 6.0);
    for (double s : clock.sleeps()) EXPECT_DOUBLE_EQ(s, 0.25);
    std::string bytes = file_bytes();
    EXPECT_EQ(region_text(bytes, 0), "nobody reads this");
    EXPECT_EQ(bytes[kHostSync], 1);
}

// Each call on a failed stream wraps the message once more: send gives one level, receive a second
// and reset a third. reset does not clear the error; clear_error does.
TEST_F(FloppyIOTest, ErrorsAreStickyAndNestUntilCleared) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    ASSERT_EQ(host.receive(), "");  // times out: nothing was announced
    const std::string timeout = "Timed-out while waiting for sync!";
    EXPECT_EQ(host.error_message, timeout);
    double slept = clock.slept();

    std::string text = "unchanged";
    EXPECT_EQ(host.send("x"), -4);
    EXPECT_EQ(host.error_message, "Stream is not ready! (" + timeout + ")");
    EXPECT_EQ(host.receive(text), -4);
    EXPECT_EQ(text, "unchanged");
    host.reset();
    EXPECT_EQ(host.error_code, -4);
    EXPECT_EQ(
        host.error_message,
        "Stream is not ready! (Stream is not ready! (Stream is not ready! (" + timeout + ")))");
    EXPECT_EQ(clock.slept(), slept);  // failing at once, no more waiting

    host.clear_error();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(host.error_message, "");
    // No guest is there to take the text, so with waiting still on this send would time out again.
    host.synchronised = false;
    EXPECT_EQ(host.send("again"), 5);
}

TEST_F(FloppyIOTest, WaitingSendReturnsOnceTheGuestTakesTheText) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    std::string seen;
    int polls = 0;
    // The guest acts inside the host's pause, so one thread plays both sides. On the third poll it
    // takes the text and lowers the byte, and the host's next check ends the wait after about 0.75
    // s of test time.
    clock.on_sleep = [&](double) {
        if (++polls == 3) seen = guest.receive();
    };
    EXPECT_EQ(host.send("hello guest"), 11);
    EXPECT_EQ(seen, "hello guest");
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(host.ready());
}

TEST_F(FloppyIOTest, WaitingReceiveReturnsOnceTheGuestAnnouncesText) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_GUEST_SIDE);
    int polls = 0;
    clock.on_sleep = [&](double) {
        // The guest was opened without F_WAIT_SYNC, so its send returns at once and does not
        // itself sleep inside the sleep hook.
        if (++polls == 2) guest.send("from the guest");
    };
    std::string text;
    EXPECT_EQ(host.receive(text), 14);
    EXPECT_EQ(text, "from the guest");
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(file_bytes()[kGuestSync], 0);
}

TEST_F(FloppyIOTest, ShortImageFailsTheReceiveAndKeepsTheText) {
    // The host's input region starts at byte 14335, far past the end of a 100-byte file, so the
    // read fails. Opening does not check the size, which is why the stream is ready until then.
    write_file(std::string(100, 'x'));
    FloppyIO host(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_TRUE(host.ready());
    std::string text = "unchanged";
    EXPECT_EQ(host.receive(text), -1);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(host.error_message, "I/O Stream reported no-good state while receiving!");
    EXPECT_FALSE(host.ready());
}

TEST(FloppyIODeviceTest, WriteThatCannotReachTheFileIsAnError) {
    // /dev/full accepts the open and reads as zeros but fails every write.
    if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Both flags are needed here: they keep the open from truncating or zero-filling, so the first
    // failing write is the one in send.
    FloppyIO sender("/dev/full", F_NOCREATE | F_KEEP_CONTENTS);
    ASSERT_TRUE(sender.ready());
    EXPECT_EQ(sender.send("lost"), -1);
    EXPECT_EQ(sender.error_message, "I/O Stream reported no-good state while sending!");

    // A second object is used because the first one keeps its error and would answer -4.
    FloppyIO receiver("/dev/full", F_NOCREATE | F_KEEP_CONTENTS);
    std::string text = "unchanged";
    EXPECT_EQ(receiver.receive(text), -1);  // the control byte could not be lowered
    EXPECT_EQ(text, "unchanged");
}

TEST_F(FloppyIOTest, ThrowingModeRaisesTheRecordedErrorAlone) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    FloppyIO host(image.c_str(), F_WAIT_SYNC | F_THROW);
    ASSERT_TRUE(host.use_exceptions);
    try {
        host.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    try {
        host.send("y");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The exception carries the new error only; the object keeps the history.
        EXPECT_STREQ(e.what(), "Stream is not ready!. Error code = -4");
        EXPECT_EQ(host.error_message, "Stream is not ready! (Timed-out while waiting for sync!)");
    }
}

TEST_F(FloppyIOTest, ThrowingModeRaisesOnFailedOpen) {
    std::string missing = dir + "/no-such-dir/floppy.img";
    // EXPECT_THROW checks the type alone, so the inner handler checks the code and throws the same
    // exception on.
    EXPECT_THROW(
        {
            try {
                FloppyIO floppy(missing.c_str(), F_THROW | F_NOCREATE);
            } catch (const FloppyIOException& e) {
                EXPECT_EQ(e.code, -3);
                throw;
            }
        },
        FloppyIOException);
    // A missing image with F_NOCREATE is still created, not thrown about.
    FloppyIO created(image.c_str(), F_THROW | F_NOCREATE | F_KEEP_CONTENTS);
    EXPECT_TRUE(created.ready());
    EXPECT_TRUE(same_image(file_bytes(), std::string(kImage, '\0')));
}

TEST_F(FloppyIOTest, ThrowingModeStreamFailureRaisesIosFailure) {
    write_file(std::string(100, 'x'));
    FloppyIO host(image.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_THROW);
    std::string text;
    // A failure of the stream itself arrives as the standard library's exception, not as
    // FloppyIOException. A caller in throwing mode has to be ready for both.
    EXPECT_THROW(host.receive(text), std::ios_base::failure);
}

}  // namespace
