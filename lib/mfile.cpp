// MFILE growth, formatting and the one-shot write.
#include "lib/mfile.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

namespace {

// Builds text in one malloc'ed block and hands it to the file in a single fwrite when flush() is
// called. The append methods have grow() resize the block, write behind the old text and advance
// length. No capacity is stored, so an append must go through grow() before it touches the block.
// data is null after close() or get_buf(), and the next append or successful open() allocates it
// again.
constexpr size_t INITIAL_SIZE = 65536;
constexpr int FORMAT_LIMIT = 100000;

// Resizes data for `extra` more bytes plus the terminator; null on failure.
char* grow(char* data, int length, size_t extra) {
    // Callers count the terminator in extra: 5 characters behind a length of 10 ask for 16 bytes.
    // An existing block gets exactly that, even if it shrinks, so spare room cannot be relied on.
    size_t need = static_cast<size_t>(length) + extra;
    if (data) return static_cast<char*>(realloc(data, need));
    return static_cast<char*>(malloc(need > INITIAL_SIZE ? need : INITIAL_SIZE));
}

}  // namespace

MFILE::MFILE() : data(static_cast<char*>(malloc(INITIAL_SIZE))), length(0), file(nullptr) {
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    file = open_file(path, mode);
    if (!file) return ERR_FOPEN;
    if (!data) {
        data = static_cast<char*>(malloc(INITIAL_SIZE));
        if (data) data[0] = 0;
    }
    return 0;
}

int MFILE::vprintf(const char* format, va_list args) {
    va_list again;
    // The measuring call uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    if (n >= FORMAT_LIMIT) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", n, FORMAT_LIMIT);
        return -1;
    }
    if (n < 0) {
        va_end(again);
        return -1;
    }
    char* grown = grow(data, length, n + 1);
    if (!grown) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, n);
        exit(1);
    }
    data = grown;
    vsnprintf(data + length, n + 1, format, again);
    va_end(again);
    // A %c of zero ends the text there, as a C string would.
    length += static_cast<int>(strlen(data + length));
    // n can exceed what was kept: "a%cb" with a zero character returns 3 but adds 1 to length.
    return n;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
}

int MFILE::write(const void* ptr, size_t size, size_t nitems) {
    size_t n = size * nitems;
    // Dividing back reveals a product that wrapped: with 64-bit sizes, 2 items of 2^63 bytes give
    // n = 0, and 0 / 2 is not 2^63. Testing nitems first avoids a division by zero.
    char* grown = (nitems && n / nitems != size) ? nullptr : grow(data, length, n + 1);
    if (!grown) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    data = grown;
    memcpy(data + length, ptr, n);
    length += static_cast<int>(n);
    data[length] = 0;
    return static_cast<int>(nitems);
}

int MFILE::puts(const char* text) {
    int n = static_cast<int>(strlen(text));
    char* grown = grow(data, length, n + 1);
    if (!grown) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length, n);
        exit(1);
    }
    data = grown;
    memcpy(data + length, text, n + 1);
    length += n;
    return n;
}

int MFILE::_putchar(char c) {
    char* grown = grow(data, length, 2);
    if (!grown) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    data = grown;
    data[length++] = c;
    data[length] = 0;
    return c;
}

int MFILE::flush() {
    if (!file) return 0;
    size_t held = static_cast<size_t>(length);
    size_t written = held ? fwrite(data, 1, held, file) : 0;
    // The buffer is emptied before the result is checked, so text whose write failed is dropped
    // and a later flush() cannot write it twice.
    length = 0;
    if (data) data[0] = 0;
    if (written != held) return ERR_FWRITE;
    if (fflush(file) != 0) return ERR_FFLUSH;
    if (fsync(fileno(file)) != 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    int rc = 0;
    if (file) {
        rc = flush();
        if (fclose(file) != 0 && rc == 0) rc = ERR_FFLUSH;
        file = nullptr;
    }
    free(data);
    data = nullptr;
    return rc;
}

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = length;
    // Both are reset together, since the next append allocates a fresh block and writes at data +
    // length.
    data = nullptr;
    length = 0;
}

long MFILE::tell() const {
    return file ? ftell(file) : -1;
}
