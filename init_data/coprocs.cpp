// Reading, writing, estimating and describing the host's coprocessors.
#include "init_data/coprocs.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"
#include "lib/xml_reader.h"

namespace {

// Divides byte counts down to megabytes for the texts, and multiplies localRAM, which is held in
// megabytes, up to bytes.
const double MEGABYTE = 1048576.0;
// These three strings are both what the clear() methods store in a record's type field and what
// coproc_type_num() matches, so changing one changes the name recognised on input too.
const char NVIDIA_TYPE[] = "NVIDIA";
const char ATI_TYPE[] = "ATI";
const char INTEL_TYPE[] = "intel_gpu";

// "<maxThreadsDim>1024 1024 64</maxThreadsDim>": as many as there are.
bool read_three_ints(XML_READER& xp, const char* name, int (&values)[3]) {
    char buf[256];
    // False means only that the current tag has another name. Once the name matches the result is
    // true however few numbers follow: "1024 1024" sets the first two values and leaves the third
    // as it was.
    if (!xp.read_str(name, buf, sizeof buf)) return false;
    const char* p = buf;
    // scan_int moves p past the number it read, so each round goes on where the last one stopped,
    // and the first failure ends the loop.
    for (int i = 0; i < 3 && scan_int(p, values[i]); i++) {
    }
    return true;
}

// "a.b.c" as a * 10000000 + b * 10000 + c.
bool parse_cal_version(const char* text, int& number) {
    const char* p = text;
    int a = 0, b = 0, c = 0;
    // The tests run left to right and stop at the first failure, so p never moves on past the
    // terminating NUL when a dot is missing. Text after the third number is not looked at.
    if (!scan_int(p, a) || *p++ != '.' || !scan_int(p, b) || *p++ != '.' || !scan_int(p, c)) {
        return false;
    }
    // Worked in long long because a large first part would overflow an int: "1.4.1741" gives
    // 10041741, while "215.0.0" gives 2150000000, which the range test refuses. On any refusal
    // number keeps its old value.
    long long n = (long long)a * 10000000 + (long long)b * 10000 + c;
    if (n < INT_MIN || n > INT_MAX) return false;
    number = (int)n;
    return true;
}

// Whole megabytes for the summary, kept within an int.
int whole_megabytes(double bytes) {
    double mb = bytes / MEGABYTE;
    // Converting a double outside the int range is undefined behaviour, so such values give 0. The
    // condition is written as a negated "inside the range" so that NaN, which fails every
    // comparison, also ends up here.
    if (!(mb > INT_MIN && mb < INT_MAX)) return 0;
    return (int)mb;
}

// Zero, negative and NaN estimates all fail the comparison and give the fallback, so a record with
// missing hardware figures still gets a positive speed.
double or_fallback(double estimate, double fallback) {
    return estimate > 0 ? estimate : fallback;
}

// The elements every vendor record shares.
bool read_common_element(XML_READER& xp, COPROC& c) {
    // Each reader returns false when the current tag is not its own, so the chain tries names
    // until one takes the element. The result tells the vendor readers whether they still have to
    // try their own names.
    return xp.read_int("count", c.count) || xp.read_double("peak_flops", c.peak_flops) ||
           xp.read_bool("have_opencl", c.have_opencl) ||
           xp.read_double("available_ram", c.available_ram) ||
           xp.read_double("req_secs", c.req_secs) ||
           xp.read_double("req_instances", c.req_instances) ||
           xp.read_double("estimated_delay", c.estimated_delay);
}

// Call it just after the opening tag was matched. It consumes everything up to the end tag and
// passes over unknown tags; fields that do not appear keep their earlier values. False means the
// input ended inside the element, so pci may be half filled.
bool read_pci_info(XML_READER& xp, PCI_INFO& pci) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/pci_info")) return true;
        if (xp.read_int("bus_id", pci.bus_id)) continue;
        if (xp.read_int("device_id", pci.device_id)) continue;
        xp.read_int("domain_id", pci.domain_id);
    }
    return false;
}

