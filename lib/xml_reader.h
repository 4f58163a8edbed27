// A lax pull reader for the small XML-like files and messages of the system.
//
// TEXT_STREAM is a thin source and sink over a standard I/O FILE that the
// caller opened and will close. XML_READER reads one token at a time from a
// TEXT_STREAM and never builds a tree: a caller reads a tag with get_tag()
// and offers it to a row of typed read_* calls, each of which recognises one
// element name and, on a match, consumes the value and the end tag.
//
// A token is a tag (text between '<' and '>', attributes split off; an end
// tag is named "/x", a self-closing element "x/") or a run of text. Comments
// are skipped wherever a token is read; CDATA content is returned as text.
// End of file and a NUL byte both end the input.
//
// Neither class owns what it points to. One reader per thread; the reader
// holds no global state.
#pragma once

#include <cstdio>
#include <string>

class TEXT_STREAM {
  public:
    FILE* file = nullptr;

    void init_file(FILE* f) { file = f; }
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    char* gets(char* buf, int len);
    // Next byte (0..255), or -1 at end of file.
    int read_char();
    void unread_char(int c);
};

// How reading one token ended.
enum XML_TOKEN_STATUS {
    XML_TOKEN_OK,
    XML_TOKEN_END,       // end of input before the token was complete
    XML_TOKEN_OVERFLOW,  // the token did not fit its buffer
};

class XML_READER {
  public:
    char tag[4096];
    bool is_tag;
    TEXT_STREAM* source;

    XML_READER() : is_tag(false), source(nullptr) { tag[0] = 0; }
    void init(TEXT_STREAM* s) { source = s; }

    // Reads the next token into buf (len bytes). Returns true at end of
    // input or when the token does not fit. attr_buf may be null.
    bool get(char* buf, int len, bool& is_tag, char* attr_buf = nullptr, int attr_len = 0);
    // get() into `tag` and `is_tag`; a tag longer than 246 bytes is cut.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    bool match_tag(const char* name) const;
    // Reads the first tag, skipping one "<?xml ...?>" declaration.
    bool read_root(const char* name);

    // Each read_* returns true when `tag` named this element and its value
    // and end tag were consumed. On false the numeric and boolean targets are
    // left unchanged. read_double refuses NaN and the infinities.
    bool read_str(const char* name, char* buf, int len);
    bool read_string(const char* name, std::string& value);
    bool read_int(const char* name, int& value);
    bool read_ulonglong(const char* name, unsigned long long& value);
    bool read_double(const char* name, double& value);
    bool read_bool(const char* name, bool& value);
    // Skips the rest of an element no reader recognised, nested ones too.
    void skip_element(const char* start_tag, bool verbose, const char* where);

    // get() with the detailed outcome and whether the text was CDATA.
    XML_TOKEN_STATUS read_token(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len,
                                bool* is_cdata = nullptr);

  private:
    bool read_number_token(const char* name, char* buf, int len, bool& empty);
    bool read_end_tag(const char* name);
};
