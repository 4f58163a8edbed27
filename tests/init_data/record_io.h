// Test support for the record parsers and writers: a reader over an
// in-memory document and the text a writer prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/xml_reader.h"

// A reader over `text`, held in an anonymous temporary file so that parsers
// that also read the FILE directly see the same bytes.
class XML_DOC {
  public:
    FILE* f = nullptr;
    TEXT_STREAM stream;
    XML_READER xp;

    explicit XML_DOC(const std::string& text) {
        f = tmpfile();
        if (!f) return;
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
        stream.init_file(f);
        xp.init(&stream);
    }
    ~XML_DOC() {
        if (f) fclose(f);
    }
    XML_DOC(const XML_DOC&) = delete;
    XML_DOC& operator=(const XML_DOC&) = delete;

    // Consumes the section's start tag, as the caller of a section parser does.
    XML_READER& after_start_tag() {
        xp.get_tag();
        return xp;
    }
};

// What `print` writes through a TEXT_STREAM or a FILE.
template <class PRINT>
std::string printed(PRINT print) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return "<open_memstream failed>";
    print(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

template <class RECORD>
std::string written(const RECORD& r) {
    return printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        r.write(out);
    });
}
