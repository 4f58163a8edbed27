// The line pickers read link files and client messages; the escapes guard
// every value the wrapper writes into XML. Both must stay within their
// buffers for any input.
#include "lib/xml_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

// Success needs the tag and some markup that ends the text, so "<a>no end" fails while an empty
// element succeeds with "". A value too long for len is cut and still succeeds: "abcdef" with 4
// gives "abc".
TEST(FindStr, TakesTrimmedDecodedTextAfterTheTag) {
    struct CASE {
        const char* line;
        const char* tag;
        int len;
        bool ok;
        const char* want;
    } cases[] = {
        {"<soft_link>../../projects/p/file.vdi</soft_link>", "<soft_link>", 256, true,
         "../../projects/p/file.vdi"},
        {"  <a>  v &amp; w  </a>\n", "<a>", 256, true, "v & w"},
        {"<a></a>", "<a>", 256, true, ""},
        {"<a>abcdef</a>", "<a>", 4, true, "abc"},
        {"<a> ab</a>", "<a>", 4, true, "ab"},  // cut first, then trimmed
        {"<b>x</b>", "<a>", 256, false, ""},
        {"<a>no end", "<a>", 256, false, ""},
    };
    for (const CASE& c : cases) {
        std::vector<char> out(c.len, '#');
        EXPECT_EQ(find_str(c.line, c.tag, out.data(), c.len), c.ok) << c.line;
        // After a failure the content of out is left open, so it is compared only on success.
        if (c.ok) {
            EXPECT_STREQ(out.data(), c.want) << c.line;
        }
    }
    std::string s = "keep";
    EXPECT_TRUE(find_string("<x> y </x>", "<x>", s));
    EXPECT_EQ(s, "y");
    // A failed search leaves the earlier value in place, so the target still holds "y".
    EXPECT_FALSE(find_string("<z>", "<x>", s));
    EXPECT_EQ(s, "y");
}

// A bare tag, with or without a space before its slash, means true; otherwise the number after the
// tag decides. 0x10 is read as 16 and what follows the digits is ignored. No number, or one out of
// range, is a failure.
TEST(FindBool, FormsAndFailures) {
    struct CASE {
        const char* line;
        bool ok;
        bool value;  // meaningful when ok
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<heartbeat/><suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>0x10 trailing", true, true},
        {"<suspend_network>abc</suspend_network>", false, false},
        {"<suspend_network>99999999999999999999</suspend_network>", false, false},
        {"suspend_network without brackets", false, false},
        {"<quit/>", false, false},
        {"", false, false},
    };
    for (const CASE& c : cases) {
        // Both presets are tried because a failure must leave value alone and a success must set
        // it; with one preset an untouched variable could match by luck.
        for (bool preset : {false, true}) {
            bool value = preset;
            EXPECT_EQ(find_bool(c.line, "suspend_network", value), c.ok) << c.line;
            EXPECT_EQ(value, c.ok ? c.value : preset) << c.line;
        }
    }
}

// A value whose closing quote is absent counts as not found. One too long for len is cut and still
// succeeds, "a.txt" with 3 giving "a.".
TEST(FindAttr, CopiesTheQuotedValue) {
    struct CASE {
        const char* attr;
        int len;
        bool ok;
        const char* want;
    } cases[] = {
        {"name", 64, true, "a.txt"}, {"size", 64, true, "3"},    {"name", 3, true, "a."},
        {"empty", 64, true, ""},     {"missing", 64, false, ""}, {"open", 64, false, ""},
    };
    const char* text = "<file name=\"a.txt\" size=\"3\" empty=\"\" open=\"unterminated>";
    for (const CASE& c : cases) {
        std::vector<char> out(c.len, '#');
        EXPECT_EQ(find_attr(text, c.attr, out.data(), c.len), c.ok) << c.attr;
        // Compared after failures as well: find_attr must then leave an empty string.
        EXPECT_STREQ(out.data(), c.want) << c.attr;
    }
}

struct TEMP_FILE {
    FILE* f = tmpfile();
    explicit TEMP_FILE(const std::string& text) {
        fwrite(text.data(), 1, text.size(), f);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing and reading one stream.
        rewind(f);
    }
    ~TEMP_FILE() { fclose(f); }
};

// The start tag counts as already read, so the result puts "<app>" back in front. The end tag is
// recognised despite its two leading spaces and comes out without them, while the other lines keep
// theirs. The 600 letters must arrive whole, without a break.
TEST(ExtractElement, CollectsLinesUpToTheEndTag) {
    std::string long_line(600, 'L');
    TEMP_FILE t("  <x>1</x>\n" + long_line + "\n  </app>\nrest\n");
    char* out = nullptr;
    ASSERT_EQ(extract_element(t.f, "app", &out), 0);
    EXPECT_EQ(std::string(out), "<app>\n  <x>1</x>\n" + long_line + "\n</app>\n");
    // The caller owns the text and releases it with free.
    free(out);
    char line[16];
    // Reading must stop right behind the end tag's line, so the caller can go on with the next
    // one.
    ASSERT_NE(fgets(line, sizeof line, t.f), nullptr);
    EXPECT_STREQ(line, "rest\n");
}

