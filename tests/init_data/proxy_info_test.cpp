// The proxy section: parsing (which zeroes before reading, unlike clear),
// the derived switches, and the exact text the writer prints.
#include "init_data/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_codes.h"
#include "tests/init_data/record_io.h"

namespace {

// Runs one whole section text through the parser. The start tag has to be consumed first because
// parse begins inside the section and reads up to its end tag. The document and its temporary file
// last only for this call, so what remains afterwards is the returned code and the fields of p.
int parse_section(const std::string& text, PROXY_INFO& p) {
    XML_DOC doc(text);
    return p.parse(doc.after_start_tag());
}

TEST(ProxyInfoParse, EmptySectionZeroesPortsAndIsNotPresent) {
    PROXY_INFO p;
    // Establishes the constructed value of 80 first, so the zero checked after parsing can only
    // come from parse itself. An absent port element therefore reads as 0, not as the default.
    ASSERT_EQ(p.http_server_port, 80);
    EXPECT_EQ(parse_section("<proxy_info>\n</proxy_info>\n", p), 0);
    EXPECT_FALSE(p.present);
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);
    EXPECT_EQ(p.autodetect_port, 0);
}

TEST(ProxyInfoParse, ReadsEveryElementAndSetsPresentFromEitherServer) {
    PROXY_INFO p;
    // Switches appear in two spellings here, a bare <use_http_proxy/> and an element holding 1,
    // and both must read as true. The two ports differ from each other and from both 0 and 80, so
    // a swapped, unread or defaulted port would show.
    ASSERT_EQ(parse_section("<proxy_info>\n"
                            "  <use_http_proxy/>\n"
                            "  <use_socks_proxy>1</use_socks_proxy>\n"
                            "  <use_http_auth>1</use_http_auth>\n"
                            "  <socks_server_name>socks.example</socks_server_name>\n"
                            "  <socks_server_port>1080</socks_server_port>\n"
                            "  <http_server_name>proxy.example</http_server_name>\n"
                            "  <http_server_port>3128</http_server_port>\n"
                            "  <socks5_user_name>su</socks5_user_name>\n"
                            "  <socks5_user_passwd>sp</socks5_user_passwd>\n"
                            "  <http_user_name>a&amp;b</http_user_name>\n"
                            "  <http_user_passwd>hp</http_user_passwd>\n"
                            "  <no_proxy>localhost</no_proxy>\n"
                            "  <autodetect_server_name>auto</autodetect_server_name>\n"
                            "</proxy_info>\n",
                            p),
              0);
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ(p.socks_server_name, "socks.example");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.http_server_name, "proxy.example");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.socks5_user_name, "su");
    EXPECT_STREQ(p.socks5_user_passwd, "sp");
    // Entities are decoded on reading: the seven characters a&amp;b in the section become the
    // three characters a&b in the field.
    EXPECT_STREQ(p.http_user_name, "a&b");
    EXPECT_STREQ(p.http_user_passwd, "hp");
    EXPECT_STREQ(p.no_proxy, "localhost");
    // The autodetect elements are written but never read.
    EXPECT_STREQ(p.autodetect_server_name, "");

    // With no HTTP server name in the section, only the SOCKS name can have set present. The
    // section is also on a single line, so the parser does not depend on line breaks.
    PROXY_INFO socks_only;
    parse_section("<proxy_info><socks_server_name>s</socks_server_name></proxy_info>", socks_only);
    EXPECT_TRUE(socks_only.present);
}

// The section names both servers and an HTTP user but holds no use_ element. Any switch that ends
// up true was therefore worked out from those names, which parse leaves alone and parse_and_derive
// does.
TEST(ProxyInfoParse, SwitchesAreDerivedOnlyOnRequest) {
    const std::string section =
        "<proxy_info><http_server_name>h</http_server_name><socks_server_name>s"
        "</socks_server_name><http_user_name>u</http_user_name></proxy_info>";
    PROXY_INFO plain, derived;
    ASSERT_EQ(parse_section(section, plain), 0);
    EXPECT_TRUE(plain.present);
    EXPECT_FALSE(plain.use_http_proxy);
    EXPECT_FALSE(plain.use_socks_proxy);
    EXPECT_FALSE(plain.use_http_auth);

    // A second document over the same text, since parse_section calls parse and never
    // parse_and_derive.
    XML_DOC doc(section);
    ASSERT_EQ(derived.parse_and_derive(doc.after_start_tag()), 0);
    EXPECT_TRUE(derived.use_http_proxy);
    EXPECT_TRUE(derived.use_socks_proxy);
    EXPECT_TRUE(derived.use_http_auth);
}

