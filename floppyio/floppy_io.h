// FloppyIO: a two-way mailbox in a 28672-byte raw floppy image shared with
// the guest. Each side writes a text into its own region and raises that
// region's control byte; the reader takes the text and lowers the byte.
//
// Layout seen by the host side (F_GUEST_SIDE swaps the two roles):
//   0      14335 bytes  host-to-guest text, zero-padded
//   14335  14335 bytes  guest-to-host text, zero-padded
//   28670  1 byte       host-to-guest control byte (1 new data, 0 taken)
//   28671  1 byte       guest-to-host control byte
//
// The object owns its image file. A new or truncated image is made readable
// and writable by its owner only: it carries the account's authenticator.
// Errors are sticky: once one is recorded, ready() is false and every send,
// receive and reset fails with -4 until clear_error(). With F_THROW recorded
// errors raise FloppyIOException and the stream raises std::ios_base::failure
// from the first I/O after a successful open.
//
// Threads: one thread per object; no locks. Waits sleep through the clock
// seam of lib/clock.h.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <string>

enum {
    F_KEEP_CONTENTS = 1,  // do not zero the image after opening it
    F_NOCREATE = 2,       // open an existing image without truncating it
    F_WAIT_SYNC = 4,      // send and receive wait for the other side's control byte
    F_THROW = 8,          // recorded errors also throw FloppyIOException
    F_GUEST_SIDE = 16,    // play the guest's role
};

class FloppyIOException : public std::exception {
  public:
    int code = 0;
    std::string message;

    FloppyIOException(int code, const std::string& message);
    virtual ~FloppyIOException() noexcept;
    // message + ". Error code = " + code
    virtual const char* what() const noexcept override;

  private:
    std::string what_text;
};

class FloppyIO {
  public:
    int input_offset = 0;
    int input_size = 0;
    int output_offset = 0;
    int output_size = 0;
    int input_sync_offset = 0;
    int output_sync_offset = 0;
    bool synchronised = false;
    int sync_timeout = 0;  // seconds; 0 waits without limit
    int error_code = 0;
    std::string error_message;  // newest error first, older ones nested in "( )"
    bool use_exceptions = false;
    std::unique_ptr<std::fstream> stream;
    int image_size = 0;

    // Never throws on a failed open unless F_THROW is given: test ready().
    FloppyIO(const char* filename, int flags);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Bytes placed (at most 14334) or a negative error code.
    int send(const std::string& text);
    // Text length or a negative error code; text changes only on success.
    int receive(std::string& text);
    // The received text, or "" after a failure.
    std::string receive();
    void reset();
    bool ready() const;
    void clear_error();

  private:
    int wait_sync(int offset, char value, int timeout);
    int set_error(int code, const std::string& message);
    bool open_image(const char* filename, bool create);
    void set_layout(int flags);
};
