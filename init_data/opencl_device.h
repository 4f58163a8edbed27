// OPENCL_DEVICE: one device as the client's OpenCL probe saw it, and
// OPENCL_CPU_PROP: the processor as one OpenCL platform sees it. Both arrive
// inside "host_info" and are written back with it.
//
// keldrun reads none of these fields: they are parsed only so that the record
// round-trips.
//
// Parsers take a reader just after their start tag and consume through their
// end tag. They return 0, or ERR_XML_PARSE when the input ends first (what was
// read so far stays). Unknown tags are passed over without skipping their
// contents. Plain values, no shared state.
#pragma once

class XML_READER;
class TEXT_STREAM;

class OPENCL_DEVICE {
  public:
    char name[256];
    char vendor[256];
    unsigned int vendor_id;
    int available;  // written as 0 or 1
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;  // written as 0 or 1
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    unsigned int max_clock_frequency;  // MHz
    unsigned int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int device_version_number;  // from opencl_device_version: major * 100 + minor
    int device_build_number;    // from the "(N.M)" build in opencl_device_version, * 100
    int device_num;
    double peak_flops;
    int is_used;  // 0 ignored by configuration, 2 used, else not used
    double opencl_available_ram;
    int opencl_device_index;

    OPENCL_DEVICE() { clear(); }
    void clear();
    // end_tag is the full end tag name, e.g. "/coproc_opencl".
    int parse(XML_READER& xp, const char* end_tag);
    void write(TEXT_STREAM& out, const char* element, bool with_usage) const;
    // "OpenCL: <type> <n>...: ..." line for a GPU of the given type name.
    void description(char* buf, int len, const char* type) const;
    // Fills device_version_number and device_build_number.
    void derive_version_numbers();
};

class OPENCL_CPU_PROP {
  public:
    char platform_vendor[256];
    OPENCL_DEVICE opencl_prop;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Also ERR_XML_PARSE when the element names no platform vendor.
    int parse(XML_READER& xp);
    void write(TEXT_STREAM& out) const;
    void description(char* buf, int len) const;
};

// Copies the device version without one trailing blank, as descriptions show it.
void device_version_for_display(const char* version, char* out, int len);
