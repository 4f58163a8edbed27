// FloppyIO: opening the image, moving one region per send or receive, and
// polling a control byte. The data region is always written before its
// control byte, and both reach the file with the one flush after the byte:
// that order is all the other side relies on.
#include "floppyio/floppy_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "lib/clock.h"

namespace {

const int kImageSize = 28672;
const int kSyncTimeoutSeconds = 5;
const double kPollSeconds = 0.25;
const char kDataPlaced = 0x01;
const char kDataTaken = 0x00;

const char kNotReady[] = "Stream is not ready!";
const char kBadWhileSending[] = "I/O Stream reported no-good state while sending!";
const char kBadWhileReceiving[] = "I/O Stream reported no-good state while receiving!";
const char kBadWhileWaiting[] = "I/O Stream reported no-good state while waiting for sync!";
const char kTimedOut[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kNoCreateMissing[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";

long long whole_seconds_now() {
    return static_cast<long long>(std::floor(now_seconds()));
}

// Creating or truncating goes through open(2) first, so a new image is born
// 0600 (no window where another account may open it) and an old one loses
// wider bits before it is refilled.
bool prepare_file(const char* filename, bool create) {
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    int fd = open(filename, flags, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    if (create) fchmod(fd, S_IRUSR | S_IWUSR);
    close(fd);
    return true;
}

}  // namespace

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message), what_text(message + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() noexcept {}

const char* FloppyIOException::what() const noexcept {
    return what_text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags) : stream(new std::fstream) {
    use_exceptions = (flags & F_THROW) != 0;
    bool keep_contents = (flags & F_KEEP_CONTENTS) != 0;
    bool opened = open_image(filename, (flags & F_NOCREATE) == 0);
    if (flags & F_NOCREATE) {
        if (!opened) {
            stream->clear();
            if (!open_image(filename, true)) {
                set_error(-3, kNoCreateMissing);
                return;
            }
            keep_contents = false;  // the image is new: give it its zeroed layout
        }
    } else if (!opened) {
        set_error(-3, kCreateFailed);
        return;
    }
    set_layout(flags);
    // Only after the open: a failed open is reported as -3, not as a stream failure.
    if (use_exceptions) stream->exceptions(std::ios::failbit | std::ios::badbit);
    if (!keep_contents) {
        reset();
        // The VM is given the image before the first send: let it see the full size.
        if (ready()) stream->flush();
    }
}

FloppyIO::~FloppyIO() {
    if (!stream) return;
    stream->exceptions(std::ios::goodbit);  // a destructor must not throw
    stream->close();
}

bool FloppyIO::open_image(const char* filename, bool create) {
    if (!filename || !prepare_file(filename, create)) return false;
    std::ios::openmode mode = std::ios::in | std::ios::out | std::ios::binary;
    if (create) mode |= std::ios::trunc;
    stream->open(filename, mode);
    return stream->is_open();
}

void FloppyIO::set_layout(int flags) {
    image_size = kImageSize;
    input_size = output_size = image_size / 2 - 1;
    bool guest = (flags & F_GUEST_SIDE) != 0;
    input_offset = guest ? 0 : output_size;
    output_offset = guest ? input_size : 0;
    int first_sync = input_size + output_size;
    input_sync_offset = guest ? first_sync : first_sync + 1;
    output_sync_offset = guest ? first_sync + 1 : first_sync;
    synchronised = (flags & F_WAIT_SYNC) != 0;
    sync_timeout = kSyncTimeoutSeconds;
}

int FloppyIO::send(const std::string& text) {
    std::string region(static_cast<size_t>(output_size), '\0');
    if (!ready()) return set_error(-4, kNotReady);
    size_t count = std::min(text.size(), region.size() - 1);
    memcpy(&region[0], text.data(), count);
    if (!stream->good()) return set_error(-1, kBadWhileSending);
    stream->seekp(output_offset);
    stream->write(region.data(), static_cast<std::streamsize>(region.size()));
    if (!stream->good()) return set_error(-1, kBadWhileSending);
    stream->seekp(output_sync_offset);
    stream->put(kDataPlaced);
    stream->flush();
    // A text that never reached the file must not be reported as sent.
    if (!stream->good()) return set_error(-1, kBadWhileSending);
    if (synchronised) {
        int rc = wait_sync(output_sync_offset, kDataTaken, sync_timeout);
        if (rc) return rc;
    }
    return static_cast<int>(count);
}

int FloppyIO::receive(std::string& text) {
    std::string region(static_cast<size_t>(input_size), '\0');
    if (!ready()) return set_error(-4, kNotReady);
    if (synchronised) {
        int rc = wait_sync(input_sync_offset, kDataPlaced, sync_timeout);
        if (rc) return rc;
    }
    if (!stream->good()) return set_error(-1, kBadWhileReceiving);
    stream->seekg(input_offset);
    stream->read(&region[0], static_cast<std::streamsize>(region.size()));
    // A short image gives a short read: that is no text, and the control
    // byte stays up because nothing was taken.
    if (!stream->good()) return set_error(-1, kBadWhileReceiving);
    stream->seekp(input_sync_offset);
    stream->put(kDataTaken);
    stream->flush();
    if (!stream->good()) return set_error(-1, kBadWhileReceiving);
    text.assign(region.data(), strnlen(region.data(), region.size()));
    return static_cast<int>(text.size());
}

std::string FloppyIO::receive() {
    std::string text;
    receive(text);
    return text;
}

void FloppyIO::reset() {
    if (!ready()) {
        set_error(-4, kNotReady);
        return;
    }
    std::string zeros(static_cast<size_t>(image_size), '\0');
    stream->seekp(0);
    stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

bool FloppyIO::ready() const {
    return error_code == 0 && stream && stream->good();
}

void FloppyIO::clear_error() {
    error_code = 0;
    error_message.clear();
    if (stream) stream->clear();
}

// Re-positioning before each read drops buffered input, so a byte the other
// side changed is seen on the next poll.
int FloppyIO::wait_sync(int offset, char value, int timeout) {
    long long deadline = whole_seconds_now() + timeout;
    for (;;) {
        if (timeout != 0 && whole_seconds_now() > deadline) return set_error(-2, kTimedOut);
        if (!stream->good()) return set_error(-1, kBadWhileWaiting);
        stream->seekg(offset);
        int byte = stream->get();
        if (byte != std::char_traits<char>::eof() && static_cast<char>(byte) == value) return 0;
        sleep_seconds(kPollSeconds);
    }
}

int FloppyIO::set_error(int code, const std::string& message) {
    error_code = code;
    error_message = error_message.empty() ? message : message + " (" + error_message + ")";
    if (use_exceptions) throw FloppyIOException(code, message);
    return code;
}
