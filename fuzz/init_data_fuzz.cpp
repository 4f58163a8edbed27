// Reads arbitrary bytes as init_data.xml, which another program writes and
// which may be damaged: the record reader and through it every nested
// section reader, then the writer, a copy and the description texts of what
// was read. Any out-of-bounds access, leak, hang or crash is a fault. Run
// with a file argument to replay one input.
#include <cstdint>
#include <cstdio>

#include "api/app_init_data.h"
#include "lib/xml_reader.h"

namespace {

// fmemopen refuses an empty buffer; a lone NUL is also end of input.
FILE* open_bytes(const uint8_t* data, size_t size) {
    static const char nul = 0;
    if (size == 0) return fmemopen((void*)&nul, 1, "r");
    return fmemopen((void*)data, size, "r");
}

FILE* sink() {
    static FILE* null_file = fopen("/dev/null", "w");
    return null_file;
}

void describe(const APP_INIT_DATA& aid) {
    char buf[512];
    const COPROCS& c = aid.host_info.coprocs;
    c.summary_string(buf, sizeof buf);
    c.nvidia.description(buf, sizeof buf);
    c.ati.description(buf, sizeof buf);
    c.nvidia.opencl_prop.description(buf, sizeof buf, "NVIDIA");
    for (int i = 0; i < aid.host_info.opencl_cpu_prop_count; i++) {
        aid.host_info.opencl_cpu_props[i].description(buf, sizeof buf);
    }
    aid.global_preferences.cpu_schedule.suspended(1.7e9);
}

void parse_preferences_with_venue(const uint8_t* data, size_t size) {
    FILE* f = open_bytes(data, size);
    if (!f) return;
    TEXT_STREAM in;
    in.init_file(f);
    XML_READER xp;
    xp.init(&in);
    GLOBAL_PREFS prefs;
    PREFS_FIELD_FLAGS flags;
    bool found = false;
    prefs.parse(xp, "home", found, flags);
    if (FILE* out = sink()) {
        TEXT_STREAM o;
        o.init_file(out);
        prefs.write_subset(o, flags);
    }
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = open_bytes(data, size);
    if (!f) return 0;
    APP_INIT_DATA aid;
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    APP_INIT_DATA copy(aid);
    if (FILE* out = sink()) write_init_data(out, copy);
    if (rc == 0) describe(copy);

    parse_preferences_with_venue(data, size);
    if (FILE* b = open_bytes(data, size)) {
        HOST_INFO host;
        host.parse_benchmarks(b);
        fclose(b);
    }
    return 0;
}