// The shared names are tried first, then this record's own. A new field needs an entry here and a
// matching line in COPROC_CUDA::write(), or it is lost when the record is written and read again.
bool read_cuda_element(XML_READER& xp, COPROC_CUDA& c) {
    return read_common_element(xp, c) || xp.read_bool("have_cuda", c.have_cuda) ||
           xp.read_int("cudaVersion", c.cudaVersion) || xp.read_int("drvVersion", c.drvVersion) ||
           xp.read_str("name", c.name, sizeof c.name) ||
           xp.read_double("totalGlobalMem", c.totalGlobalMem) ||
           xp.read_double("sharedMemPerBlock", c.sharedMemPerBlock) ||
           xp.read_int("regsPerBlock", c.regsPerBlock) || xp.read_int("warpSize", c.warpSize) ||
           xp.read_double("memPitch", c.memPitch) ||
           xp.read_int("maxThreadsPerBlock", c.maxThreadsPerBlock) ||
           read_three_ints(xp, "maxThreadsDim", c.maxThreadsDim) ||
           read_three_ints(xp, "maxGridSize", c.maxGridSize) ||
           xp.read_int("clockRate", c.clockRate) ||
           xp.read_double("totalConstMem", c.totalConstMem) || xp.read_int("major", c.major) ||
           xp.read_int("minor", c.minor) ||
           xp.read_double("textureAlignment", c.textureAlignment) ||
           xp.read_int("deviceOverlap", c.deviceOverlap) ||
           xp.read_int("multiProcessorCount", c.multiProcessorCount);
}

// Exists because engineClock is unsigned and is written with %u. The number is read as 64 bits and
// narrowed to the field's width; value is untouched when the tag has another name.
bool read_u32(XML_READER& xp, const char* name, unsigned int& value) {
    unsigned long long v = 0;
    if (!xp.read_ulonglong(name, v)) return false;
    value = (unsigned int)v;
    return true;
}

// Bridges a boolean element to a field declared int, which then holds exactly 0 or 1 and is
// written back with %d.
bool read_flag_int(XML_READER& xp, const char* name, int& value) {
    bool b = false;
    if (!xp.read_bool(name, b)) return false;
    value = b ? 1 : 0;
    return true;
}

bool read_ati_element(XML_READER& xp, COPROC_ATI& c) {
    return read_common_element(xp, c) || xp.read_bool("have_cal", c.have_cal) ||
           xp.read_str("name", c.name, sizeof c.name) ||
           xp.read_str("CALVersion", c.CALVersion, sizeof c.CALVersion) ||
           xp.read_bool("amdrt_detected", c.amdrt_detected) ||
           xp.read_bool("atirt_detected", c.atirt_detected) || xp.read_int("target", c.target) ||
           xp.read_int("localRAM", c.localRAM) ||
           xp.read_int("uncachedRemoteRAM", c.uncachedRemoteRAM) ||
           xp.read_int("cachedRemoteRAM", c.cachedRemoteRAM) ||
           read_u32(xp, "engineClock", c.engineClock) ||
           xp.read_int("memoryClock", c.memoryClock) ||
           xp.read_int("wavefrontSize", c.wavefrontSize) ||
           xp.read_int("numberOfSIMD", c.numberOfSIMD) ||
           read_flag_int(xp, "doublePrecision", c.doublePrecision) ||
           xp.read_int("pitch_alignment", c.pitch_alignment) ||
           xp.read_int("surface_alignment", c.surface_alignment) ||
           xp.read_int("maxResource1DWidth", c.maxResource1DWidth) ||
           xp.read_int("maxResource2DWidth", c.maxResource2DWidth) ||
           xp.read_int("maxResource2DHeight", c.maxResource2DHeight);
}

bool read_intel_element(XML_READER& xp, COPROC_INTEL_GPU& c) {
    return read_common_element(xp, c) || xp.read_str("name", c.name, sizeof c.name) ||
           xp.read_str("version", c.version, sizeof c.version);
}

// The loop every vendor record shares: its own elements, "coproc_opencl",
// and at the end tag the values derived from what was read.
template <class RECORD, class READ, class FINISH>
int parse_vendor(XML_READER& xp, RECORD& c, const char* end_tag, READ read, FINISH finish) {
    // Starts after the vendor's opening tag. The record is not cleared here, so elements missing
    // from the input keep what it held before the call.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // Derived values wait for the end tag because elements may come in any order: an
            // estimate can depend on a clock rate or an OpenCL block that follows later. On an
            // error return finish has not run.
            finish(c);
            return 0;
        }
        if (xp.match_tag("coproc_opencl")) {
            int rc = c.opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
        // The result is ignored, so a tag that no reader knows is simply passed over and does not
        // fail the record.
        read(xp, c);
    }
    return ERR_XML_PARSE;
}

}  // namespace

