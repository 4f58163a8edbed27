// PROXY_INFO: the proxy settings the client passes along in the "proxy_info"
// section of init_data.xml. A plain value: copying it copies every field.
//
// keldrun reads none of these fields: they are parsed and written back only
// so that the record round-trips. (The runtime's diagnostics take the HTTP
// proxy's name and port from init_data.xml's lines themselves.)
//
// parse() expects the reader just after the "proxy_info" start tag and
// consumes through "/proxy_info"; it returns 0, or ERR_XML_PARSE when the
// input ends first (the fields read so far stay). write() always returns 0.
// No state outside the record; any thread may use its own record.
#pragma once

class XML_READER;
class TEXT_STREAM;

class PROXY_INFO {
  public:
    bool present;  // a proxy server name was read
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }
    void clear();
    // Zeroes the whole record first, so a port the section does not give
    // reads as 0, unlike after clear().
    int parse(XML_READER& xp);
    // parse(), then turns on the use_ switches that the names imply.
    int parse_and_derive(XML_READER& xp);
    int write(TEXT_STREAM& out) const;
};
