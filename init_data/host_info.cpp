// Reading and writing the "host_info" section and the "cpu_benchmarks" block.
#include "init_data/host_info.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"
#include "lib/xml_lines.h"
#include "lib/xml_reader.h"

// Holds the description of a host and moves it between memory and two XML forms. The full section
// is read token by token and written to a text stream; the short benchmark block is read line by
// line with string searches and written to a stdio file. Neither parser clears the object first,
// so a field whose element is absent keeps its earlier value, and a second parse() without clear()
// adds OpenCL views after those already counted. Coprocessors and OpenCL views are delegated to
// their own parsers and writers.
HOST_INFO::HOST_INFO() {
    for (OPENCL_CPU_PROP& p : opencl_cpu_props) p.clear();
    clear();
}

void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = ip_addr[0] = host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = p_model[0] = p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = d_total = d_free = 0;
    os_name[0] = os_version[0] = product_name[0] = mac_address[0] = virtualbox_version[0] = 0;
    // Resetting the count is enough to drop the views: the slots keep their old contents, but
    // OPENCL_CPU_PROP::parse() clears a slot before filling it and write() stops at the count.
    opencl_cpu_prop_count = 0;
}

namespace {

// Benchmarks are speeds; a negative one is taken by its size.
bool read_benchmark(XML_READER& xp, const char* name, double& value) {
    if (!xp.read_double(name, value)) return false;
    // For example, -2.5e9 is stored as 2.5e9. parse_benchmarks() does not come through here and
    // keeps the sign it finds.
    value = fabs(value);
    return true;
}

// The chain stops at the first reader that takes the current element. These are the fields parse()
// still accepts with benchmarks_only; m_cache is not among them, although the stand-alone block
// carries it.
bool read_benchmark_element(XML_READER& xp, HOST_INFO& h) {
    return read_benchmark(xp, "p_fpops", h.p_fpops) || read_benchmark(xp, "p_iops", h.p_iops) ||
           read_benchmark(xp, "p_membw", h.p_membw) ||
           xp.read_double("p_calculated", h.p_calculated) ||
           xp.read_bool("p_vm_extensions_disabled", h.p_vm_extensions_disabled) ||
           xp.read_str("host_cpid", h.host_cpid, sizeof h.host_cpid);
}

void fold_to_lower(char* s) {
    // tolower() is undefined for negative values other than EOF, so a char above 127 has to go
    // through unsigned char first.
    for (; *s; s++) *s = (char)tolower((unsigned char)*s);
}

bool read_description_element(XML_READER& xp, HOST_INFO& h) {
    // Kept apart from the chain below because the text needs a second step after reading: searches
    // for feature names can then rely on lower case.
    if (xp.read_str("p_features", h.p_features, sizeof h.p_features)) {
        fold_to_lower(h.p_features);
        return true;
    }
    return xp.read_int("timezone", h.timezone) ||
           xp.read_str("domain_name", h.domain_name, sizeof h.domain_name) ||
           xp.read_str("ip_addr", h.ip_addr, sizeof h.ip_addr) ||
           xp.read_int("p_ncpus", h.p_ncpus) ||
           xp.read_str("p_vendor", h.p_vendor, sizeof h.p_vendor) ||
           xp.read_str("p_model", h.p_model, sizeof h.p_model) ||
           xp.read_double("m_nbytes", h.m_nbytes) || xp.read_double("m_cache", h.m_cache) ||
           xp.read_double("m_swap", h.m_swap) || xp.read_double("d_total", h.d_total) ||
           xp.read_double("d_free", h.d_free) ||
           xp.read_str("os_name", h.os_name, sizeof h.os_name) ||
           xp.read_str("os_version", h.os_version, sizeof h.os_version) ||
           xp.read_str("virtualbox_version", h.virtualbox_version, sizeof h.virtualbox_version);
}

}  // namespace

int HOST_INFO::parse(XML_READER& xp, bool benchmarks_only) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        // Benchmark fields are tried first because both modes want them. With benchmarks_only
        // every other tag ends here, so coprocs and opencl_cpu_prop are not handed to their
        // parsers and their inner tokens simply pass through this loop.
        if (read_benchmark_element(xp, *this) || benchmarks_only) continue;
        if (read_description_element(xp, *this)) continue;
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);
        } else if (xp.match_tag("opencl_cpu_prop")) {
            if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                // The count grows only after a successful parse, so a view without a platform
                // vendor leaves its slot to be reused by the next one.
                if (opencl_cpu_props[opencl_cpu_prop_count].parse(xp) == 0) {
                    opencl_cpu_prop_count++;
                }
            } else {
                // With all four slots taken, a further view is skipped as a whole; otherwise its
                // inner tags would be matched against the host's own fields.
                xp.skip_element(xp.tag, false, "HOST_INFO::parse");
            }
        }
        // Anything else is passed over token by token: the elements inside
        // an unknown element are seen at this level.
    }
    // Reached only when the reader runs out of tags before the end tag.
    return ERR_XML_PARSE;
}

int HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
    char vendor[265], model[256], features[1024], os[256], version[256];
    // Escaping works on local copies, so the members keep their plain text and the method can stay
    // const.
    escape_xml(p_vendor, vendor, sizeof vendor);
    escape_xml(p_model, model, sizeof model);
    escape_xml(p_features, features, sizeof features);
    escape_xml(os_name, os, sizeof os);
    escape_xml(os_version, version, sizeof version);
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                   ip_addr);
    }
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled, m_nbytes, m_cache, m_swap, d_total, d_free, os, version);
    char buf[256];
    // The three texts from here on are left out entirely when empty, unlike the ones above, which
    // are written as empty elements.
    if (product_name[0]) {
        escape_xml(product_name, buf, sizeof buf);
        out.printf("    <product_name>%s</product_name>\n", buf);
    }
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        escape_xml(virtualbox_version, buf, sizeof buf);
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", buf);
    }
    if (include_coprocs) coprocs.write(out, false);
    // The count is a public member, so the second bound keeps the loop inside the array whatever
    // value it was given.
    for (int i = 0; i < opencl_cpu_prop_count && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_props[i].write(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

int HOST_INFO::write_benchmarks(FILE* f) const {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

namespace {

// A finite number right after `tag` in the line.
bool line_number(const char* line, const char* tag, double& value) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    // strtod() sets errno on a range error but does not reset it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    double v = strtod(p, &end);
    // Rejects text without a number, values out of range, and the "inf" and "nan" that strtod()
    // accepts. The caller's value is untouched in these cases.
    if (end == p || errno == ERANGE || !is_finite(v)) return false;
    value = v;
    return true;
}

}  // namespace

// Returns 0 even for an empty file or a block without its end tag, so the result does not tell
// whether anything was read.
int HOST_INFO::parse_benchmarks(FILE* f) {
    char line[256];
    // The first line is the opening tag, whatever it says.
    if (!fgets(line, sizeof line, f)) return 0;
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) break;
        // A line yields at most one value, as the first match moves on to the next line;
        // write_benchmarks() puts each element on its own line.
        if (line_number(line, "<p_fpops>", p_fpops)) continue;
        if (line_number(line, "<p_iops>", p_iops)) continue;
        if (line_number(line, "<p_membw>", p_membw)) continue;
        if (line_number(line, "<p_calculated>", p_calculated)) continue;
        line_number(line, "<m_cache>", m_cache);
    }
    return 0;
}
