// Address helpers: the directory name must never climb out of its parent,
// and every output must stay within its buffer.
#include "lib/url_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

TEST(ProjectUrl, Validity) {
    struct CASE {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://a.b/", true},
        {"https://example.org/proj/", true},
        {"http://example.org", false},
        {"http://example.org/proj", false},
        {"http://.org/", false},
        {"http://a./", false},
        {"http://localhost/", false},
        {"ftp://a.b/", false},
        {"", false},
    };
    for (const CASE& c : cases) EXPECT_EQ(is_valid_project_url(c.url), c.ok) << c.url;
}

TEST(ProjectUrl, CanonicalForm) {
    struct CASE {
        const char* in;
        int len;
        const char* want;
    } cases[] = {
        {"http://example.org//a//b", 256, "http://example.org/a/b/"},
        {"https://x.org/p/", 256, "https://x.org/p/"},
        {"HTTPS://x.org", 256, "https://x.org/"},
        {"example.org/p", 256, "http://example.org/p/"},
        {"http://example.org/", 12, "http://exam"},
    };
    for (const CASE& c : cases) {
        std::vector<char> buf(std::max<size_t>(c.len, strlen(c.in) + 1));
        strcpy(buf.data(), c.in);
        canonicalize_master_url(buf.data(), c.len);
        EXPECT_STREQ(buf.data(), c.want) << c.in;
    }
}

// The scheme goes, and bytes other than letters, digits, dots and hyphens become underscores, less
// one at the very end. "x.org/", two high bytes and a slash would give four underscores; three
// remain.
TEST(ProjectUrl, DirectoryName) {
    struct CASE {
        const char* url;
        int len;
        const char* want;
    } cases[] = {
        {"http://example.org/proj/", 256, "example.org_proj"},
        {"https://a-b.c/x y?", 256, "a-b.c_x_y"},
        {"http://x.org/\xc3\xa9/", 256, "x.org___"},
        {"http://../", 256, "__"},  // never the parent directory
        {"http://./", 256, "_"},
        {"http://example.org/", 5, "exam"},
    };
    for (const CASE& c : cases) {
        // Exactly len bytes, so a name that ignored its limit would leave the block.
        std::vector<char> out(c.len, '#');
        escape_project_url(c.url, out.data(), c.len);
        EXPECT_STREQ(out.data(), c.want) << c.url;
    }
}

TEST(PercentEncoding, EncodesAndDecodes) {
    char out[64];
    escape_url("a b/c~Z9", out, sizeof out);
    // The tilde is encoded too, though many encoders let it through.
    EXPECT_STREQ(out, "a%20b%2Fc%7EZ9");
    escape_url("\xff", out, sizeof out);
    EXPECT_STREQ(out, "%FF");
    // Two triplets need 7 bytes with the terminator and only 6 are given; a triplet is not split,
    // so one remains.
    escape_url("////", out, 6);
    EXPECT_STREQ(out, "%2F");

    struct CASE {
        const char* in;
        const char* want;
    } cases[] = {
        {"a%20b%2fc", "a b/c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%7E", "~"},
    };
    // A percent sign without two hex digits behind it stays as it is, which matters most at the
    // end of the text, where the terminator follows.
    for (const CASE& c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        unescape_url(buf.data());
        EXPECT_STREQ(buf.data(), c.want) << c.in;
    }
}

// Absent parts get defaults: port 443 for https, 80 for http or no scheme, empty strings
// otherwise. The path loses its leading slash. An @ after the first slash belongs to the path, not
// to a user, and the colons inside [::1] do not start a port.
TEST(ParseUrl, SplitsEveryPart) {
    struct CASE {
        const char* url;
        int protocol;
        const char* user;
        const char* passwd;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://proxy.example:3128", URL_HTTP, "", "", "proxy.example", 3128, ""},
        {"https://secure.example/p/q", URL_HTTPS, "", "", "secure.example", 443, "p/q"},
        {"socks://u:pw@10.0.0.1:1080/", URL_SOCKS, "u", "pw", "10.0.0.1", 1080, ""},
        {"plain.host", URL_NONE, "", "", "plain.host", 80, ""},
        {"http://h.example/a@b", URL_HTTP, "", "", "h.example", 80, "a@b"},
        {"http://[::1]:8080/x", URL_HTTP, "", "", "[::1]", 8080, "x"},
        {"http://user@h.example", URL_HTTP, "user", "", "h.example", 80, ""},
    };
    for (const CASE& c : cases) {
        PARSED_URL p;
        ASSERT_EQ(parse_url(c.url, p), 0) << c.url;
        EXPECT_EQ(p.protocol, c.protocol) << c.url;
        EXPECT_STREQ(p.user, c.user) << c.url;
        EXPECT_STREQ(p.passwd, c.passwd) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.path, c.path) << c.url;
    }
    PARSED_URL p;
    EXPECT_EQ(parse_url(nullptr, p), ERR_NULL);
    std::string huge = "http://" + std::string(2000, 'h');
    // An over-long host is no error: it is cut to its field and still terminated.
    ASSERT_EQ(parse_url(huge.c_str(), p), 0);
    EXPECT_EQ(strlen(p.host), sizeof p.host - 1);
}

}  // namespace
