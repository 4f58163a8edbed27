// Functions that pick one element or attribute out of a single line of text
// (link files, one-line messages), a multi-line element extractor, and the
// entity escaping used when writing and reading XML.
//
// The line functions work on one NUL-terminated line and never read further
// input. All functions work only on their arguments.
#pragma once

#include <cstdio>
#include <string>

// `tag` includes its brackets, e.g. "<soft_link>". Copies the text between the
// end of `tag` and the next '<' into out (cut to len-1 bytes), trimmed and
// entity-decoded. False when `tag` or the '<' is missing.
bool find_str(const char* line, const char* tag, char* out, int len);
bool find_string(const char* line, const char* tag, std::string& out);
// `name` is a bare element name: "<name/>" and "<name />" mean true;
// "<name>" followed by a number (base 0, trailing text allowed) gives
// number != 0. False when neither form is there; value is then unchanged.
bool find_bool(const char* line, const char* name, bool& value);
// Copies the text between the first two double quotes after `attr` (at most
// len-1 bytes). out is emptied first; false when `attr` or the quotes are
// missing.
bool find_attr(const char* text, const char* attr, char* out, int len);

// Reads lines from f up to the one holding "</name>" and returns, in a heap
// string the caller frees, "<name>\n", the lines in between and "</name>\n".
// Returns 0, ERR_XML_PARSE if the file ends first, ERR_MALLOC if growing fails.
int extract_element(FILE* f, const char* name, char** out);
// Appends text to the heap string *p (null counts as empty) with realloc.
// Returns 0, or ERR_MALLOC with *p untouched.
int append_dup(char** p, const char* text);

// Writes an escaped copy of in to out (len bytes, always NUL-terminated when
// len > 0): '<' and '&' become entities, tab, LF, CR and bytes >= 128 become
// "&#N;", other control bytes are dropped. Stops early rather than overflow.
void escape_xml(const char* in, char* out, int len);
// Decodes &lt; &gt; &quot; &apos; &amp; and "&#N" entities in place.
void unescape_xml(char* buf);
