// The reader takes outside input (job files, init data, client messages), so
// beside the value rules these tests feed it the malformed shapes it must
// survive: over-long tokens, unterminated comments and CDATA, NUL bytes and
// truncated files.
#include "lib/xml_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "lib/error_codes.h"

namespace {

// A reader over an in-memory document (NUL bytes allowed).
struct DOC {
    // Owned by this object and closed in the destructor; null when no temporary file could be
    // made.
    FILE* f = nullptr;
    TEXT_STREAM stream;
    XML_READER xml;

    explicit DOC(const std::string& text) {
        f = tmpfile();
        // Leaves the reader without a stream, and such a reader reports the end at once, so the
        // test fails on its checks instead of crashing.
        if (!f) return;
        // The size is passed along, so NUL bytes inside the text reach the file too.
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
        stream.init_file(f);
        xml.init(&stream);
    }
    ~DOC() {
        if (f) fclose(f);
    }
    // The next tag name, or "<end>" when get_tag reports end or overflow.
    std::string next_tag() { return xml.get_tag() ? "<end>" : std::string(xml.tag); }
};

// --- tokens -----------------------------------------------------------------

TEST(XmlTokens, SplitsTagsTextAndAttributes) {
    DOC d("<a x=\"1\"  y='2'>  some text  </a>\n<b/> <c />\t<d k=\"v\"/>");
    char attr[64];
    ASSERT_FALSE(d.xml.get_tag(attr, sizeof attr));
    EXPECT_STREQ(d.xml.tag, "a");
    EXPECT_TRUE(d.xml.is_tag);
    EXPECT_STREQ(attr, "x=\"1\"  y='2'");
    ASSERT_FALSE(d.xml.get_tag());
    EXPECT_STREQ(d.xml.tag, "some text");
    EXPECT_FALSE(d.xml.is_tag);
    EXPECT_EQ(d.next_tag(), "/a");
    EXPECT_EQ(d.next_tag(), "b/");
    EXPECT_EQ(d.next_tag(), "c/");
    ASSERT_FALSE(d.xml.get_tag(attr, sizeof attr));
    EXPECT_STREQ(d.xml.tag, "d/");
    EXPECT_STREQ(attr, "k=\"v\"");
    EXPECT_EQ(d.next_tag(), "<end>");
}

TEST(XmlTokens, AttributeBufferCutsSilently) {
    DOC d("<a name=\"long value\"><b>");
    // Room for "name" and the terminator. The cut is no error, and the rest of the tag is still
    // read, so the next token is <b>.
    char attr[5];
    ASSERT_FALSE(d.xml.get_tag(attr, sizeof attr));
    EXPECT_STREQ(d.xml.tag, "a");
    EXPECT_STREQ(attr, "name");
    EXPECT_EQ(d.next_tag(), "b");
}

// A comment next to text neither joins it nor replaces it. Inside one, "->" and "--" alone do not
// end it, while "--->" does. The 100000 hyphens show that its length is not bound by a token
// buffer.
TEST(XmlTokens, CommentsAreSkippedWhereverATokenIsRead) {
    DOC d(
        "<!-- head --><a><!----><!-- a -> b -- c --->text<!--x--></a>"
        "<!-- " +
        std::string(100000, '-') + " --><b>");
    EXPECT_EQ(d.next_tag(), "a");
    EXPECT_EQ(d.next_tag(), "text");
    EXPECT_EQ(d.next_tag(), "/a");
    EXPECT_EQ(d.next_tag(), "b");
    EXPECT_EQ(d.next_tag(), "<end>");
}

// Tags, ampersands and a "]]" without ">" stay as written inside CDATA; only the blanks at both
// ends are trimmed.
TEST(XmlTokens, CdataIsTextAndKeepsMarkup) {
    DOC d("<a><![CDATA[  x <b> & ]] y  ]]></a>");
    EXPECT_EQ(d.next_tag(), "a");
    ASSERT_FALSE(d.xml.get_tag());
    EXPECT_FALSE(d.xml.is_tag);
    EXPECT_STREQ(d.xml.tag, "x <b> & ]] y");
    EXPECT_EQ(d.next_tag(), "/a");
}

// A name of 300 letters is cut without an error and read to its bracket, so <after> comes next. A
// far longer one, like the 5000 letters in the next test, is reported as the end instead.
TEST(XmlTokens, LongTagIsCutTo246) {
    std::string name(300, 'n');
    DOC d("<" + name + "><after>");
    EXPECT_EQ(d.next_tag(), name.substr(0, 246));
    EXPECT_EQ(d.next_tag(), "after");
}

// Every shape of broken input must end in a reported end, not a hang or a
// write past the buffer.
TEST(XmlTokens, MalformedInputEndsTheRead) {
    struct CASE {
        const char* what;
        // A std::string because two documents contain a NUL byte and need an explicit length:
        // "<a>", the NUL and "<b>" make 7.
        std::string doc;
    } cases[] = {
        {"unterminated comment", "<a><!-- never closed <b></b>"},
        {"unterminated cdata", "<a><![CDATA[ never closed <b></b>"},
        {"unterminated tag", "<a><b attr=\"x\""},
        {"text to end of file", "<a>dangling text"},
        {"NUL byte ends input", std::string("<a>\0<b>", 7)},
        {"NUL inside a tag", std::string("<a><b\0c>", 8)},
        {"tag over the buffer", "<a><" + std::string(5000, 't') + ">"},
        {"text over the buffer", "<a>" + std::string(5000, 'x') + "</a>"},
        {"cdata over the buffer", "<a><![CDATA[" + std::string(5000, 'c') + "]]></a>"},
        {"only a bracket", "<a><"},
    };
    for (const CASE& c : cases) {
        DOC d(c.doc);
        // The sound first tag proves that the reader works before it meets the damage.
        EXPECT_EQ(d.next_tag(), "a") << c.what;
        EXPECT_TRUE(d.xml.get_tag()) << c.what;
        // Even after a failed read, tag must hold a terminated string, as callers may still look
        // at it.
        EXPECT_LT(strlen(d.xml.tag), sizeof d.xml.tag) << c.what;
    }
}

// Eight bytes hold seven characters and the terminator, for tags and text alike. get answers true
// for end and overflow both; read_token tells them apart.
TEST(XmlTokens, GetReportsOverflowAtTheBufferBoundary) {
    bool is_tag = false;
    char buf[8];
    {
        DOC d("<1234567>");
        EXPECT_FALSE(d.xml.get(buf, sizeof buf, is_tag, nullptr, 0));
        EXPECT_STREQ(buf, "1234567");
    }
    {
        DOC d("<12345678>");
        EXPECT_TRUE(d.xml.get(buf, sizeof buf, is_tag, nullptr, 0));
        // After the overflow no complete token is left, so the following read reports the end.
        EXPECT_EQ(d.xml.read_token(buf, sizeof buf, is_tag, nullptr, 0), XML_TOKEN_END);
    }
    {
        // The bracket is needed: text that runs into the end of the file is not returned as a
        // token.
        DOC d("abcdefg<");
        EXPECT_EQ(d.xml.read_token(buf, sizeof buf, is_tag, nullptr, 0), XML_TOKEN_OK);
        EXPECT_STREQ(buf, "abcdefg");
    }
    {
        DOC d("abcdefgh<");
        EXPECT_EQ(d.xml.read_token(buf, sizeof buf, is_tag, nullptr, 0), XML_TOKEN_OVERFLOW);
    }
}

// --- root -------------------------------------------------------------------

TEST(XmlRoot, AcceptsOptionalDeclarationBeforeTheRoot) {
    struct CASE {
        const char* doc;
        bool ok;
    } cases[] = {
        {"<job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job>", true},
        {"<!-- made by hand -->\n<job>", true},
        {"  \n<job attr=\"1\">", true},
        {"text <job>", false},
        {"<?xml version=\"1.0\"?> text <job>", false},
        {"<?xml version=\"1.0\"?><other>", false},
        {"<jobs>", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        DOC d(c.doc);
        EXPECT_EQ(d.xml.read_root("job"), c.ok) << c.doc;
    }
}

// --- string values ----------------------------------------------------------

// Reads the first tag of `doc` and offers it to read_str with a buffer of len.
struct STR_RESULT {
    bool ok;
    std::string value;
    // The token that follows the attempt, which shows how far the reader got.
    std::string next;
};

STR_RESULT read_str_of(const std::string& doc, int len = 256) {
    // The added <next> marks the place behind the element: if it comes next, exactly the element
    // was consumed.
    DOC d(doc + "<next>");
    d.xml.get_tag();
    std::string buf(len, '#');
    bool ok = d.xml.read_str("x", &buf[0], len);
    // A failed read reports "" here, so the tables need not say what the buffer holds then.
    return {ok, ok ? std::string(buf.c_str()) : "", d.next_tag()};
}

// Entities are decoded in plain text but not in CDATA. Trimming comes after decoding, so the
// spaces written as &#32; go as well. A wrong end tag or a nested element refuses the value;
// "<x>v" fails in the same way, because the added <next> stands where </x> should be.
TEST(XmlReadStr, ValueForms) {
    struct CASE {
        const char* doc;
        bool ok;
        const char* value;
    } cases[] = {
        {"<x>  hello world  </x>", true, "hello world"},
        {"<x>a &amp; b</x>", true, "a & b"},
        {"<x>&#32; pad &#32;</x>", true, "pad"},
        {"<x><![CDATA[a &amp; b]]></x>", true, "a &amp; b"},
        {"<x><![CDATA[  <y>kept</y>  ]]></x>", true, "<y>kept</y>"},
        {"<x/>", true, ""},
        {"<x />", true, ""},
        {"<x></x>", true, ""},
        {"<x><!-- note -->v</x>", true, "v"},
        {"<x>v<!-- note --></x>", true, "v"},
        {"<x>multi\nline</x>", true, "multi\nline"},
        {"<x>v</y>", false, ""},
        {"<x><y>v</y></x>", false, ""},
        {"<xx>v</xx>", false, ""},
        {"<x>v", false, ""},
    };
    for (const CASE& c : cases) {
        STR_RESULT r = read_str_of(c.doc);
        EXPECT_EQ(r.ok, c.ok) << c.doc;
        EXPECT_EQ(r.value, c.value) << c.doc;
    }
}

TEST(XmlReadStr, ConsumesExactlyTheElement) {
    EXPECT_EQ(read_str_of("<x>v</x>").next, "next");
    EXPECT_EQ(read_str_of("<x/>").next, "next");
    EXPECT_EQ(read_str_of("<x></x>").next, "next");
    // A tag of another element is not consumed by a failed match.
    EXPECT_EQ(read_str_of("<other>v</other>").next, "v");
}

// The limit includes the terminator: 7 digits fit in 8 bytes and 8 do not. Unlike an attribute, a
// value that is too long is refused, not cut.
TEST(XmlReadStr, ValueMustFitTheBuffer) {
    EXPECT_TRUE(read_str_of("<x>1234567</x>", 8).ok);
    EXPECT_EQ(read_str_of("<x>1234567</x>", 8).value, "1234567");
    EXPECT_FALSE(read_str_of("<x>12345678</x>", 8).ok);
}

// The string grows as needed, so 100000 letters pass, but a limit remains and 300000 are refused.
// A refusal leaves the target as it was, not empty or half filled.
TEST(XmlReadString, MatchesReadStrAndKeepsTargetOnFailure) {
    struct CASE {
        std::string doc;
        bool ok;
        std::string value;
    } cases[] = {
        {"<x> a &lt; b </x>", true, "a < b"},
        {"<x/>", true, ""},
        {"<x />", true, ""},
        {"<x></x>", true, ""},
        {"<x>" + std::string(100000, 'v') + "</x>", true, std::string(100000, 'v')},
        {"<x>v</y>", false, "untouched"},
        {"<y>v</y>", false, "untouched"},
        {"<x>" + std::string(300000, 'v') + "</x>", false, "untouched"},
    };
    for (const CASE& c : cases) {
        DOC d(c.doc);
        d.xml.get_tag();
        std::string value = "untouched";
        // Prints the first 40 characters only, as some documents are hundreds of thousands long.
        EXPECT_EQ(d.xml.read_string("x", value), c.ok) << c.doc.substr(0, 40);
        EXPECT_EQ(value, c.value) << c.doc.substr(0, 40);
    }
}

// --- numbers ----------------------------------------------------------------

template <typename T>
struct NUM_CASE {
    const char* doc;
    bool ok;
    T value;  // expected value; the preset value when ok is false
};

// read is a callable that chooses the typed method and the tag name, so one loop serves all number
// types. Each case starts from preset, and a refused value must leave it there.
template <typename T, typename READ>
void check_numbers(const NUM_CASE<T>* cases, size_t n, T preset, READ read) {
    for (size_t i = 0; i < n; i++) {
        DOC d(std::string(cases[i].doc) + "<next>");
        // The value readers work on the tag read last, so the start tag has to be fetched first.
        d.xml.get_tag();
        T value = preset;
        EXPECT_EQ(read(d.xml, value), cases[i].ok) << cases[i].doc;
        EXPECT_EQ(value, cases[i].value) << cases[i].doc;
    }
}

// The prefix sets the base: 0x10 is 16 and 017 is octal, 15. The whole text must be the number, so
// "12abc" and "1 2" are refused. An empty element gives 0, yet <n/> is refused.
TEST(XmlReadInt, BaseZeroWholeTextAndRange) {
    // No accepted case expects 77, so a value stored by a refused read would show.
    const int keep = 77;
    const NUM_CASE<int> cases[] = {
        {"<n>42</n>", true, 42},
        {"<n>  -5  </n>", true, -5},
        {"<n>0x10</n>", true, 16},
        {"<n>017</n>", true, 15},
        {"<n></n>", true, 0},
        {"<n><!-- c -->9<!-- c --></n>", true, 9},
        {"<n>2147483647</n>", true, INT_MAX},
        {"<n>-2147483648</n>", true, INT_MIN},
        {"<n>2147483648</n>", false, keep},
        {"<n>99999999999999999999</n>", false, keep},
        {"<n>12abc</n>", false, keep},
        {"<n>1 2</n>", false, keep},
        {"<n>abc</n>", false, keep},
        {"<n/>", false, keep},
        {"<n>1</m>", false, keep},
        {"<n>1", false, keep},
        {"<m>1</m>", false, keep},
        {"<n><b>1</b></n>", false, keep},
    };
    check_numbers<int>(cases, sizeof cases / sizeof *cases, keep,
                       [](XML_READER& x, int& v) { return x.read_int("n", v); });
}

// 254 zeros and a 7 make 255 characters, the longest value accepted; one more zero is refused
// although the number is still 7. The leading zeros select octal, where 7 means the same.
TEST(XmlReadInt, ValueOf256CharactersIsRefused) {
    DOC ok("<n>" + std::string(254, '0') + "7</n>");
    DOC too_long("<n>" + std::string(255, '0') + "7</n>");
    int v = -1;
    ok.xml.get_tag();
    EXPECT_TRUE(ok.xml.read_int("n", v));
    EXPECT_EQ(v, 7);
    v = -1;
    too_long.xml.get_tag();
    EXPECT_FALSE(too_long.xml.read_int("n", v));
    EXPECT_EQ(v, -1);
}

// 18446744073709551615 is the largest 64-bit value. The next number must be refused instead of
// wrapping to 0 or stopping at the maximum.
TEST(XmlReadUlonglong, FullRange) {
    const unsigned long long keep = 5;
    const NUM_CASE<unsigned long long> cases[] = {
        {"<n>18446744073709551615</n>", true, 18446744073709551615ULL},
        {"<n>0xFFFFFFFFFF</n>", true, 0xFFFFFFFFFFULL},
        {"<n></n>", true, 0},
        {"<n>18446744073709551616</n>", false, keep},
        {"<n>7 bytes</n>", false, keep},
        {"<n/>", false, keep},
    };
    check_numbers<unsigned long long>(
        cases, sizeof cases / sizeof *cases, keep,
        [](XML_READER& x, unsigned long long& v) { return x.read_ulonglong("n", v); });
}

// 1e999 is beyond a double and is refused, while the largest finite double passes. As with the
// integers, <d></d> gives 0 and <d/> is refused.
TEST(XmlReadDouble, Conversions) {
    const double keep = -3.25;
    const NUM_CASE<double> cases[] = {
        {"<d>1.5e3</d>", true, 1500.0},
        {"<d> 0.25 </d>", true, 0.25},
        {"<d></d>", true, 0.0},
        {"<d>1e999</d>", false, keep},
        {"<d>1.5x</d>", false, keep},
        {"<d/>", false, keep},
        {"<d>2</e>", false, keep},
        // NaN compares false with everything and an infinity never comes: a
        // duration or an interval of either would defeat every test on it.
        {"<d>nan</d>", false, keep},
        {"<d>NaN(123)</d>", false, keep},
        {"<d>-nan</d>", false, keep},
        {"<d>inf</d>", false, keep},
        {"<d>-Infinity</d>", false, keep},
        {"<d>1.7976931348623157e308</d>", true, 1.7976931348623157e308},
    };
    check_numbers<double>(cases, sizeof cases / sizeof *cases, keep,
                          [](XML_READER& x, double& v) { return x.read_double("d", v); });
}

// A bare tag means true, unlike for the number readers, which refuse it, and an empty element is
// refused where they give 0. Text that is not a number is refused too, even "true".
TEST(XmlReadBool, Forms) {
    struct CASE {
        const char* doc;
        bool ok;
        bool value;  // meaningful when ok
        // A refusal stops at different places: after bad text the end tag is still to come, a
        // wrong end tag has already been consumed, and a tag with another name is left with its
        // content unread, so "1" follows.
        const char* next;
    } cases[] = {
        {"<flag/>", true, true, "next"},
        {"<flag />", true, true, "next"},
        {"<flag>1</flag>", true, true, "next"},
        {"<flag>2</flag>", true, true, "next"},
        {"<flag>0</flag>", true, false, "next"},
        {"<flag>0x0</flag>", true, false, "next"},
        {"<flag>true</flag>", false, true, "/flag"},
        {"<flag>1x</flag>", false, true, "/flag"},
        {"<flag></flag>", false, true, "next"},  // not recognised; end tag consumed
        {"<flag>1</other>", false, true, "next"},
        {"<other>1</other>", false, true, "1"},
    };
    for (const CASE& c : cases) {
        // Run with both presets to show that a refused read leaves the variable alone and an
        // accepted one really sets it.
        for (bool preset : {false, true}) {
            DOC d(std::string(c.doc) + "<next>");
            d.xml.get_tag();
            bool value = preset;
            EXPECT_EQ(d.xml.read_bool("flag", value), c.ok) << c.doc;
            EXPECT_EQ(value, c.ok ? c.value : preset) << c.doc;
            EXPECT_EQ(d.next_tag(), c.next) << c.doc;
        }
    }
}

// --- skipping ---------------------------------------------------------------

TEST(XmlSkip, SkipsNestedElementsAndResumesAfter) {
    struct CASE {
        std::string doc;
        const char* next;
    } cases[] = {
        {"<u>text <a><b>1</b></a><u>x</u> more</u><after>", "after"},
        {"<u/><after>", "after"},
        {"<u><!-- </u> --></u><after>", "after"},
        {"<u><![CDATA[ </u> ]]></u><after>", "after"},
        {"<u></v><w/></u><after>", "after"},
        {"<u><" + std::string(300, 'x') + "></u><after>", "after"},
        {"<u><a><a><a>", "<end>"},
    };
    for (const CASE& c : cases) {
        DOC d(c.doc);
        d.xml.get_tag();
        // The name passed is the reader's own tag buffer, which further reads overwrite, so the
        // skip must not depend on it staying unchanged.
        d.xml.skip_element(d.xml.tag, false, "test");
        EXPECT_EQ(d.next_tag(), c.next) << c.doc.substr(0, 60);
    }
}

// A skip that called itself for each level would need 200000 frames here. None of the tags is
// closed, so the skip has to run to the end of the file and stop there.
TEST(XmlSkip, DeepNestingDoesNotExhaustTheStack) {
    std::string doc = "<u>";
    for (int i = 0; i < 200000; i++) doc += "<a>";
    DOC d(doc);
    d.xml.get_tag();
    d.xml.skip_element(d.xml.tag, false, "test");
    EXPECT_EQ(d.next_tag(), "<end>");
}

TEST(XmlSkip, VerboseNamesTheTagAndThePlace) {
    DOC d("<odd>1</odd>");
    d.xml.get_tag();
    // Capture must begin before the call, or the message goes to the real stderr.
    testing::internal::CaptureStderr();
    d.xml.skip_element(d.xml.tag, true, "job file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<odd>' in job file; skipping\n");
}

// --- the calling pattern of every record parser -----------------------------

struct RECORD {
    std::string name;
    // The defaults differ from what the sample document sets, so a test can tell a value that was
    // read from one left alone.
    int count = -1;
    double rate = -1;
    bool flag = false;
    char path[64] = "default";
};

// Each reader accepts the current tag only if it is its own, so a tag passes down the chain until
// one takes it. Only </record> brings success; input that ends earlier gives ERR_XML_PARSE, and r
// then keeps the fields read so far.
int parse_record(const std::string& text, RECORD& r) {
    DOC d(text);
    if (!d.xml.read_root("record")) return ERR_XML_PARSE;
    while (!d.xml.get_tag()) {
        // Stray text between elements is passed over, since the readers below expect a tag.
        if (!d.xml.is_tag) continue;
        if (d.xml.match_tag("/record")) return 0;
        if (d.xml.read_string("name", r.name)) continue;
        if (d.xml.read_int("count", r.count)) continue;
        if (d.xml.read_double("rate", r.rate)) continue;
        if (d.xml.read_bool("flag", r.flag)) continue;
        if (d.xml.read_str("path", r.path, sizeof r.path)) continue;
        // Takes unknown elements with all they contain, so a nested tag named like a field is not
        // mistaken for one. A known field with a bad value, such as <rate>oops</rate>, arrives
        // here too, and the loop must still find the element after it.
        d.xml.skip_element(d.xml.tag, false, "record");
    }
    return ERR_XML_PARSE;
}

TEST(XmlRecord, ParsesAWholeDocument) {
    RECORD r;
    ASSERT_EQ(parse_record("<?xml version=\"1.0\"?>\n<record>\n"
                           "  <!-- written by hand -->\n"
                           "  <name>Job &lt;1&gt;</name>\n"
                           "  <unknown><deep>1</deep></unknown>\n"
                           "  stray text\n"
                           "  <count>0x20</count>\n"
                           "  <rate>oops</rate>\n"
                           "  <flag/>\n"
                           "  <path><![CDATA[/tmp/a&b]]></path>\n"
                           "</record>\n",
                           r),
              0);
    EXPECT_EQ(r.name, "Job <1>");
    // 0x20 is hexadecimal for 32.
    EXPECT_EQ(r.count, 32);
    EXPECT_EQ(r.rate, -1);  // the default survives a bad value
    EXPECT_TRUE(r.flag);
    EXPECT_STREQ(r.path, "/tmp/a&b");
}

// The first three get past the root but meet the end of the file before </record>, the third while
// skipping an unknown element. The last two already fail in read_root.
TEST(XmlRecord, TruncatedOrMisrootedDocumentFails) {
    const char* docs[] = {
        "<record><name>x</name>",
        "<record><name>x</name></recor",
        "<record><unknown><a>",
        "<other></other>",
        "just text",
    };
    for (const char* doc : docs) {
        RECORD r;
        EXPECT_EQ(parse_record(doc, r), ERR_XML_PARSE) << doc;
    }
}

// --- the text stream --------------------------------------------------------

TEST(TextStream, PrintsAndReadsLines) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    TEXT_STREAM s;
    s.init_file(f);
    // The count covers all that was printed: "<port>8080</port>" and its newline make 18, "second"
    // and its newline 7.
    EXPECT_EQ(s.printf("<port>%d</port>\n%s\n", 8080, "second"), 25);
    // Needed between writing and reading the same file, and the lines are read from the start.
    rewind(f);
    char line[64];
    ASSERT_NE(s.gets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "<port>8080</port>\n");
    EXPECT_EQ(s.read_char(), 's');
    // Puts the character back, so the next gets returns the whole line and not "econd".
    s.unread_char('s');
    ASSERT_NE(s.gets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "second\n");
    EXPECT_EQ(s.read_char(), -1);
    fclose(f);

    // A stream without a file behaves like one at its end, and printf reports failure by a
    // negative count. A reader with no stream, or with this one, must likewise report the end at
    // once.
    TEXT_STREAM none;
    EXPECT_EQ(none.read_char(), -1);
    EXPECT_EQ(none.gets(line, sizeof line), nullptr);
    EXPECT_LT(none.printf("x"), 0);
    XML_READER unattached;
    EXPECT_TRUE(unattached.get_tag());
    unattached.init(&none);
    EXPECT_TRUE(unattached.get_tag());
    EXPECT_FALSE(unattached.read_root("x"));
}

}  // namespace