// For the four known types coproc_type_num() turns the result back into the same number; "unknown"
// comes back as the CPU type. The strings are static, so the caller must not free them.
const char* coproc_type_short_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return NVIDIA_TYPE;
        case PROC_TYPE_AMD_GPU:
            return ATI_TYPE;
        case PROC_TYPE_INTEL_GPU:
            return INTEL_TYPE;
    }
    return "unknown";
}

// Text for people only: coproc_type_num() does not recognise the GPU names given here and would
// return the CPU type for them.
const char* coproc_type_display_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA GPU";
        case PROC_TYPE_AMD_GPU:
            return "AMD/ATI GPU";
        case PROC_TYPE_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

// "CUDA" is accepted as a second name for the type that is written as NVIDIA_TYPE. Every unmatched
// name, the empty one included, counts as CPU, so the result cannot be used to detect an unknown
// type. The match is case-sensitive and name must not be null.
int coproc_type_num(const char* name) {
    if (!strcmp(name, "CUDA") || !strcmp(name, NVIDIA_TYPE)) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, ATI_TYPE)) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, INTEL_TYPE)) return PROC_TYPE_INTEL_GPU;
    return PROC_TYPE_CPU;
}

void COPROC::clear() {
    // Zeroing the raw bytes works only while the class holds plain data. A std::string member or a
    // virtual function added to it would be destroyed here; the same holds for the vendor records
    // below.
    memset((void*)this, 0, sizeof *this);
}

