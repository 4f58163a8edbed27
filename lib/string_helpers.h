// Small string functions used nearly everywhere: bounded copy and append,
// in-place trimming, an overlapping copy, a bounded integer scan, a finiteness test, substring
// replacement, translation-marker removal and newline termination of heap
// texts.
//
// All of them work only on their arguments and are safe to call from any
// thread. "White space" is a byte below 128 for which isspace() in the default
// locale is true; bytes of 128 and above are never white space.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// glibc 2.38 and the BSDs bring their own strlcpy/strlcat with the same
// contract; use theirs there so the two declarations never collide.
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38))) || \
    defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#define KELDRUN_LIBC_HAS_STRLCPY 1
#else
// Copies at most size-1 bytes of src and a NUL (nothing when size is 0).
// Returns strlen(src), so a result >= size means the copy was cut.
extern "C" size_t strlcpy(char* dst, const char* src, size_t size);
// Appends src to dst so that dst stays within size bytes including its NUL.
// Returns the length dst would have had without the bound; nothing is
// appended when dst already holds size-1 or more characters.
extern "C" size_t strlcat(char* dst, const char* src, size_t size);
#endif

// True when c is white space in the sense above: exactly the bytes that
// isspace() accepts in the "C" locale, without its per-call cost.
inline bool is_ascii_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Removes leading and trailing white space from s in place.
void trim_whitespace(char* s);
void trim_whitespace(std::string& s);

// Copies src with its NUL byte by byte from the front; correct when dst lies
// at or before src in the same buffer (unlike strcpy).
void strcpy_overlapping(char* dst, const char* src);

// Reads an int at p as scanf's "%d" would (leading white space, sign,
// digits) and moves p past it. False, p unmoved, when there is no number or
// an int cannot hold it: the value is refused rather than wrapped.
bool scan_int(const char*& p, int& value);

// False for infinities and NaN.
bool is_finite(double x);

// Copies src into dst (dst_len bytes) with every occurrence of `from`
// replaced by `to`. Returns 0, or ERR_BUFFER_OVERFLOW when the result would
// not fit; dst is NUL-terminated either way. An empty `from` copies src.
int replace_all(const char* src, char* dst, int dst_len, const char* from, const char* to);

// Removes the translation markers `_("` and `")` from s in place.
void strip_translation(char* s);

// For a non-empty heap text (malloc'ed) that does not end in '\n', grows it
// by realloc and appends "\n". Returns the possibly moved text; on realloc
// failure the original text is returned unchanged.
char* ensure_newline(char* s);
