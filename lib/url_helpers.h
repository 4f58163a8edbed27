// Helpers for project and proxy addresses: validation, canonical form,
// directory names, percent-encoding and splitting into parts.
//
// All functions work only on their arguments, never write past the lengths
// they are given, and NUL-terminate their output when the length is positive.
#pragma once

// Scheme numbers of a PARSED_URL.
enum URL_PROTOCOL { URL_NONE = 0, URL_HTTP = 1, URL_HTTPS = 2, URL_SOCKS = 3 };

class PARSED_URL {
  public:
    int protocol = URL_NONE;
    char user[256] = "";
    char passwd[256] = "";
    char host[256] = "";
    int port = 0;
    char path[256] = "";
};

// True when url begins with "http://" or "https://", has a dot after the
// scheme that is not its first character, then a '/' not straight after that
// dot, and ends in '/'.
bool is_valid_project_url(const char* url);
// Rewrites url (len bytes) as "http[s]://host/path/" with every "//" after
// the scheme collapsed and a final '/' added.
void canonicalize_master_url(char* url, int len);
// A directory name for an address: scheme dropped, every byte other than
// letters, digits, '-', '.' and '_' changed to '_', one trailing '_' dropped.
void escape_project_url(const char* url, char* out, int len);
// Percent-encodes every byte except ASCII letters and digits as "%XX".
void escape_url(const char* in, char* out, int len);
// Decodes "%XX" sequences in place; a '%' without two hex digits stays.
void unescape_url(char* s);
// Splits "scheme://user:passwd@host:port/path". Without a port, 443 for
// https and 80 otherwise. Returns 0, or ERR_NULL for a null url.
int parse_url(const char* url, PARSED_URL& out);
