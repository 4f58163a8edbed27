// Reading, writing and describing OpenCL devices and OpenCL processor views.
#include "init_data/opencl_device.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"
#include "lib/xml_reader.h"

namespace {

// Reads, writes and describes OpenCL devices, either alone or wrapped in a processor view that
// adds a platform vendor. A device parse stores elements as they come and derives the numeric
// version and build from the device version text once the end tag is reached. The wrapper clears
// itself before parsing and passes its inner element to the device parser, while a device parsed
// directly keeps earlier values for absent elements. The description methods format stored fields
// into a buffer of the caller's size.
const double MEGABYTE = 1048576.0;

// "OpenCL %d.%d" gives major * 100 + minor.
bool parse_device_version(const char* text, int& number) {
    // "OpenCL 1.2" gives 102 and "OpenCL 3.0" gives 300. On any failure the caller's number is
    // left as it was.
    if (strncmp(text, "OpenCL", 6) != 0) return false;
    const char* p = text + 6;
    int major = 0, minor = 0;
    if (!scan_int(p, major) || *p != '.') return false;
    p++;
    if (!scan_int(p, minor)) return false;
    // Computed in long long because a large major times 100 could overflow an int before the range
    // check.
    long long n = (long long)major * 100 + minor;
    if (n < INT_MIN || n > INT_MAX) return false;
    number = (int)n;
    return true;
}

// The build in the last "(" of the version, e.g. "(1214.3)" gives 121430;
// 0 when there is none or it is not a usable number.
int parse_build_number(const char* text) {
    // The search below starts at the second character, which exists only when the text is not
    // empty.
    if (!text[0]) return 0;
    // The last parenthesis is taken, so earlier bracketed text in the version does not matter. One
    // at the very first character is not seen.
    const char* open = strrchr(text + 1, '(');
    if (!open) return 0;
    char* end = nullptr;
    float value = strtof(open + 1, &end);
    if (end == open + 1) return 0;
    // Adding 0.5 before floor() rounds to the nearest whole number, since a float holds a value
    // such as 1214.3 only approximately and plain truncation could land one too low.
    double n = floor((double)value * 100 + 0.5);
    // A huge or non-finite build would make the conversion undefined.
    if (!std::isfinite(n) || n < INT_MIN || n > INT_MAX) return 0;
    return (int)n;
}

bool read_u32(XML_READER& xp, const char* name, unsigned int& value) {
    unsigned long long v = 0;
    if (!xp.read_ulonglong(name, v)) return false;
    // Values beyond 32 bits keep only their low 32 bits.
    value = (unsigned int)v;
    return true;
}

// Tries the names in turn and stops at the first match; false means the tag is none of the
// device's own. The usage fields at the end are accepted for every device, although write() emits
// them only with with_usage.
bool read_device_element(XML_READER& xp, OPENCL_DEVICE& d) {
    return xp.read_str("name", d.name, sizeof d.name) ||
           xp.read_str("vendor", d.vendor, sizeof d.vendor) ||
           read_u32(xp, "vendor_id", d.vendor_id) || xp.read_int("available", d.available) ||
           xp.read_ulonglong("half_fp_config", d.half_fp_config) ||
           xp.read_ulonglong("single_fp_config", d.single_fp_config) ||
           xp.read_ulonglong("double_fp_config", d.double_fp_config) ||
           xp.read_int("endian_little", d.endian_little) ||
           xp.read_ulonglong("execution_capabilities", d.execution_capabilities) ||
           xp.read_str("extensions", d.extensions, sizeof d.extensions) ||
           xp.read_ulonglong("global_mem_size", d.global_mem_size) ||
           xp.read_ulonglong("local_mem_size", d.local_mem_size) ||
           read_u32(xp, "max_clock_frequency", d.max_clock_frequency) ||
           read_u32(xp, "max_compute_units", d.max_compute_units) ||
           xp.read_str("opencl_platform_version", d.opencl_platform_version,
                       sizeof d.opencl_platform_version) ||
           xp.read_str("opencl_device_version", d.opencl_device_version,
                       sizeof d.opencl_device_version) ||
           xp.read_str("opencl_driver_version", d.opencl_driver_version,
                       sizeof d.opencl_driver_version) ||
           xp.read_int("is_used", d.is_used) || xp.read_int("device_num", d.device_num) ||
           xp.read_double("peak_flops", d.peak_flops) ||
           xp.read_double("opencl_available_ram", d.opencl_available_ram) ||
           xp.read_int("opencl_device_index", d.opencl_device_index);
}

}  // namespace