TEST(ProxyInfoParse, UnknownElementsAreNotSkippedWithTheirContents) {
    // The parser passes over unknown tags one token at a time, so what an
    // unknown element holds is still read at this level.
    PROXY_INFO p;
    // Traced through: the text "stray" and the tag <extra> are passed over, http_server_name is
    // read as if it stood directly in the section, </extra> is passed over too, and </proxy_info>
    // ends the parse with 0.
    ASSERT_EQ(parse_section("<proxy_info>stray<extra><http_server_name>inner</http_server_name>"
                            "</extra></proxy_info>",
                            p),
              0);
    EXPECT_STREQ(p.http_server_name, "inner");
}

// The input ends inside no_proxy, before any section end tag. Fields read up to then stay filled
// although the call fails, so the return code, not the contents, tells whether the record is
// complete. The server name was read, yet present stays false: reading a name does not by itself
// set it.
TEST(ProxyInfoParse, TruncatedSectionFailsAndKeepsWhatWasRead) {
    PROXY_INFO p;
    XML_DOC doc("<proxy_info><http_server_name>h</http_server_name><no_proxy>x");
    EXPECT_EQ(p.parse(doc.after_start_tag()), ERR_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "h");
    EXPECT_FALSE(p.present);
}

// Empty names still print as empty pairs, while switches that are off and autodetect values left
// unset print no line at all. Comparing the whole string also fixes the element order and the
// four-space indent, so any change to the writer's layout must be matched here.
TEST(ProxyInfoWrite, ClearedRecordGivesEmptyNamesAndDefaultPorts) {
    PROXY_INFO p;
    EXPECT_EQ(written(p),
              "<proxy_info>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "</proxy_info>\n");
}

// Covers the lines that the default record leaves out: the three switches as bare tags at the top,
// and the autodetect group after no_proxy. Each of the four credentials carries a character that
// needs escaping, so a field written raw would fail the comparison.
TEST(ProxyInfoWrite, SwitchesAutodetectAndEscapedCredentials) {
    PROXY_INFO p;
    p.use_http_proxy = p.use_socks_proxy = p.use_http_auth = true;
    snprintf(p.http_user_name, sizeof p.http_user_name, "a<b");
    snprintf(p.http_user_passwd, sizeof p.http_user_passwd, "p&q");
    snprintf(p.socks5_user_name, sizeof p.socks5_user_name, "s<");
    snprintf(p.socks5_user_passwd, sizeof p.socks5_user_passwd, "&");
    snprintf(p.no_proxy, sizeof p.no_proxy, "a&b");  // not escaped
    snprintf(p.autodetect_server_name, sizeof p.autodetect_server_name, "wpad");
    p.autodetect_protocol = 2;
    p.autodetect_port = 8080;
    EXPECT_EQ(written(p),
              "<proxy_info>\n"
              "    <use_http_proxy/>\n"
              "    <use_socks_proxy/>\n"
              "    <use_http_auth/>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name>s&lt;</socks5_user_name>\n"
              "    <socks5_user_passwd>&amp;</socks5_user_passwd>\n"
              "    <http_user_name>a&lt;b</http_user_name>\n"
              "    <http_user_passwd>p&amp;q</http_user_passwd>\n"
              "    <no_proxy>a&b</no_proxy>\n"
              "    <autodetect_protocol>2</autodetect_protocol>\n"
              "    <autodetect_server_name>wpad</autodetect_server_name>\n"
              "    <autodetect_port>8080</autodetect_port>\n"
              "</proxy_info>\n");
}

// Sends a record through the writer and back through parse, without derivation, so the switches
// must survive as written elements. The SOCKS switch is left off: the writer prints no line for
// it, and it must read back as false.
TEST(ProxyInfoWrite, WrittenSectionReadsBack) {
    PROXY_INFO p;
    p.use_http_proxy = p.use_http_auth = true;
    snprintf(p.http_server_name, sizeof p.http_server_name, "proxy");
    p.http_server_port = 3128;
    // Set without a SOCKS server name, to show that the port is carried on its own. Neither 1080
    // nor 3128 equals the constructed 80 or the 0 that parse starts from, so a lost port cannot
    // pass unnoticed.
    p.socks_server_port = 1080;
    snprintf(p.http_user_name, sizeof p.http_user_name, "me & <you>");
    snprintf(p.http_user_passwd, sizeof p.http_user_passwd, "pw");
    PROXY_INFO back;
    ASSERT_EQ(parse_section(written(p), back), 0);
    // The written text has no element for present; parse works it out again, here from the HTTP
    // server name alone.
    EXPECT_TRUE(back.present);
    EXPECT_TRUE(back.use_http_proxy);
    EXPECT_FALSE(back.use_socks_proxy);
    EXPECT_TRUE(back.use_http_auth);
    EXPECT_STREQ(back.http_server_name, "proxy");
    EXPECT_EQ(back.http_server_port, 3128);
    EXPECT_EQ(back.socks_server_port, 1080);
    // Escaping on writing and decoding on reading must cancel out exactly, for the ampersand and
    // both angle brackets.
    EXPECT_STREQ(back.http_user_name, "me & <you>");
    EXPECT_STREQ(back.http_user_passwd, "pw");
}

}  // namespace
