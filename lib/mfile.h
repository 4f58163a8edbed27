// MFILE: a growing in-memory text buffer, written to its file in one go when
// flushed, so a reader of the file never sees half of it.
//
// data (malloc'ed, owned) always ends in a zero byte after length bytes.
// file is owned once open() opened it; close() flushes and closes it. The
// destructor frees data but neither flushes nor closes. If growing the
// buffer fails the process ends with status 1: output the caller composes
// cannot be half lost. One thread at a time.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

class MFILE {
  public:
    char* data;
    int length;
    FILE* file;

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // 0, or ERR_FOPEN.
    int open(const char* path, const char* mode);
    // The formatted length; -1 (buffer unchanged) beyond 99999 bytes.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int write(const void* ptr, size_t size, size_t nitems);  // nitems
    int puts(const char* text);                              // its length
    int _putchar(char c);                                    // c
    // Writes and empties the buffer: 0, ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC.
    // Without a file there is nowhere to write: 0, the buffer kept.
    int flush();
    // Flushes and closes the file, frees the buffer; the flush's result.
    int close();
    // Hands over data and length; the caller frees buf.
    void get_buf(char*& buf, int& len);
    long tell() const;  // position of file, -1 without one
};
