// Bounded copies, trimming and the other small string functions.
#include "lib/string_helpers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "lib/error_codes.h"

#ifndef KELDRUN_LIBC_HAS_STRLCPY
// Supplies the small text primitives: bounded copy and append where the C library lacks them,
// trimming, integer scanning, replacement and newline termination. The in-place editors shorten
// text by sliding its tail forward with strcpy_overlapping(), which relies on copying from front
// to back. The bounded copies return the length they wanted, so a caller detects a cut by
// comparing it with the size: copying "hello" into 4 bytes stores "hel" and returns 5.
extern "C" size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    if (size == 0) return src_len;
    size_t n = src_len < size - 1 ? src_len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return src_len;
}

extern "C" size_t strlcat(char* dst, const char* src, size_t size) {
    // Never look past `size` bytes of dst: it may not be terminated there.
    size_t dst_len = strnlen(dst, size);
    size_t src_len = strlen(src);
    // With size 0, size - 1 wraps to the largest size_t and the first test fails, so the second
    // test is what stops the append.
    if (dst_len >= size - 1 || size == 0) return dst_len + src_len;
    size_t room = size - 1 - dst_len;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = 0;
    return dst_len + src_len;
}
#endif

void strcpy_overlapping(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

void trim_whitespace(char* s) {
    char* start = s;
    while (is_ascii_space((unsigned char)*start)) start++;
    // The front goes first, so text that is all white space is already empty when the tail is
    // trimmed.
    if (start != s) strcpy_overlapping(s, start);
    size_t n = strlen(s);
    while (n > 0 && is_ascii_space((unsigned char)s[n - 1])) n--;
    s[n] = 0;
}

void trim_whitespace(std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && is_ascii_space((unsigned char)s[begin])) begin++;
    size_t end = s.size();
    while (end > begin && is_ascii_space((unsigned char)s[end - 1])) end--;
    s = s.substr(begin, end - begin);
}

bool scan_int(const char*& p, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(p, &end, 10);
    // Where long is wider than int, 3000000000 passes strtol without an error and is refused by
    // the range test.
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
    p = end;
    value = static_cast<int>(v);
    return true;
}

bool is_finite(double x) {
    return std::isfinite(x);
}

int replace_all(const char* src, char* dst, int dst_len, const char* from, const char* to) {
    if (dst_len <= 0) return ERR_BUFFER_OVERFLOW;
    size_t from_len = strlen(from);
    size_t to_len = strlen(to);
    size_t limit = (size_t)dst_len - 1;
    size_t out = 0;
    while (*src) {
        // An empty `from` would match everywhere without advancing src, so it counts as no hit and
        // src is copied byte by byte.
        bool hit = from_len && strncmp(src, from, from_len) == 0;
        size_t step = hit ? to_len : 1;
        if (out + step >= limit) {
            dst[out] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        if (hit) {
            memcpy(dst + out, to, to_len);
            // Moves past the match in src, so inserted text is not searched again: replacing "a"
            // by "aa" ends.
            src += from_len;
        } else {
            dst[out] = *src++;
        }
        out += step;
    }
    dst[out] = 0;
    return 0;
}

void strip_translation(char* s) {
    for (const char* marker : {"_(\"", "\")"}) {
        size_t n = strlen(marker);
        // The search resumes at p itself, because the removal has moved new text there, which may
        // begin with another marker.
        for (char* p = strstr(s, marker); p; p = strstr(p, marker)) strcpy_overlapping(p, p + n);
    }
}

char* ensure_newline(char* s) {
    if (!s) return s;
    size_t n = strlen(s);
    if (n == 0 || s[n - 1] == '\n') return s;
    // Two bytes more than the length: the newline and the NUL. The old pointer may be invalid
    // after this, so callers must keep the returned one.
    char* grown = (char*)realloc(s, n + 2);
    if (!grown) return s;
    grown[n] = '\n';
    grown[n + 1] = 0;
    return grown;
}
