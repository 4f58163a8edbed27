// Project and proxy address helpers.
#include "lib/url_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"

namespace {

// Checks, normalizes, escapes and splits project and proxy addresses. Most of the work starts
// after the "://", found by after_scheme(), which returns the whole text when there is no scheme.
// parse_url() works on a local copy and cuts it up with NULs in a fixed order: scheme,
// credentials, path, port, then what is left as the host. The character tests compare ASCII ranges
// directly, so the locale does not affect which bytes are escaped.
bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* after_scheme(const char* url) {
    const char* p = strstr(url, "://");
    return p ? p + 3 : url;
}

}  // namespace

bool is_valid_project_url(const char* url) {
    if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
    const char* rest = after_scheme(url);
    const char* dot = strchr(rest, '.');
    if (!dot || dot == rest) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    return url[strlen(url) - 1] == '/';
}

void canonicalize_master_url(char* url, int len) {
    if (len <= 0) return;
    const char* sep = strstr(url, "://");
    bool secure = sep && sep - url == 5;
    char work[1024];
    strlcpy(work, after_scheme(url), sizeof work);
    // Each pass drops one slash and searches again from the same place, so "a///b" shrinks to
    // "a/b". The scheme is already off, so its own "//" is not touched.
    for (char* p = strstr(work, "//"); p; p = strstr(p, "//")) strcpy_overlapping(p, p + 1);
    size_t n = strlen(work);
    if ((n == 0 || work[n - 1] != '/') && n + 1 < sizeof work) {
        work[n] = '/';
        work[n + 1] = 0;
    }
    char out[1040];
    snprintf(out, sizeof out, "http%s://%s", secure ? "s" : "", work);
    strlcpy(url, out, (size_t)len);
}

void escape_project_url(const char* url, char* out, int len) {
    if (len <= 0) return;
    int n = 0;
    for (const char* p = after_scheme(url); *p && n < len - 1; p++) {
        unsigned char c = (unsigned char)*p;
        bool keep = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
        out[n++] = keep ? (char)c : '_';
    }
    if (n > 0 && out[n - 1] == '_') n--;
    out[n] = 0;
    // "." and ".." would name the current or the parent directory.
    if (strspn(out, ".") == (size_t)n) memset(out, '_', (size_t)n);
}

void escape_url(const char* in, char* out, int len) {
    if (len <= 0) return;
    int n = 0;
    // Leaves room for a whole "%XX" and the NUL, so an escape is not cut in half. With len 10 the
    // last start is n = 6, which fills up to index 8 and puts the NUL at 9.
    for (; *in && n < len - 3; in++) {
        unsigned char c = (unsigned char)*in;
        if (is_ascii_alnum(c)) {
            out[n++] = (char)c;
        } else {
            n += snprintf(out + n, (size_t)(len - n), "%%%02X", c);
        }
    }
    out[n] = 0;
}

// Decodes in place; the write position cannot overtake the read position, since three bytes become
// one. "%41" gives 4 * 16 + 1 = 65, "A", while a "%" without two hex digits after it is copied as
// it stands.
void unescape_url(char* s) {
    char* out = s;
    for (char* in = s; *in;) {
        int hi = in[0] == '%' ? hex_value(in[1]) : -1;
        // Looks at the third byte only after the second proved to be a hex digit, so a text ending
        // in "%" is not read past its NUL.
        int lo = hi >= 0 ? hex_value(in[2]) : -1;
        if (lo >= 0) {
            *out++ = (char)(hi * 16 + lo);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

namespace {

// Moves p past a recognized scheme; otherwise p stays put and the result is URL_NONE.
int protocol_of(const char*& p) {
    struct {
        const char* prefix;
        int protocol;
    } schemes[] = {{"http://", URL_HTTP}, {"https://", URL_HTTPS}, {"socks://", URL_SOCKS}};
    for (const auto& s : schemes) {
        size_t n = strlen(s.prefix);
        if (strncmp(p, s.prefix, n) == 0) {
            p += n;
            return s.protocol;
        }
    }
    return URL_NONE;
}

// Splits "user:passwd@" off the front of host (in place) when the '@' comes
// before any '/'.
char* split_credentials(char* host, PARSED_URL& out) {
    char* at = strchr(host, '@');
    char* slash = strchr(host, '/');
    // An "@" after the first slash belongs to the path, as in "host/a@b", and is left alone.
    if (!at || (slash && slash < at)) return host;
    *at = 0;
    // The text now ends where the "@" was, so a colon before a port is not found here. The first
    // colon splits, so a password may itself contain colons.
    char* colon = strchr(host, ':');
    if (colon) {
        *colon = 0;
        strlcpy(out.passwd, colon + 1, sizeof out.passwd);
    }
    strlcpy(out.user, host, sizeof out.user);
    return at + 1;
}

}  // namespace

int parse_url(const char* url, PARSED_URL& out) {
    // Reset before the null check, so out holds no values from an earlier call even on ERR_NULL.
    out = PARSED_URL();
    if (!url) return ERR_NULL;
    const char* p = url;
    out.protocol = protocol_of(p);
    char work[1024];
    strlcpy(work, p, sizeof work);
    char* host = split_credentials(work, out);
    char* slash = strchr(host, '/');
    if (slash) {
        *slash = 0;
        strlcpy(out.path, slash + 1, sizeof out.path);
    }
    // A bracketed IPv6 address has colons of its own.
    char* bracket = host[0] == '[' ? strchr(host, ']') : nullptr;
    // Searching from the "]" skips the colons of the address: "[::1]:81" gives port 81 and host
    // "[::1]", brackets included.
    char* colon = strchr(bracket ? bracket : host, ':');
    out.port = out.protocol == URL_HTTPS ? 443 : 80;
    if (colon) {
        *colon = 0;
        out.port = (int)strtol(colon + 1, nullptr, 10);
    }
    strlcpy(out.host, host, sizeof out.host);
    return 0;
}