// The element names must match those in read_common_element(), which reads the same three values
// back.
void COPROC::write_requests(TEXT_STREAM& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// ---- NVIDIA

void COPROC_CUDA::clear() {
    // The memset has to come first, since it would wipe the type name and the delay of -1 set
    // after it. COPROC::clear(), by contrast, leaves an empty type and a delay of 0.
    memset((void*)this, 0, sizeof *this);
    strlcpy(type, NVIDIA_TYPE, sizeof type);
    estimated_delay = -1;
}

double COPROC_CUDA::estimate_peak_flops() const {
    // Without a clock rate the estimate comes from the OpenCL figures, as doubles so that the
    // product cannot overflow an int: 16 units at 1000 MHz give 16 * 1000 * 16 * 1e6 = 2.56e11. If
    // those are missing too, the product is 0 and the fallback applies.
    if (clockRate == 0) {
        double units = opencl_prop.max_compute_units, mhz = opencl_prop.max_clock_frequency;
        return or_fallback(units * mhz * 16 * 1e6, 5e10);
    }
    // Cores per multiprocessor and operations per clock for every major number other than 1, 2 and
    // 3, including 0 when none was read.
    double cores = 128, flops_per_clock = 2;
    if (major == 1) {
        cores = 8;
        flops_per_clock = 3;
    } else if (major == 2) {
        cores = minor ? 48 : 32;
    } else if (major == 3) {
        cores = 192;
    }
    // clockRate is in kHz, hence the factor 1000. For major 3, a rate of 1000000 and 8
    // multiprocessors this is 2 * 192 * 1e9 * 8 = 3.072e12.
    return or_fallback(flops_per_clock * cores * clockRate * 1000.0 * multiProcessorCount, 5e10);
}

int COPROC_CUDA::parse(XML_READER& xp) {
    auto read = [](XML_READER& x, COPROC_CUDA& c) {
        if (x.match_tag("pci_info")) {
            // With the array full, the element is still read to its end tag, but into scratch, and
            // then dropped. An entry is counted only if it was read whole, so one cut short stays
            // outside pci_info_count.
            PCI_INFO scratch{};
            bool room = c.pci_info_count < MAX_PCI_INFOS;
            if (read_pci_info(x, room ? c.pci_infos[c.pci_info_count] : scratch) && room) {
                c.pci_info_count++;
            }
            return;
        }
        read_cuda_element(x, c);
    };
    auto finish = [](COPROC_CUDA& c) {
        // Zero stands for "not given"; a value present in the input is kept.
        if (c.peak_flops == 0) c.peak_flops = c.estimate_peak_flops();
        if (c.available_ram == 0) c.available_ram = c.totalGlobalMem;
    };
    return parse_vendor(xp, *this, "/coproc_cuda", read, finish);
}

void COPROC_CUDA::write(TEXT_STREAM& out, bool include_requests) const {
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda, have_opencl);
    // The flag chooses between two forms of the record: with it the request values are written,
    // without it the pci_info blocks further down.
    if (include_requests) write_requests(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    if (!include_requests) {
        // The loop goes by the number of devices, not by pci_info_count, so a device without a
        // block of its own in the input is written with whatever its slot holds, zeros after
        // clear(). The second bound keeps a large count from the input inside the array.
        for (int i = 0; i < count && i < MAX_PCI_INFOS; i++) {
            out.printf(
                "<pci_info>\n"
                "   <bus_id>%d</bus_id>\n"
                "   <device_id>%d</device_id>\n"
                "   <domain_id>%d</domain_id>\n"
                "</pci_info>\n",
                pci_infos[i].bus_id, pci_infos[i].device_id, pci_infos[i].domain_id);
        }
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_CUDA::description(char* buf, int len) const {
    if (len <= 0) return;
    char driver[64] = "unknown", cuda[64] = "unknown";
    // The packed number holds two decimals: 30605 becomes "306.05", where %02d keeps the inner
    // zero. A version of 0 leaves "unknown" standing.
    if (drvVersion) snprintf(driver, sizeof driver, "%d.%02d", drvVersion / 100, drvVersion % 100);
    if (cudaVersion) {
        // Thousands are the major part and tens the minor, so 11020 gives 11 and 20 / 10 = 2,
        // shown as "11.2". The last digit is dropped.
        snprintf(cuda, sizeof cuda, "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    }
    snprintf(buf, (size_t)len,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             name, driver, cuda, major, minor, totalGlobalMem / MEGABYTE, available_ram / MEGABYTE,
             peak_flops / 1e9);
}

// ---- AMD/ATI

void COPROC_ATI::clear() {
    memset((void*)this, 0, sizeof *this);
    strlcpy(type, ATI_TYPE, sizeof type);
    estimated_delay = -1;
}

double COPROC_ATI::estimate_peak_flops() const {
    if (numberOfSIMD == 0) {
        double units = opencl_prop.max_compute_units, mhz = opencl_prop.max_clock_frequency;
        return or_fallback(units * mhz * 80 * 1e6, 5e10);
    }
    // The cast makes the whole product a double. With 20 SIMD units, a wavefront of 64 and a clock
    // of 800 MHz it is 20 * 64 * 5 * 800 * 1e6 = 5.12e12.
    return or_fallback((double)numberOfSIMD * wavefrontSize * 5 * engineClock * 1e6, 5e10);
}

int COPROC_ATI::parse(XML_READER& xp) {
    auto finish = [](COPROC_ATI& c) {
        // version_num is not an element of its own: it is worked out from the text each time, and
        // keeps its earlier value if the text is empty or malformed.
        if (c.CALVersion[0]) parse_cal_version(c.CALVersion, c.version_num);
        if (c.peak_flops == 0) c.peak_flops = c.estimate_peak_flops();
        // localRAM counts megabytes and available_ram counts bytes, so 1024 becomes 1073741824.
        if (c.available_ram == 0) c.available_ram = c.localRAM * MEGABYTE;
    };
    return parse_vendor(xp, *this, "/coproc_ati", read_ati_element, finish);
}

void COPROC_ATI::write(TEXT_STREAM& out, bool include_requests) const {
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal, have_opencl);
    if (include_requests) write_requests(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock,
        memoryClock, wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment,
        surface_alignment, maxResource1DWidth, maxResource2DWidth, maxResource2DHeight);
    // Written as empty elements and only when set; a reader that finds none keeps the false left
    // by clear().
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::description(char* buf, int len) const {
    if (len <= 0) return;
    // localRAM is already in megabytes and is printed as it is, unlike available_ram, which has to
    // be divided.
    snprintf(buf, (size_t)len, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)",
             name, CALVersion, localRAM, available_ram / MEGABYTE, peak_flops / 1e9);
}

// ---- Intel

void COPROC_INTEL_GPU::clear() {
    memset((void*)this, 0, sizeof *this);
    strlcpy(type, INTEL_TYPE, sizeof type);
    estimated_delay = -1;
}

double COPROC_INTEL_GPU::estimate_peak_flops() const {
    // This record has no clock or core fields, so the OpenCL figures are the only source: 24 units
    // at 1000 MHz give 24 * 1000 * 8 * 1e6 = 1.92e11.
    double units = opencl_prop.max_compute_units, mhz = opencl_prop.max_clock_frequency;
    return or_fallback(units * mhz * 8 * 1e6, 4.5e10);
}

int COPROC_INTEL_GPU::parse(XML_READER& xp) {
    auto finish = [](COPROC_INTEL_GPU& c) {
        if (c.peak_flops == 0) c.peak_flops = c.estimate_peak_flops();
        if (c.available_ram == 0) c.available_ram = (double)c.opencl_prop.global_mem_size;
    };
    return parse_vendor(xp, *this, "/coproc_intel_gpu", read_intel_element, finish);
}

void COPROC_INTEL_GPU::write(TEXT_STREAM& out, bool include_requests) const {
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl);
    if (include_requests) write_requests(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

// ---- the set

void COPROCS::clear() {
    // Must be reset before add() below, so that the CPU lands in entry 0 and the coprocessors
    // follow from 1. parse() and the search in add() count on this.
    n_rsc = 0;
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    COPROC cpu;
    strlcpy(cpu.type, "CPU", sizeof cpu.type);
    add(cpu);
}

// Does nothing, and reports nothing, when the set is full or when an entry from 1 on already has
// the same type. Entry 0 is left out of that comparison.
void COPROCS::add(const COPROC& c) {
    if (n_rsc >= MAX_RSC) return;
    for (int i = 1; i < n_rsc; i++) {
        if (!strcmp(coprocs[i].type, c.type)) return;
    }
    coprocs[n_rsc++] = c;
}

namespace {

// A vendor record that parsed becomes the next entry while there is room;
// one that failed is cleared, so half-read values never travel on.
template <class RECORD>
void parse_into(XML_READER& xp, RECORD& record, COPROCS& set) {
    if (record.parse(xp) == 0) {
        // Assigning to a COPROC element copies only the part common to all vendors; the vendor's
        // own fields stay in the named record, which is kept even when no entry is free.
        if (set.n_rsc < MAX_RSC) set.coprocs[set.n_rsc++] = record;
    } else {
        record.clear();
    }
}

}  // namespace

int COPROCS::parse(XML_READER& xp) {
    // Drops anything from an earlier call and gives the vendor parsers cleared records to fill,
    // since they do not clear them themselves.
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            // A vendor record that fails does not fail the set: the loop goes on with the next
            // tag. Only input that ends before the "/coprocs" tag gives an error, and what was
            // read until then stays in the set.
            parse_into(xp, nvidia, *this);
        } else if (xp.match_tag("coproc_ati")) {
            parse_into(xp, ati, *this);
        } else if (xp.match_tag("coproc_intel_gpu")) {
            parse_into(xp, intel_gpu, *this);
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write(TEXT_STREAM& out, bool include_requests) const {
    out.printf("    <coprocs>\n");
    // Works from the three named records, not from the coprocs array, so the CPU entry is not
    // written, and a record whose count is 0 is left out.
    if (nvidia.count) nvidia.write(out, include_requests);
    if (ati.count) ati.write(out, include_requests);
    if (intel_gpu.count) intel_gpu.write(out, include_requests);
    out.printf("    </coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    // strlcat needs a terminated string to append to, and this also makes the result empty when no
    // vendor has a count. Parts that do not fit are cut at len.
    buf[0] = 0;
    char part[1024];
    if (nvidia.count) {
        // One card called X with 2147483648 bytes, driver 45123 and no OpenCL version gives
        // "[CUDA|X|1|2048MB|45123|0]".
        snprintf(part, sizeof part, "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 whole_megabytes(nvidia.totalGlobalMem), nvidia.drvVersion,
                 nvidia.opencl_prop.device_version_number);
        strlcat(buf, part, (size_t)len);
    }
    if (ati.count) {
        snprintf(part, sizeof part, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.opencl_prop.device_version_number);
        strlcat(buf, part, (size_t)len);
    }
    if (intel_gpu.count) {
        snprintf(part, sizeof part, "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 whole_megabytes((double)intel_gpu.opencl_prop.global_mem_size), intel_gpu.version,
                 intel_gpu.opencl_prop.device_version_number);
        strlcat(buf, part, (size_t)len);
    }
}