// The end tag of another element does not end the block. At end of file the pointer stays null, so
// there is nothing to free.
TEST(ExtractElement, EndOfFileFirstIsAParseError) {
    TEMP_FILE t("<x>1</x>\n</other>\n");
    char* out = nullptr;
    EXPECT_EQ(extract_element(t.f, "app", &out), ERR_XML_PARSE);
    EXPECT_EQ(out, nullptr);
}

// The text may move as it grows, hence the pointer to the pointer; null counts as empty text.
TEST(AppendDup, GrowsFromNothing) {
    char* p = nullptr;
    ASSERT_EQ(append_dup(&p, "ab"), 0);
    ASSERT_EQ(append_dup(&p, ""), 0);
    ASSERT_EQ(append_dup(&p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

// Tab, newline and carriage return become numeric entities and other bytes below 32 are dropped.
// Bytes from 128 up are written by their unsigned value, \xc8 as 200. Byte 127, ">" and quotes
// pass unchanged.
TEST(EscapeXml, EntitiesAndDroppedControls) {
    struct CASE {
        const char* in;
        const char* want;
    } cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},    {"\t", "&#9;"},
        {"\n\r", "&#10;&#13;"},       {"\xc8", "&#200;"},
        {"\xff\x80", "&#255;&#128;"}, {"\x01x\x1f\x7f", "x\x7f"},
        {"> \" '", "> \" '"},         {"", ""},
    };
    for (const CASE& c : cases) {
        char out[64];
        escape_xml(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

// With len 16 the limit is 8, passed by the ninth letter. With len 7 it is -1, which even empty
// output passes. At 8 characters a six-character entity still fits: 8 + 6 + 1 = 15.
TEST(EscapeXml, StopsOnceTheOutputPassesLenMinus8) {
    char out[16];
    escape_xml("aaaaaaaaaaaaaaaaaaaa", out, sizeof out);
    EXPECT_STREQ(out, "aaaaaaaaa");
    escape_xml("abc", out, 7);
    EXPECT_STREQ(out, "");
}

// Exactly-sized heap buffers: AddressSanitizer reports any write past len.
TEST(EscapeXml, NeverWritesPastLen) {
    std::string worst;
    // Starts at 1 because a zero byte would end the text.
    for (int i = 1; i < 256; i++) worst += (char)i;
    worst += worst;
    for (int len = 1; len < 64; len++) {
        std::vector<char> out(len);
        escape_xml(worst.c_str(), out.data(), len);
        EXPECT_LT(strlen(out.data()), (size_t)len);
    }
}

// Decoding does not lengthen the text, so one buffer is enough. Only decimal numbers are decoded;
// "&#x41;" stays. A number with far too many digits still gives one byte, 255, and the text behind
// it is kept.
TEST(UnescapeXml, DecodesInPlaceLeftToRight) {
    struct CASE {
        const char* in;
        const char* want;
    } cases[] = {
        {"&#65;", "A"},
        {"&unknown;", "&unknown;"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},  // one pass: the decoded ampersand is not decoded again
        {"&#321;", "A"},       // low 8 bits of 321
        {"&#65", "A"},
        // An entity without its ";" ends at its last digit; the text after it stays.
        {"&#65 and on;rest", "A and on;rest"},
        {"&#65&lt;b;", "A<b;"},
        {"&#", "&#"},
        {"&#x41;", "&#x41;"},
        {"a & b", "a & b"},
        {"&#99999999999999999999999;z",
         "\xff"
         "z"},
        {"&lt", "&lt"},
    };
    for (const CASE& c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        unescape_xml(buf.data());
        EXPECT_STREQ(buf.data(), c.want) << c.in;
    }
}

TEST(UnescapeXml, UndoesEscapeForAllKeptBytes) {
    std::string in;
    for (int i = 1; i < 256; i++) {
        // Leaves out the control bytes that escape_xml drops, since they cannot come back.
        if (i >= 32 || i == 9 || i == 10 || i == 13) in += (char)i;
    }
    // A byte grows to at most six characters, as in "&#255;", and the spare 16 keep the len - 8
    // limit from ending the output early.
    std::vector<char> out(in.size() * 6 + 16);
    escape_xml(in.c_str(), out.data(), (int)out.size());
    unescape_xml(out.data());
    EXPECT_EQ(std::string(out.data()), in);
}

}  // namespace
