// Reading and writing the "proxy_info" section.
#include "init_data/proxy_info.h"

#include <cstring>

#include "lib/error_codes.h"
#include "lib/xml_lines.h"
#include "lib/xml_reader.h"

// Keeps proxy settings and converts them to and from XML. parse() starts from all zeros and reads
// up to the end tag, and parse_and_derive() runs it and then switches on the use flags implied by
// the names found. write() emits the flags as empty elements, escapes the user names and
// passwords, and adds the autodetect block only when a server name is set for it.
void PROXY_INFO::clear() {
    memset((void*)this, 0, sizeof *this);
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

namespace {

bool read_proxy_element(XML_READER& xp, PROXY_INFO& p) {
    // Each reader that takes the element ends the search, so one call handles at most one. The
    // autodetect fields have no reader here and therefore stay zero after a parse.
    if (xp.read_bool("use_http_proxy", p.use_http_proxy)) return true;
    if (xp.read_bool("use_socks_proxy", p.use_socks_proxy)) return true;
    if (xp.read_bool("use_http_auth", p.use_http_auth)) return true;
    if (xp.read_str("socks_server_name", p.socks_server_name, sizeof p.socks_server_name)) {
        return true;
    }
    if (xp.read_int("socks_server_port", p.socks_server_port)) return true;
    if (xp.read_str("http_server_name", p.http_server_name, sizeof p.http_server_name)) {
        return true;
    }
    if (xp.read_int("http_server_port", p.http_server_port)) return true;
    if (xp.read_str("socks5_user_name", p.socks5_user_name, sizeof p.socks5_user_name)) {
        return true;
    }
    if (xp.read_str("socks5_user_passwd", p.socks5_user_passwd, sizeof p.socks5_user_passwd)) {
        return true;
    }
    if (xp.read_str("http_user_name", p.http_user_name, sizeof p.http_user_name)) return true;
    if (xp.read_str("http_user_passwd", p.http_user_passwd, sizeof p.http_user_passwd)) {
        return true;
    }
    return xp.read_str("no_proxy", p.no_proxy, sizeof p.no_proxy);
}

}  // namespace

int PROXY_INFO::parse(XML_READER& xp) {
    // Zeroing directly rather than through clear() means that a port whose element is absent ends
    // up as 0, not 80. It also makes an absent flag read as false, which matches how write()
    // leaves out flags that are off.
    memset((void*)this, 0, sizeof *this);
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/proxy_info")) {
            // Depends on the server names alone, not on the use flags, and is set only once the
            // end tag is seen; a parse that fails leaves it false.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        // Anything unknown is passed over token by token, without skipping.
        read_proxy_element(xp, *this);
    }
    return ERR_XML_PARSE;
}

int PROXY_INFO::parse_and_derive(XML_READER& xp) {
    int rc = parse(xp);
    if (rc) return rc;
    // Flags are only ever turned on here: a named HTTP server overrides an explicit false, while a
    // flag set without any name stays set. A SOCKS user name has no flag of its own to raise.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
    // Escaped text can be several times longer than the original, since "&" alone becomes "&amp;",
    // hence the large buffers.
    char s5un[2048], s5up[2048], hun[2048], hup[2048];
    escape_xml(socks5_user_name, s5un, sizeof s5un);
    escape_xml(socks5_user_passwd, s5up, sizeof s5up);
    escape_xml(http_user_name, hun, sizeof hun);
    escape_xml(http_user_passwd, hup, sizeof hup);
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "", socks_server_name, socks_server_port,
        http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
    // A parsed record has an empty name here, so this block appears only when other code has
    // filled the autodetect fields.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
