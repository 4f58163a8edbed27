// The token reader and the typed element readers.
//
// Every token is read one byte at a time into a caller's buffer; nothing is
// held between tokens except what the FILE itself buffers. Buffers are never
// written past their length, whatever the input: a token that does not fit
// ends the read with XML_TOKEN_OVERFLOW and leaves the rest in the stream.
#include "lib/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/string_helpers.h"
#include "lib/xml_lines.h"

int TEXT_STREAM::printf(const char* format, ...) {
    if (!file) return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

char* TEXT_STREAM::gets(char* buf, int len) {
    if (!file) return nullptr;
    return fgets(buf, len, file);
}

int TEXT_STREAM::read_char() {
    if (!file) return -1;
    // A stream is read by one thread only, so the per-call lock is waste.
    int c = getc_unlocked(file);
    return c == EOF ? -1 : c;
}

void TEXT_STREAM::unread_char(int c) {
    if (file && c >= 0) ungetc(c, file);
}

namespace {

// Start of a comment and of a CDATA section, counted from after the '<'.
const char COMMENT_OPEN[] = "!--";
const char CDATA_OPEN[] = "![CDATA[";
const int COMMENT_OPEN_LEN = 3;
const int CDATA_OPEN_LEN = 8;
// The scratch buffer for values, end tags and the root tag.
const int SMALL_TOKEN = 256;
const size_t TAG_CUT = 246;
const int STRING_SCRATCH = 262144;

bool is_end_tag_of(const char* token, const char* name) {
    return token[0] == '/' && strcmp(token + 1, name) == 0;
}

// "<name/>" or "<name />": the tag is the name with a trailing '/'.
bool is_self_closing_of(const char* tag, const char* name) {
    size_t n = strlen(name);
    return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

// Input ends at end of file and at a NUL byte.
bool is_end(int c) {
    return c <= 0;
}

// Skips to just after the first "-->"; false if the input ends first. Only
// the last two bytes are remembered, so any comment length costs nothing.
bool skip_comment(TEXT_STREAM& in) {
    int prev1 = 0, prev2 = 0;
    for (;;) {
        int c = in.read_char();
        if (is_end(c)) return false;
        if (c == '>' && prev1 == '-' && prev2 == '-') return true;
        prev2 = prev1;
        prev1 = c;
    }
}

// Reads CDATA content into buf from its start up to the first "]]>". Bytes
// that do not fit are dropped; the end is recognised only on what was kept,
// so a section too long for buf reads on to the end of input.
XML_TOKEN_STATUS read_cdata(TEXT_STREAM& in, char* buf, int len) {
    int cap = len - CDATA_OPEN_LEN - 1;
    int pos = 0;
    for (;;) {
        int c = in.read_char();
        if (is_end(c)) {
            buf[pos] = 0;
            return XML_TOKEN_END;
        }
        if (c == '>' && pos >= 2 && buf[pos - 1] == ']' && buf[pos - 2] == ']') {
            buf[pos - 2] = 0;
            trim_whitespace(buf);
            return XML_TOKEN_OK;
        }
        if (pos < cap) buf[pos++] = (char)c;
    }
}

XML_TOKEN_STATUS read_text(TEXT_STREAM& in, int c, char* buf, int len) {
    int n = 0;
    for (;;) {
        if (n >= len - 1) {
            buf[n] = 0;
            return XML_TOKEN_OVERFLOW;
        }
        buf[n++] = (char)c;
        c = in.read_char();
        if (is_end(c)) {
            buf[n] = 0;
            return XML_TOKEN_END;
        }
        if (c == '<') {
            in.unread_char(c);
            // Text starts after skipped white space; only its end needs trimming.
            while (n > 0 && is_ascii_space((unsigned char)buf[n - 1])) n--;
            buf[n] = 0;
            return XML_TOKEN_OK;
        }
    }
}

// Where the bytes of one tag go while it is read.
struct TAG_SINK {
    char* name;
    int name_len;
    int n = 0;
    char* attr;
    int attr_len;
    int a = 0;
    bool seen_space = false;

    void finish() {
        name[n] = 0;
        if (attr) attr[a] = 0;
    }
    bool add_name(int c) {
        if (n >= name_len - 1) return false;
        name[n++] = (char)c;
        return true;
    }
    void add_attr(int c) {
        if (attr && a < attr_len - 1) attr[a++] = (char)c;
    }
    // False when the name is full.
    bool add(int c) {
        if (c == '/') return add_name(c);
        if (is_ascii_space(c)) {
            if (seen_space) add_attr(c);
            seen_space = true;
            return true;
        }
        if (seen_space) {
            add_attr(c);
            return true;
        }
        return add_name(c);
    }
    bool name_is(const char* prefix, int prefix_len) const {
        return n == prefix_len && memcmp(name, prefix, prefix_len) == 0;
    }
};

enum TAG_OUTCOME { TAG_DONE, TAG_COMMENT, TAG_CDATA, TAG_END, TAG_OVERFLOW };

// Reads the rest of a tag after its '<'.
TAG_OUTCOME read_tag(TEXT_STREAM& in, TAG_SINK& sink) {
    for (int count = 1;; count++) {
        int c = in.read_char();
        if (is_end(c)) return TAG_END;
        if (c == '>') return TAG_DONE;
        if (!sink.add(c)) return TAG_OVERFLOW;
        if (count == COMMENT_OPEN_LEN && sink.name_is(COMMENT_OPEN, COMMENT_OPEN_LEN)) {
            return TAG_COMMENT;
        }
        if (count == CDATA_OPEN_LEN && sink.name_is(CDATA_OPEN, CDATA_OPEN_LEN)) return TAG_CDATA;
    }
}

}  // namespace

XML_TOKEN_STATUS XML_READER::read_token(char* buf, int len, bool& token_is_tag, char* attr_buf,
                                        int attr_len, bool* is_cdata) {
    if (is_cdata) *is_cdata = false;
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    if (attr_len <= 0) attr_buf = nullptr;
    if (len <= 0) return XML_TOKEN_OVERFLOW;
    buf[0] = 0;
    if (!source) return XML_TOKEN_END;
    for (;;) {
        int c;
        do {
            c = source->read_char();
        } while (is_ascii_space(c));
        if (is_end(c)) return XML_TOKEN_END;
        if (c != '<') {
            token_is_tag = false;
            return read_text(*source, c, buf, len);
        }
        TAG_SINK sink{buf, len, 0, attr_buf, attr_len};
        TAG_OUTCOME outcome = read_tag(*source, sink);
        sink.finish();
        switch (outcome) {
            case TAG_DONE:
                // A name never holds white space, so it is already trimmed.
                token_is_tag = true;
                return XML_TOKEN_OK;
            case TAG_COMMENT:
                buf[0] = 0;
                if (attr_buf) attr_buf[0] = 0;
                if (!skip_comment(*source)) return XML_TOKEN_END;
                continue;
            case TAG_CDATA:
                token_is_tag = false;
                if (is_cdata) *is_cdata = true;
                return read_cdata(*source, buf, len);
            case TAG_END:
                return XML_TOKEN_END;
            case TAG_OVERFLOW:
                return XML_TOKEN_OVERFLOW;
        }
    }
}

bool XML_READER::get(char* buf, int len, bool& token_is_tag, char* attr_buf, int attr_len) {
    return read_token(buf, len, token_is_tag, attr_buf, attr_len) != XML_TOKEN_OK;
}

bool XML_READER::get_tag(char* attr_buf, int attr_len) {
    bool ended = get(tag, sizeof tag, is_tag, attr_buf, attr_len);
    if (strlen(tag) > TAG_CUT) tag[TAG_CUT] = 0;
    return ended;
}

bool XML_READER::match_tag(const char* name) const {
    return strcmp(tag, name) == 0;
}

bool XML_READER::read_root(const char* name) {
    char buf[SMALL_TOKEN];
    if (get(buf, sizeof buf, is_tag) || !is_tag) return false;
    if (strstr(buf, "?xml")) {
        if (get(buf, sizeof buf, is_tag) || !is_tag) return false;
    }
    return strcmp(buf, name) == 0;
}

bool XML_READER::read_end_tag(const char* name) {
    char buf[SMALL_TOKEN];
    bool end_is_tag = false;
    if (get(buf, sizeof buf, end_is_tag)) return false;
    return end_is_tag && is_end_tag_of(buf, name);
}

bool XML_READER::read_str(const char* name, char* buf, int len) {
    if (len <= 0) return false;
    if (is_self_closing_of(tag, name)) {
        buf[0] = 0;
        return true;
    }
    if (strcmp(tag, name) != 0) return false;
    bool value_is_tag = false, cdata = false;
    if (read_token(buf, len, value_is_tag, nullptr, 0, &cdata) != XML_TOKEN_OK) return false;
    if (value_is_tag) {
        if (!is_end_tag_of(buf, name)) return false;
        buf[0] = 0;
        return true;
    }
    if (!read_end_tag(name)) return false;
    if (!cdata) {
        unescape_xml(buf);
        trim_whitespace(buf);
    }
    return true;
}

bool XML_READER::read_string(const char* name, std::string& value) {
    if (is_self_closing_of(tag, name)) {
        value.clear();
        return true;
    }
    if (strcmp(tag, name) != 0) return false;
    std::unique_ptr<char, decltype(&free)> buf((char*)malloc(STRING_SCRATCH), &free);
    if (!buf) return false;
    if (!read_str(name, buf.get(), STRING_SCRATCH)) return false;
    value = buf.get();
    return true;
}

// Reads the value token of a numeric element into buf. True with empty set
// for "<name></name>"; true with the text in buf otherwise.
bool XML_READER::read_number_token(const char* name, char* buf, int len, bool& empty) {
    if (strcmp(tag, name) != 0) return false;
    bool value_is_tag = false;
    if (get(buf, len, value_is_tag)) return false;
    empty = value_is_tag;
    return !value_is_tag || is_end_tag_of(buf, name);
}

bool XML_READER::read_int(const char* name, int& value) {
    char buf[SMALL_TOKEN];
    bool empty = false;
    if (!read_number_token(name, buf, sizeof buf, empty)) return false;
    if (empty) {
        value = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    long v = strtol(buf, &end, 0);
    // A long that int cannot hold would be silently wrapped: refuse it.
    if (errno || *end || v < INT_MIN || v > INT_MAX) return false;
    if (!read_end_tag(name)) return false;
    value = (int)v;
    return true;
}

bool XML_READER::read_ulonglong(const char* name, unsigned long long& value) {
    char buf[SMALL_TOKEN];
    bool empty = false;
    if (!read_number_token(name, buf, sizeof buf, empty)) return false;
    if (empty) {
        value = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(buf, &end, 0);
    if (errno || *end) return false;
    if (!read_end_tag(name)) return false;
    value = v;
    return true;
}

bool XML_READER::read_double(const char* name, double& value) {
    char buf[SMALL_TOKEN];
    bool empty = false;
    if (!read_number_token(name, buf, sizeof buf, empty)) return false;
    if (empty) {
        value = 0.0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    double v = strtod(buf, &end);
    // NaN and the infinities are no amount: every comparison a caller makes
    // with them would be false, or never come true.
    if (errno || *end || !is_finite(v)) return false;
    if (!read_end_tag(name)) return false;
    value = v;
    return true;
}

bool XML_READER::read_bool(const char* name, bool& value) {
    if (is_self_closing_of(tag, name)) {
        value = true;
        return true;
    }
    if (strcmp(tag, name) != 0) return false;
    char buf[SMALL_TOKEN];
    bool value_is_tag = false;
    if (get(buf, sizeof buf, value_is_tag) || value_is_tag) return false;
    char* end = nullptr;
    long v = strtol(buf, &end, 0);
    if (*end) return false;
    if (!read_end_tag(name)) return false;
    value = v != 0;
    return true;
}

// Iterative with an explicit stack of open names, so deeply nested input
// costs heap, not call stack.
void XML_READER::skip_element(const char* start_tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", start_tag,
                where ? where : "");
    }
    if (strchr(start_tag, '/') || !source) return;
    std::vector<std::string> open(1, start_tag);
    char buf[SMALL_TOKEN];
    for (;;) {
        int c = source->read_char();
        if (is_end(c)) return;
        if (c != '<') continue;
        source->unread_char(c);
        bool token_is_tag = false;
        XML_TOKEN_STATUS st = read_token(buf, sizeof buf, token_is_tag, nullptr, 0);
        if (st == XML_TOKEN_END) return;
        if (st == XML_TOKEN_OVERFLOW || !token_is_tag) continue;
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
            if (open.empty()) return;
        } else if (!strchr(buf, '/')) {
            open.push_back(buf);
        }
    }
}
