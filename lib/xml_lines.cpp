// One-line element and attribute pickers, the element extractor and the
// entity escapes.
#include "lib/xml_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"

bool find_str(const char* line, const char* tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(line, tag);
    if (!p) return false;
    const char* start = p + strlen(tag);
    const char* stop = strchr(start, '<');
    if (!stop) return false;
    size_t n = (size_t)(stop - start);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, start, n);
    out[n] = 0;
    trim_whitespace(out);
    unescape_xml(out);
    return true;
}

bool find_string(const char* line, const char* tag, std::string& out) {
    char buf[1024];
    if (!find_str(line, tag, buf, sizeof buf)) return false;
    out = buf;
    return true;
}

bool find_bool(const char* line, const char* name, bool& value) {
    if (!strstr(line, name)) return false;
    std::string n(name);
    if (strstr(line, ("<" + n + "/>").c_str()) || strstr(line, ("<" + n + " />").c_str())) {
        value = true;
        return true;
    }
    std::string open = "<" + n + ">";
    const char* p = strstr(line, open.c_str());
    if (!p) return false;
    const char* start = p + open.size();
    char* end = nullptr;
    errno = 0;
    long v = strtol(start, &end, 0);
    // "<name>" followed by no digits at all is not a number.
    if (errno || end == start) return false;
    value = v != 0;
    return true;
}

bool find_attr(const char* text, const char* attr, char* out, int len) {
    if (len <= 0) return false;
    out[0] = 0;
    const char* p = strstr(text, attr);
    if (!p) return false;
    const char* open = strchr(p + strlen(attr), '"');
    if (!open) return false;
    const char* close = strchr(open + 1, '"');
    if (!close) return false;
    size_t n = (size_t)(close - open - 1);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, open + 1, n);
    out[n] = 0;
    return true;
}

int append_dup(char** p, const char* text) {
    size_t old_len = *p ? strlen(*p) : 0;
    size_t add = strlen(text);
    char* grown = (char*)realloc(*p, old_len + add + 1);
    if (!grown) return ERR_MALLOC;
    memcpy(grown + old_len, text, add + 1);
    *p = grown;
    return 0;
}

int extract_element(FILE* f, const char* name, char** out) {
    std::string open = "<" + std::string(name) + ">\n";
    std::string close = "</" + std::string(name) + ">";
    char* result = nullptr;
    int rc = append_dup(&result, open.c_str());
    char line[256];
    while (rc == 0) {
        if (!fgets(line, sizeof line, f)) {
            rc = ERR_XML_PARSE;
            break;
        }
        if (strstr(line, close.c_str())) {
            rc = append_dup(&result, (close + "\n").c_str());
            if (rc == 0) {
                *out = result;
                return 0;
            }
            break;
        }
        rc = append_dup(&result, line);
    }
    free(result);
    return rc;
}

void escape_xml(const char* in, char* out, int len) {
    if (len <= 0) return;
    int pos = 0;
    // The longest expansion ("&#255;") is 6 bytes, so stopping past len-8
    // always leaves room for it and the NUL.
    for (; *in && pos <= len - 8; in++) {
        unsigned char c = (unsigned char)*in;
        if (c == '<') {
            memcpy(out + pos, "&lt;", 4);
            pos += 4;
        } else if (c == '&') {
            memcpy(out + pos, "&amp;", 5);
            pos += 5;
        } else if (c >= 128 || c == 9 || c == 10 || c == 13) {
            pos += snprintf(out + pos, (size_t)(len - pos), "&#%d;", c);
        } else if (c >= 32) {
            out[pos++] = (char)c;
        }
    }
    out[pos] = 0;
}

namespace {

struct NAMED_ENTITY {
    const char* text;
    size_t len;
    char byte;
};

const NAMED_ENTITY NAMED_ENTITIES[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

}  // namespace

void unescape_xml(char* buf) {
    char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const NAMED_ENTITY& e : NAMED_ENTITIES) {
            if (strncmp(in, e.text, e.len) == 0) {
                *out++ = e.byte;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
            const char* p = in + 2;
            unsigned value = 0;
            for (; *p >= '0' && *p <= '9'; p++) value = (value * 10 + (unsigned)(*p - '0')) & 0xff;
            *out++ = (char)value;
            // Only a ";" right after the digits ends the entity; text after
            // an unterminated one is kept.
            in = (char*)(*p == ';' ? p + 1 : p);
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}