void device_version_for_display(const char* version, char* out, int len) {
    if (len <= 0) return;
    // Bounded by len and always terminated, so the strlen() below works on the copy even when the
    // version was cut short.
    strlcpy(out, version, (size_t)len);
    size_t n = strlen(out);
    // Exactly one blank is removed: a version ending in two blanks keeps one. The check on n
    // protects an empty text from an index of -1.
    if (n && out[n - 1] == ' ') out[n - 1] = 0;
}

void OPENCL_DEVICE::clear() {
    // Works because every member is plain data for which zero bytes mean 0 or an empty text. A
    // member with its own constructor or owned memory would be corrupted by this.
    memset((void*)this, 0, sizeof *this);
}

void OPENCL_DEVICE::derive_version_numbers() {
    // When the version text cannot be read, device_version_number keeps its previous value,
    // whereas the build number below falls back to 0.
    parse_device_version(opencl_device_version, device_version_number);
    device_build_number = parse_build_number(opencl_device_version);
}

int OPENCL_DEVICE::parse(XML_READER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // Done at the end tag so that the position of the version element does not matter. If
            // the input ends early, the two numbers are not derived.
            derive_version_numbers();
            return 0;
        }
        read_device_element(xp, *this);
    }
    return ERR_XML_PARSE;
}

void OPENCL_DEVICE::write(TEXT_STREAM& out, const char* element, bool with_usage) const {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        element, name, vendor, (unsigned long)vendor_id, available ? 1 : 0, half_fp_config,
        single_fp_config, double_fp_config, endian_little ? 1 : 0, execution_capabilities,
        extensions, global_mem_size, local_mem_size, (unsigned long)max_clock_frequency,
        (unsigned long)max_compute_units, opencl_platform_version, opencl_device_version,
        opencl_driver_version);
    // The usage block is optional; processor views are written without it.
    if (with_usage) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", element);
}

void OPENCL_DEVICE::description(char* buf, int len, const char* type) const {
    if (len <= 0) return;
    char version[64], inner[1024];
    device_version_for_display(opencl_device_version, version, sizeof version);
    // Built first as a separate text because it is the same for all three usage states. Sizes are
    // divided by 1048576, so 2147483648 bytes show as 2048MB, and a peak of 1.5e12 shows as 1500
    // GFLOPS.
    snprintf(inner, sizeof inner,
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
             "peak)",
             name, opencl_driver_version, version, (double)global_mem_size / MEGABYTE,
             opencl_available_ram / MEGABYTE, peak_flops / 1e9);
    // All three formats must take the same arguments in the same order, a text, a number and a
    // text, because one snprintf() call serves them all.
    const char* format = is_used == 2   ? "OpenCL: %s %d: %s"
                         : is_used == 0 ? "OpenCL: %s %d (ignored by config): %s"
                                        : "OpenCL: %s %d (not used): %s";
    snprintf(buf, (size_t)len, format, type, device_num, inner);
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_READER& xp) {
    // HOST_INFO::parse() may offer a slot that a failed parse has partly filled, so old contents
    // must go first.
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // A missing vendor is reported only here, after the whole element has been consumed, so
        // the caller can carry on with the next element.
        if (xp.match_tag("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (xp.read_str("platform_vendor", platform_vendor, sizeof platform_vendor)) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            int rc = opencl_prop.parse(xp, "/opencl_cpu_info");
            // The device parser fails only when the input has ended, so there is nothing left to
            // read for this view either.
            if (rc) return rc;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write(TEXT_STREAM& out) const {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    opencl_prop.write(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) const {
    if (len <= 0) return;
    char version[64];
    device_version_for_display(opencl_prop.opencl_device_version, version, sizeof version);
    snprintf(buf, (size_t)len,
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}
