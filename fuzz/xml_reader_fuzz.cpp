// Drives the XML reader, every typed reader, the skipper, the line functions
// and the escapes over arbitrary bytes. Any out-of-bounds access, leak, hang
// or crash is a fault. Run with a file argument to replay one input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/xml_lines.h"
#include "lib/xml_reader.h"

namespace {

// A FILE over the input; fmemopen refuses an empty buffer, so use a
// one-byte buffer holding a NUL (also end of input) then.
FILE* open_bytes(const uint8_t* data, size_t size) {
    static const char nul = 0;
    if (size == 0) return fmemopen((void*)&nul, 1, "r");
    return fmemopen((void*)data, size, "r");
}

void drive_record_parser(const uint8_t* data, size_t size) {
    FILE* f = open_bytes(data, size);
    if (!f) return;
    TEXT_STREAM stream;
    stream.init_file(f);
    XML_READER xml;
    xml.init(&stream);
    if (xml.read_root("r")) {
        char attr[64], str[32];
        std::string s;
        int i = 0;
        unsigned long long u = 0;
        double d = 0;
        bool b = false;
        while (!xml.get_tag(attr, sizeof attr)) {
            if (!xml.is_tag || xml.match_tag("/r")) continue;
            if (xml.read_str("s", str, sizeof str)) continue;
            if (xml.read_string("t", s)) continue;
            if (xml.read_int("i", i)) continue;
            if (xml.read_ulonglong("u", u)) continue;
            if (xml.read_double("d", d)) continue;
            if (xml.read_bool("b", b)) continue;
            xml.skip_element(xml.tag, false, "fuzz");
        }
    }
    fclose(f);
}

// Raw tokens into small buffers, where every boundary is near.
void drive_small_tokens(const uint8_t* data, size_t size) {
    if (size < 2) return;
    int len = 1 + data[0] % 24;
    int attr_len = data[1] % 8;
    FILE* f = open_bytes(data + 2, size - 2);
    if (!f) return;
    TEXT_STREAM stream;
    stream.init_file(f);
    XML_READER xml;
    xml.init(&stream);
    std::vector<char> buf(len), attr(attr_len > 0 ? attr_len : 1);
    bool is_tag = false;
    while (xml.read_token(buf.data(), len, is_tag, attr_len ? attr.data() : nullptr, attr_len) !=
           XML_TOKEN_END) {
    }
    fclose(f);
}

void drive_line_functions(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    const char* text = line.c_str();  // stops at the first NUL, as a line would
    for (int len : {1, 5, 64}) {
        std::vector<char> out(len);
        find_str(text, "<a>", out.data(), len);
        find_attr(text, "n", out.data(), len);
        escape_xml(text, out.data(), len);
    }
    std::string s;
    find_string(text, "<a>", s);
    bool b = false;
    find_bool(text, "a", b);
    std::vector<char> big(strlen(text) * 6 + 8);
    escape_xml(text, big.data(), (int)big.size());
    std::vector<char> copy(text, text + strlen(text) + 1);
    unescape_xml(copy.data());

    FILE* f = open_bytes(data, size);
    if (!f) return;
    char* element = nullptr;
    if (extract_element(f, "a", &element) == 0) free(element);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    drive_record_parser(data, size);
    drive_small_tokens(data, size);
    drive_line_functions(data, size);
    return 0;
}
