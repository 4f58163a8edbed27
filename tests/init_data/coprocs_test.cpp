// Coprocessor and OpenCL records: what parsing fills in (peak-flops
// estimates, available memory, version numbers), the entry list, the exact
// writer texts and the description lines.
#include "init_data/coprocs.h"

#include <gtest/gtest.h>

#include <string>

#include "init_data/opencl_device.h"
#include "lib/error_codes.h"
#include "tests/init_data/record_io.h"

namespace {

// Feeds hand-built XML and hand-filled records to the coprocessor and OpenCL classes and compares
// the outcome with figures and text worked out here. Parsing tests mostly go through
// parse_element, while the writing tests capture what a TEXT_STREAM sends to a FILE as a string.
// Derived values depend on what was parsed before them: an explicit value wins, then an estimate
// from the vendor's own fields, then one from the nested OpenCL device, then a fixed fallback. The
// tests share no state, so they can run in any order.
template <class RECORD>
int parse_element(const std::string& text, RECORD& r) {
    // The record's parse starts after its own start tag, so the text must begin with that tag.
    // OPENCL_DEVICE needs its end tag as a second argument and therefore cannot use this helper.
    XML_DOC doc(text);
    return r.parse(doc.after_start_tag());
}

// Wraps device fields in the tag under which a vendor record expects its nested OpenCL device.
std::string opencl(const std::string& inner) {
    return "<coproc_opencl>" + inner + "</coproc_opencl>";
}

// ---- peak flops and available memory

struct CUDA_CASE {
    // Printed when a check fails, since a line number alone would not tell which row of the table
    // was running.
    const char* what;
    std::string body;
    double peak_flops;
};

// The NVIDIA estimate is processors * cores per processor * clock * flops per clock, with
// clockRate in kHz. The first row gives 2 * 48 * 1e9 * 2 = 1.92e11. The core count depends on the
// major version, and for major 2 also on the minor: an absent minor gives 32 cores, minor 1 gives
// 48. A product of zero moves on to the OpenCL figures and then to 5e10.
TEST(CoprocCuda, PeakFlopsEstimate) {
    const CUDA_CASE cases[] = {
        {"compute 2.1: 48 cores, 2 flops",
         "<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>2</major><minor>1</minor>",
         2 * 48 * 1e9 * 2},
        {"compute 2.0: 32 cores",
         "<clockRate>1000</clockRate><multiProcessorCount>1</multiProcessorCount><major>2</major>",
         2 * 32 * 1e6},
        {"compute 1.x: 8 cores, 3 flops",
         "<clockRate>1000</clockRate><multiProcessorCount>1</multiProcessorCount><major>1</major>",
         3 * 8 * 1e6},
        {"compute 3.x: 192 cores",
         "<clockRate>1000</clockRate><multiProcessorCount>1</multiProcessorCount><major>3</major>",
         2 * 192 * 1e6},
        {"later: 128 cores",
         "<clockRate>1000</clockRate><multiProcessorCount>1</multiProcessorCount><major>7</major>",
         2 * 128 * 1e6},
        {"no processors: fallback",
         "<clockRate>1000</clockRate><multiProcessorCount>0</multiProcessorCount>", 5e10},
        // 16 units at 1500 MHz is 3.84e11: more than 32 bits can hold.
        {"no clock: from OpenCL",
         opencl("<max_compute_units>16</max_compute_units>"
                "<max_clock_frequency>1500</max_clock_frequency>"),
         16 * 1500 * 16 * 1e6},
        {"no clock, no OpenCL units: fallback", "", 5e10},
        {"given value kept", "<peak_flops>123</peak_flops><clockRate>1000</clockRate>", 123},
    };
    for (const CUDA_CASE& c : cases) {
        // A new record per row keeps elements absent from one body from inheriting the previous
        // row's values.
        COPROC_CUDA cuda;
        ASSERT_EQ(parse_element("<coproc_cuda>" + c.body + "</coproc_cuda>", cuda), 0) << c.what;
        // The comparison allows for rounding, because the product here may be multiplied in
        // another order than in the parser.
        EXPECT_DOUBLE_EQ(cuda.peak_flops, c.peak_flops) << c.what;
    }
}

TEST(CoprocCuda, AvailableRamDefaultsToGlobalMemory) {
    COPROC_CUDA cuda, given;
    parse_element("<coproc_cuda><totalGlobalMem>2147483648</totalGlobalMem></coproc_cuda>", cuda);
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so the byte count has to
    // travel as a double.
    EXPECT_EQ(cuda.available_ram, 2147483648.0);
    parse_element(
        "<coproc_cuda><totalGlobalMem>8</totalGlobalMem><available_ram>4"
        "</available_ram></coproc_cuda>",
        given);
    // A given available_ram is kept even though it differs from the total of 8; the default
    // applies only when the element is absent.
    EXPECT_EQ(given.available_ram, 4);
}

TEST(CoprocAti, DerivedValues) {
    COPROC_ATI ati;
    // localRAM is in megabytes and engineClock in MHz, unlike the NVIDIA record, which takes bytes
    // and kHz.
    ASSERT_EQ(parse_element("<coproc_ati><localRAM>512</localRAM><CALVersion>1.4.1720</CALVersion>"
                            "<numberOfSIMD>10</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
                            "<engineClock>850</engineClock></coproc_ati>",
                            ati),
              0);
    // 512 * 1048576 = 536870912 bytes, derived because no available_ram was given.
    EXPECT_EQ(ati.available_ram, 536870912.0);
    // The three parts are packed into one integer that can be compared: 1.4.1720 becomes 10041720.
    EXPECT_EQ(ati.version_num, 1 * 10000000 + 4 * 10000 + 1720);
    // SIMD count * wavefront size * 5 * clock: 10 * 64 * 5 * 850e6 = 2.72e12.
    EXPECT_DOUBLE_EQ(ati.peak_flops, 10.0 * 64 * 5 * 850 * 1e6);

    // Without SIMD data the estimate comes from OpenCL with a factor of 80 per compute unit,
    // against 16 for NVIDIA and 8 for Intel: 20 * 1000 * 80 * 1e6 = 1.6e12. With nothing to go on
    // it is 5e10.
    const std::pair<std::string, double> estimates[] = {
        {opencl("<max_compute_units>20</max_compute_units><max_clock_frequency>1000"
                "</max_clock_frequency>"),
         20 * 1000 * 80 * 1e6},
        {"", 5e10},
    };
    for (const auto& e : estimates) {
        COPROC_ATI a;
        parse_element("<coproc_ati>" + e.first + "</coproc_ati>", a);
        EXPECT_DOUBLE_EQ(a.peak_flops, e.second) << e.first;
    }
}

TEST(CoprocAti, CalVersionThatDoesNotReadLeavesNumberAtZero) {
    // Three ways to fail: too few parts, no digits, and parts whose packed value would overflow,
    // as 99999 * 10000000 is far beyond an int.
    for (const char* v : {"1.4", "x.y.z", "99999.99999.1"}) {
        COPROC_ATI ati;
        parse_element(std::string("<coproc_ati><CALVersion>") + v + "</CALVersion></coproc_ati>",
                      ati);
        EXPECT_EQ(ati.version_num, 0) << v;
        // The text is kept as read even when no number can be made from it, so it can still be
        // shown.
        EXPECT_STREQ(ati.CALVersion, v);
    }
}

TEST(CoprocIntel, DerivedValues) {
    COPROC_INTEL_GPU intel, bare;
    // The Intel record takes both its memory and its speed from the nested OpenCL device: 24 *
    // 1100 * 8 * 1e6 = 2.112e11.
    parse_element("<coproc_intel_gpu>" +
                      opencl("<global_mem_size>1073741824</global_mem_size><max_compute_units>24"
                             "</max_compute_units><max_clock_frequency>1100"
                             "</max_clock_frequency>") +
                      "</coproc_intel_gpu>",
                  intel);
    EXPECT_EQ(intel.available_ram, 1073741824.0);
    EXPECT_DOUBLE_EQ(intel.peak_flops, 24 * 1100 * 8 * 1e6);
    parse_element("<coproc_intel_gpu></coproc_intel_gpu>", bare);
    // The Intel fallback is 4.5e10, a little lower than the 5e10 of the other two vendors.
    EXPECT_DOUBLE_EQ(bare.peak_flops, 4.5e10);
}

TEST(CoprocVendors, ClearSetsTypeAndUnknownDelay) {
    COPROC_CUDA cuda;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel;
    // These are the same strings that coproc_type_short_name returns and that the entries of a
    // parsed set carry as their type.
    EXPECT_STREQ(cuda.type, "NVIDIA");
    EXPECT_STREQ(ati.type, "ATI");
    EXPECT_STREQ(intel.type, "intel_gpu");
    // -1 marks a delay that is not known; 0 would read as no delay at all.
    EXPECT_EQ(cuda.estimated_delay, -1);
    EXPECT_EQ(ati.estimated_delay, -1);
    EXPECT_EQ(intel.estimated_delay, -1);
}

TEST(CoprocCuda, DimensionsPciSlotsAndOpenCl) {
    std::string pci;
    // More slots than the record can store. The surplus must be dropped without writing past the
    // array and without failing the parse.
    for (int i = 0; i < 66; i++) {
        pci += "<pci_info><bus_id>" + std::to_string(i) +
               "</bus_id><device_id>7</device_id>"
               "<domain_id>1</domain_id></pci_info>";
    }
    COPROC_CUDA cuda;
    ASSERT_EQ(
        parse_element("<coproc_cuda><maxThreadsDim>1024 512</maxThreadsDim>"
                      "<maxGridSize>65535 65535 64</maxGridSize>" +
                          pci + opencl("<name>gpu</name>") + "<name>GeForce</name></coproc_cuda>",
                      cuda),
        0);
    EXPECT_EQ(cuda.maxThreadsDim[0], 1024);
    EXPECT_EQ(cuda.maxThreadsDim[1], 512);
    // maxThreadsDim was given two numbers instead of three, so the missing last dimension stays 0
    // and the two that were read are kept.
    EXPECT_EQ(cuda.maxThreadsDim[2], 0);
    EXPECT_EQ(cuda.maxGridSize[2], 64);
    EXPECT_EQ(cuda.pci_info_count, MAX_PCI_INFOS);
    // The slots kept are the first ones, in document order, so index and bus_id agree here.
    EXPECT_EQ(cuda.pci_infos[63].bus_id, 63);
    EXPECT_EQ(cuda.pci_infos[0].device_id, 7);
    // The device's own "name" does not leak into the vendor record's.
    EXPECT_STREQ(cuda.opencl_prop.name, "gpu");
    EXPECT_STREQ(cuda.name, "GeForce");
}

// ---- OpenCL device

TEST(OpenclDevice, VersionNumbersFromDeviceVersion) {
    // The version becomes major * 100 + minor, so "1.2" gives 102 and "2.0" gives 200. The build
    // is a number in parentheses, times 100 and rounded: 22.5 gives 2250. The two are read
    // independently: an unusable build such as 1e300 or nan, which no int can hold, stays 0 while
    // the version 101 is still accepted.
    struct CASE {
        const char* version;
        int number;
        int build;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (1214.3)", 102, (int)(1214.3 * 100 + 0.5)},
        {"OpenCL 2.0 ", 200, 0},
        {"OpenCL 3.0 (a)(22.5)", 300, 2250},
        {"(5.5) OpenCL", 0, 0},  // a "(" in first place is not a build
        {"Vendor 1.2", 0, 0},
        {"OpenCL 99999999.9", 0, 0},  // would overflow: left as it was
        {"OpenCL 1.1 (1e300)", 101, 0},
        {"OpenCL 1.1 (nan)", 101, 0},
        {"", 0, 0},
    };
    for (const CASE& c : cases) {
        OPENCL_DEVICE d;
        XML_DOC doc(std::string("<d><opencl_device_version>") + c.version +
                    "</opencl_device_version></d>");
        // The end tag is passed in because one device layout appears under several tags, such as
        // coproc_opencl in a vendor record and opencl_cpu_info in the CPU record.
        ASSERT_EQ(d.parse(doc.after_start_tag(), "/d"), 0) << c.version;
        EXPECT_EQ(d.device_version_number, c.number) << c.version;
        EXPECT_EQ(d.device_build_number, c.build) << c.version;
    }
}

TEST(OpenclDevice, ReadsEveryElementAndFailsWithoutEndTag) {
    OPENCL_DEVICE d;
    XML_DOC doc(
        "<d><name>n</name><vendor>v</vendor><vendor_id>4098</vendor_id><available>1</available>"
        "<half_fp_config>1</half_fp_config><single_fp_config>2</single_fp_config>"
        "<double_fp_config>3</double_fp_config><endian_little>1</endian_little>"
        "<execution_capabilities>4</execution_capabilities><extensions>cl_khr_fp64</extensions>"
        "<global_mem_size>8589934592</global_mem_size><local_mem_size>65536</local_mem_size>"
        "<max_clock_frequency>1500</max_clock_frequency>"
        "<max_compute_units>36</max_compute_units>"
        "<opencl_platform_version>OpenCL 2.1</opencl_platform_version>"
        "<opencl_device_version>OpenCL 2.0</opencl_device_version>"
        "<opencl_driver_version>3.0</opencl_driver_version><is_used>2</is_used>"
        "<device_num>1</device_num><peak_flops>5e12</peak_flops>"
        "<opencl_available_ram>4e9</opencl_available_ram>"
        "<opencl_device_index>3</opencl_device_index></d>");
    ASSERT_EQ(d.parse(doc.after_start_tag(), "/d"), 0);
    EXPECT_STREQ(d.name, "n");
    EXPECT_STREQ(d.vendor, "v");
    EXPECT_EQ(d.vendor_id, 4098u);
    EXPECT_EQ(d.available, 1);
    EXPECT_EQ(d.half_fp_config, 1u);
    EXPECT_EQ(d.single_fp_config, 2u);
    EXPECT_EQ(d.double_fp_config, 3u);
    EXPECT_EQ(d.endian_little, 1);
    EXPECT_EQ(d.execution_capabilities, 4u);
    EXPECT_STREQ(d.extensions, "cl_khr_fp64");
    // 8589934592 is 2^33, which would be lost if the size passed through a 32-bit type on the way.
    EXPECT_EQ(d.global_mem_size, 8589934592ull);
    EXPECT_EQ(d.local_mem_size, 65536u);
    EXPECT_EQ(d.max_clock_frequency, 1500u);
    EXPECT_EQ(d.max_compute_units, 36u);
    EXPECT_STREQ(d.opencl_platform_version, "OpenCL 2.1");
    EXPECT_STREQ(d.opencl_driver_version, "3.0");
    EXPECT_EQ(d.is_used, 2);
    EXPECT_EQ(d.device_num, 1);
    // A stored peak_flops is taken as it stands; this device's clock and unit count do not replace
    // it.
    EXPECT_EQ(d.peak_flops, 5e12);
    EXPECT_EQ(d.opencl_available_ram, 4e9);
    EXPECT_EQ(d.opencl_device_index, 3);

    OPENCL_DEVICE cut;
    // The input ends before "/d". Running out of text is reported as an error, so a partly filled
    // device is not mistaken for a complete one.
    XML_DOC truncated("<d><name>n</name>");
    EXPECT_EQ(cut.parse(truncated.after_start_tag(), "/d"), ERR_XML_PARSE);
}

TEST(OpenclDevice, WriterTextWithAndWithoutUsage) {
    OPENCL_DEVICE d;
    snprintf(d.name, sizeof d.name, "dev");
    d.vendor_id = 4318;
    d.available = 5;  // any non-zero value is written as 1
    d.global_mem_size = 1ull << 33;
    d.max_compute_units = 2;
    // These usage values are set before both calls, so the text without usage shows that they are
    // left out because of the flag and not because they are zero.
    d.is_used = 2;
    d.peak_flops = 1.5;
    // The part that both forms share. Order, indentation and empty elements all count, since the
    // whole text is compared.
    const std::string common =
        "      <name>dev</name>\n"
        "      <vendor></vendor>\n"
        "      <vendor_id>4318</vendor_id>\n"
        "      <available>1</available>\n"
        "      <half_fp_config>0</half_fp_config>\n"
        "      <single_fp_config>0</single_fp_config>\n"
        "      <double_fp_config>0</double_fp_config>\n"
        "      <endian_little>0</endian_little>\n"
        "      <execution_capabilities>0</execution_capabilities>\n"
        "      <extensions></extensions>\n"
        "      <global_mem_size>8589934592</global_mem_size>\n"
        "      <local_mem_size>0</local_mem_size>\n"
        "      <max_clock_frequency>0</max_clock_frequency>\n"
        "      <max_compute_units>2</max_compute_units>\n"
        "      <opencl_platform_version></opencl_platform_version>\n"
        "      <opencl_device_version></opencl_device_version>\n"
        "      <opencl_driver_version></opencl_driver_version>\n";
    auto text = [&](bool usage) {
        return printed([&](FILE* f) {
            // The stream must be attached to the file with init_file before anything is written
            // through it.
            TEXT_STREAM out;
            out.init_file(f);
            d.write(out, "coproc_opencl", usage);
        });
    };
    EXPECT_EQ(text(false), "   <coproc_opencl>\n" + common + "   </coproc_opencl>\n");
    EXPECT_EQ(text(true), "   <coproc_opencl>\n" + common +
                              "      <is_used>2</is_used>\n"
                              "      <device_num>0</device_num>\n"
                              "      <peak_flops>1.500000</peak_flops>\n"
                              "      <opencl_available_ram>0.000000</opencl_available_ram>\n"
                              "      <opencl_device_index>0</opencl_device_index>\n"
                              "   </coproc_opencl>\n");
}

TEST(OpenclCpuProp, NeedsPlatformVendor) {
    OPENCL_CPU_PROP with, without;
    EXPECT_EQ(parse_element("<opencl_cpu_prop><platform_vendor>Intel</platform_vendor>"
                            "<opencl_cpu_info><name>cpu</name></opencl_cpu_info>"
                            "</opencl_cpu_prop>",
                            with),
              0);
    EXPECT_STREQ(with.platform_vendor, "Intel");
    EXPECT_STREQ(with.opencl_prop.name, "cpu");
    // This element is properly closed, so the error can only come from the missing
    // platform_vendor.
    EXPECT_EQ(parse_element("<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info>"
                            "</opencl_cpu_prop>",
                            without),
              ERR_XML_PARSE);
}

// ---- the set

TEST(Coprocs, ConstructionHoldsOnlyTheProcessor) {
    // Entry 0 is always the processor, so n_rsc starts at 1 and coprocessors take the entries from
    // 1 on.
    COPROCS set;
    EXPECT_EQ(set.n_rsc, 1);
    EXPECT_STREQ(set.coprocs[0].type, "CPU");
}

TEST(Coprocs, AddRefusesDuplicatesFromTheThirdEntryAndBeyondEight) {
    COPROCS set;
    COPROC gpu;
    snprintf(gpu.type, sizeof gpu.type, "NVIDIA");
    set.add(gpu);
    // The second NVIDIA entry finds the first one at index 1 and is dropped silently, so n_rsc
    // stays at 2.
    set.add(gpu);
    EXPECT_EQ(set.n_rsc, 2);
    COPROC cpu_again;
    snprintf(cpu_again.type, sizeof cpu_again.type, "CPU");
    set.add(cpu_again);  // entry 0 does not count as a duplicate
    EXPECT_EQ(set.n_rsc, 3);
    // Three entries are in use, so t0 to t4 fill entries 3 to 7 and t5 to t9 are refused because
    // the set is full. That puts t4 in the last entry.
    for (int i = 0; i < 10; i++) {
        COPROC c;
        snprintf(c.type, sizeof c.type, "t%d", i);
        set.add(c);
    }
    EXPECT_EQ(set.n_rsc, MAX_RSC);
    EXPECT_STREQ(set.coprocs[7].type, "t4");
}

TEST(Coprocs, ParseCopiesEachVendorRecordIntoTheNextEntry) {
    std::string text = "<coprocs>";
    // Eight NVIDIA records and one ATI record compete for the seven entries after the CPU.
    // Repeated types are accepted here, unlike in add, so entry i ends up with count i.
    for (int i = 1; i <= 8; i++) {
        text += "<coproc_cuda><count>" + std::to_string(i) + "</count></coproc_cuda>";
    }
    text += "<coproc_ati><count>1</count></coproc_ati></coprocs>";
    COPROCS set;
    ASSERT_EQ(parse_element(text, set), 0);
    EXPECT_EQ(set.n_rsc, MAX_RSC);
    EXPECT_STREQ(set.coprocs[0].type, "CPU");
    EXPECT_STREQ(set.coprocs[7].type, "NVIDIA");
    // The last entry comes from the seventh record. The eighth is parsed into set.nvidia, which
    // holds the latest record read, but is not copied to the list.
    EXPECT_EQ(set.coprocs[7].count, 7);
    // Parsed, though there was no entry left for them.
    EXPECT_EQ(set.nvidia.count, 8);
    EXPECT_EQ(set.ati.count, 1);
}

TEST(Coprocs, ParseStartsAfreshAndClearsAFailedVendorRecord) {
    COPROCS set;
    ASSERT_EQ(parse_element("<coprocs><coproc_ati><count>2</count></coproc_ati></coprocs>", set),
              0);
    ASSERT_EQ(set.n_rsc, 2);
    // Reuses the filled set with a record that breaks off after its name, so both the old contents
    // and the partial new ones have to go.
    EXPECT_EQ(parse_element("<coprocs><coproc_cuda><count>3</count><name>x</name>", set),
              ERR_XML_PARSE);
    // Only the CPU is left: the ATI entry of the first parse was removed, and the broken NVIDIA
    // record was never added.
    EXPECT_EQ(set.n_rsc, 1);
    EXPECT_EQ(set.ati.count, 0);
    EXPECT_EQ(set.nvidia.count, 0);
    EXPECT_STREQ(set.nvidia.name, "");
    // The failed record is reset as a vendor record and not merely zeroed, so its type is still in
    // place for the next use.
    EXPECT_STREQ(set.nvidia.type, "NVIDIA");
}

// ---- writers

TEST(CoprocsWrite, OnlyVendorsWithACount) {
    COPROCS set;
    // With every count at 0 the wrapper element is still written, so a reader finds an empty set
    // and not a missing one.
    EXPECT_EQ(printed([&](FILE* f) {
                  TEXT_STREAM out;
                  out.init_file(f);
                  set.write(out, false);
              }),
              "    <coprocs>\n    </coprocs>\n");
}

TEST(CoprocsWrite, IntelAndAtiTexts) {
    COPROCS set;
    set.intel_gpu.count = 1;
    snprintf(set.intel_gpu.name, sizeof set.intel_gpu.name, "HD");
    snprintf(set.intel_gpu.version, sizeof set.intel_gpu.version, "9.1");
    set.intel_gpu.req_secs = 2;
    set.ati.count = 1;
    set.ati.atirt_detected = set.ati.amdrt_detected = true;
    // Above 2147483647, so a signed format would print it as a negative number.
    set.ati.engineClock = 4000000000u;
    auto text = [&](bool requests) {
        return printed([&](FILE* f) {
            TEXT_STREAM out;
            out.init_file(f);
            set.write(out, requests);
        });
    };
    // ATI comes before Intel in the output although Intel was filled in first: the writer's order
    // is fixed. The two runtime flags are empty elements whose presence means true.
    const std::string ati =
        "<coproc_ati>\n"
        "   <count>1</count>\n"
        "   <name></name>\n"
        "   <available_ram>0.000000</available_ram>\n"
        "   <have_cal>0</have_cal>\n"
        "   <have_opencl>0</have_opencl>\n"
        "   <peak_flops>0.000000</peak_flops>\n"
        "   <CALVersion></CALVersion>\n"
        "   <target>0</target>\n"
        "   <localRAM>0</localRAM>\n"
        "   <uncachedRemoteRAM>0</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>0</cachedRemoteRAM>\n"
        "   <engineClock>4000000000</engineClock>\n"
        "   <memoryClock>0</memoryClock>\n"
        "   <wavefrontSize>0</wavefrontSize>\n"
        "   <numberOfSIMD>0</numberOfSIMD>\n"
        "   <doublePrecision>0</doublePrecision>\n"
        "   <pitch_alignment>0</pitch_alignment>\n"
        "   <surface_alignment>0</surface_alignment>\n"
        "   <maxResource1DWidth>0</maxResource1DWidth>\n"
        "   <maxResource2DWidth>0</maxResource2DWidth>\n"
        "   <maxResource2DHeight>0</maxResource2DHeight>\n"
        "    <atirt_detected/>\n"
        "    <amdrt_detected/>\n"
        "</coproc_ati>\n";
    // Split in two because the request fields, when asked for, go between have_opencl and
    // peak_flops.
    const std::string intel_head =
        "<coproc_intel_gpu>\n"
        "   <count>1</count>\n"
        "   <name>HD</name>\n"
        "   <available_ram>0.000000</available_ram>\n"
        "   <have_opencl>0</have_opencl>\n";
    const std::string intel_tail =
        "   <peak_flops>0.000000</peak_flops>\n"
        "   <version>9.1</version>\n"
        "</coproc_intel_gpu>\n";
    // req_secs is 2 here but must not appear, since requests were not asked for.
    EXPECT_EQ(text(false), "    <coprocs>\n" + ati + intel_head + intel_tail + "    </coprocs>\n");
    const std::string requests =
        "   <req_secs>2.000000</req_secs>\n"
        "   <req_instances>0.000000</req_instances>\n"
        "   <estimated_delay>-1.000000</estimated_delay>\n";
    EXPECT_NE(text(true).find(intel_head + requests + intel_tail), std::string::npos);
}

TEST(CoprocsWrite, CudaWritesPciSlotsOnlyWithoutRequests) {
    COPROC_CUDA cuda;
    cuda.count = 2;
    cuda.have_opencl = true;
    // Slot 1 is the last one expected for a count of 2, though pci_info_count is not set here. Its
    // bus_id of 9 tells it apart from slot 0, which is written too.
    cuda.pci_infos[1].bus_id = 9;
    auto text = [&](bool requests) {
        return printed([&](FILE* f) {
            TEXT_STREAM out;
            out.init_file(f);
            cuda.write(out, requests);
        });
    };
    const std::string slot =
        "<pci_info>\n"
        "   <bus_id>9</bus_id>\n"
        "   <device_id>0</device_id>\n"
        "   <domain_id>0</domain_id>\n"
        "</pci_info>\n";
    std::string plain = text(false), with_requests = text(true);
    // With have_opencl set, the device element directly follows the last plain field, and the PCI
    // slots come after it.
    EXPECT_NE(plain.find("   <multiProcessorCount>0</multiProcessorCount>\n   <coproc_opencl>\n"),
              std::string::npos);
    EXPECT_NE(plain.find("   </coproc_opencl>\n<pci_info>\n"), std::string::npos);
    EXPECT_NE(plain.find(slot + "</coproc_cuda>\n"), std::string::npos);
    EXPECT_EQ(plain.find("req_secs"), std::string::npos);
    EXPECT_EQ(with_requests.find("pci_info"), std::string::npos);
    // The request fields hold the same place as in the Intel record, right after have_opencl.
    EXPECT_NE(with_requests.find("   <have_opencl>1</have_opencl>\n   <req_secs>"),
              std::string::npos);
}

TEST(CoprocsWrite, WrittenSetReadsBack) {
    COPROCS set;
    COPROC_CUDA& n = set.nvidia;
    n.count = 1;
    snprintf(n.name, sizeof n.name, "GTX");
    n.cudaVersion = 11020;
    n.drvVersion = 46089;
    n.totalGlobalMem = 4294967296.0;
    // The middle dimension stays 0 so that a reader which skipped zeros would put 64 in the wrong
    // place.
    n.maxThreadsDim[0] = 1024;
    n.maxThreadsDim[2] = 64;
    n.clockRate = 1500000;
    n.major = 7;
    n.minor = 5;
    n.multiProcessorCount = 40;
    // Differs on purpose from what the clock would give, 40 * 128 * 1.5e9 * 2 = 1.536e13. If
    // parsing replaced the stored figure, the second text would not match the first.
    n.peak_flops = 1e13;
    n.available_ram = 4e9;
    n.have_cuda = n.have_opencl = true;
    snprintf(n.opencl_prop.opencl_device_version, sizeof n.opencl_prop.opencl_device_version,
             "OpenCL 3.0 CUDA");
    n.pci_infos[0].bus_id = 3;
    set.ati.count = 1;
    snprintf(set.ati.CALVersion, sizeof set.ati.CALVersion, "2.1.3");
    set.ati.localRAM = 256;
    set.ati.available_ram = 256.0 * 1048576;
    set.ati.peak_flops = 1e12;
    set.ati.doublePrecision = 1;
    set.ati.atirt_detected = true;
    std::string first = printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        set.write(out, false);
    });
    COPROCS back;
    ASSERT_EQ(parse_element(first, back), 0);
    // The CPU entry is not in the text; parsing supplies it, and NVIDIA and ATI follow.
    EXPECT_EQ(back.n_rsc, 3);
    EXPECT_STREQ(back.nvidia.name, "GTX");
    EXPECT_EQ(back.nvidia.drvVersion, 46089);
    EXPECT_EQ(back.nvidia.maxThreadsDim[2], 64);
    EXPECT_EQ(back.nvidia.pci_infos[0].bus_id, 3);
    EXPECT_TRUE(back.nvidia.have_cuda);
    // Version numbers are not stored as such but worked out again from the version strings:
    // "OpenCL 3.0 CUDA" gives 300, and the CAL version 2.1.3 below gives 20010003.
    EXPECT_EQ(back.nvidia.opencl_prop.device_version_number, 300);
    EXPECT_EQ(back.ati.version_num, 2 * 10000000 + 1 * 10000 + 3);
    EXPECT_TRUE(back.ati.atirt_detected);
    // A flag that is off is written as nothing, so its absence has to read back as false.
    EXPECT_FALSE(back.ati.amdrt_detected);
    // Written again it is the same text: everything the writer prints is read.
    std::string again = printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        back.write(out, false);
    });
    EXPECT_EQ(again, first);
}

// ---- names and descriptions

TEST(CoprocNames, TypeNameTables) {
    // The index is the type number. 4 is the first number past the known types, and like -1 it
    // must give "unknown" without reading outside the table.
    const char* shorts[] = {"CPU", "NVIDIA", "ATI", "intel_gpu", "unknown"};
    const char* displays[] = {"CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", "unknown"};
    for (int t = 0; t < 5; t++) {
        EXPECT_STREQ(coproc_type_short_name(t), shorts[t]);
        EXPECT_STREQ(coproc_type_display_name(t), displays[t]);
    }
    EXPECT_STREQ(coproc_type_short_name(-1), "unknown");
    // "CUDA" and "NVIDIA" are two names for type 1, so the mapping from names to numbers is not
    // one to one.
    EXPECT_EQ(coproc_type_num("CUDA"), 1);
    EXPECT_EQ(coproc_type_num("NVIDIA"), 1);
    EXPECT_EQ(coproc_type_num("ATI"), 2);
    EXPECT_EQ(coproc_type_num("intel_gpu"), 3);
    EXPECT_EQ(coproc_type_num("CPU"), 0);
    // An unlisted name gives 0, the same number as "CPU", so the result alone does not tell the
    // two apart.
    EXPECT_EQ(coproc_type_num("amd"), 0);
}

TEST(CoprocDescriptions, OpenClGpuByUsage) {
    OPENCL_DEVICE d;
    snprintf(d.name, sizeof d.name, "Tahiti");
    snprintf(d.opencl_driver_version, sizeof d.opencl_driver_version, "1800.11");
    // The trailing space must be trimmed, or the line would read "1.2 ," before the next field.
    snprintf(d.opencl_device_version, sizeof d.opencl_device_version, "OpenCL 1.2 ");
    // 3 * 2^30 bytes is shown as 3072MB and 2 * 2^30 as 2048MB, while the speed is divided by 1e9,
    // so 4.1e12 gives 4100 GFLOPS.
    d.global_mem_size = 3ull << 30;
    d.opencl_available_ram = 2.0 * (1 << 30);
    d.peak_flops = 4.1e12;
    d.device_num = 1;
    const std::string inner =
        "Tahiti (driver version 1800.11, device version OpenCL 1.2, 3072MB, 2048MB available, "
        "4100 GFLOPS peak)";
    // In is_used, 2 means in use and adds no remark, 0 means excluded by configuration, and 1
    // means present but not chosen.
    const std::pair<int, std::string> cases[] = {
        {2, "OpenCL: AMD/ATI GPU 1: " + inner},
        {0, "OpenCL: AMD/ATI GPU 1 (ignored by config): " + inner},
        {1, "OpenCL: AMD/ATI GPU 1 (not used): " + inner},
    };
    for (const auto& c : cases) {
        d.is_used = c.first;
        char buf[512];
        d.description(buf, sizeof buf, "AMD/ATI GPU");
        EXPECT_EQ(std::string(buf), c.second);
    }
}

TEST(CoprocDescriptions, VendorLinesAndSummary) {
    OPENCL_CPU_PROP cpu;
    snprintf(cpu.platform_vendor, sizeof cpu.platform_vendor, "Intel(R) Corporation");
    snprintf(cpu.opencl_prop.name, sizeof cpu.opencl_prop.name, "Core i7");
    snprintf(cpu.opencl_prop.opencl_driver_version, sizeof cpu.opencl_prop.opencl_driver_version,
             "7.0");
    // Trimming removes only the space at the end; the closing parenthesis of the build text stays.
    snprintf(cpu.opencl_prop.opencl_device_version, sizeof cpu.opencl_prop.opencl_device_version,
             "OpenCL 2.1 (Build 8) ");
    char buf[512];
    cpu.description(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "OpenCL CPU: Core i7 (OpenCL driver vendor: Intel(R) Corporation, driver version "
                 "7.0, device version OpenCL 2.1 (Build 8))");

    COPROCS set;
    COPROC_CUDA& n = set.nvidia;
    snprintf(n.name, sizeof n.name, "GTX 970");
    n.count = 2;
    n.major = 5;
    n.minor = 2;
    n.totalGlobalMem = 4096.0 * 1048576;
    n.available_ram = 4000.0 * 1048576;
    n.peak_flops = 3.9e12;
    n.description(buf, sizeof buf);
    // Driver and CUDA versions are still 0 at this point, which is shown as "unknown" and not as
    // 0.
    EXPECT_STREQ(buf,
                 "GTX 970 (driver version unknown, CUDA version unknown, compute capability 5.2, "
                 "4096MB, 4000MB available, 3900 GFLOPS peak)");
    n.drvVersion = 46089;
    n.cudaVersion = 11020;
    n.opencl_prop.device_version_number = 300;
    n.description(buf, sizeof buf);
    // The driver number is split by hundreds, 46089 to 460.89. The CUDA number is split by
    // thousands and then tens: 11020 is 11 with 20 left over, giving 11.2.
    EXPECT_NE(std::string(buf).find("(driver version 460.89, CUDA version 11.2,"),
              std::string::npos);

    COPROC_ATI& a = set.ati;
    snprintf(a.name, sizeof a.name, "Cypress");
    snprintf(a.CALVersion, sizeof a.CALVersion, "1.4.1720");
    a.count = 1;
    a.localRAM = 1024;
    a.available_ram = 1024.0 * 1048576;
    a.peak_flops = 2.72e12;
    a.description(buf, sizeof buf);
    EXPECT_STREQ(buf, "Cypress (CAL version 1.4.1720, 1024MB, 1024MB available, 2720 GFLOPS peak)");

    set.intel_gpu.count = 1;
    snprintf(set.intel_gpu.name, sizeof set.intel_gpu.name, "HD 630");
    snprintf(set.intel_gpu.version, sizeof set.intel_gpu.version, "21.20");
    // The Intel memory in the summary comes from the OpenCL device: 1536 * 2^20 bytes is 1536MB.
    set.intel_gpu.opencl_prop.global_mem_size = 1536ull << 20;
    set.summary_string(buf, sizeof buf);
    // One bracket per vendor with a count, in fixed order: tag, name, count, memory, version,
    // OpenCL version number. The driver version appears here as the raw 46089, and the last field
    // is 0 where no OpenCL version was set.
    EXPECT_STREQ(buf,
                 "[CUDA|GTX 970|2|4096MB|46089|300][CAL|Cypress|1|1024MB|1.4.1720|0]"
                 "[INTEL|HD 630|1|1536MB|21.20|0]");
    // A size of 10 leaves room for nine characters and the terminating null, so the summary is cut
    // short but remains a valid string.
    set.summary_string(buf, 10);
    EXPECT_STREQ(buf, "[CUDA|GTX");
}

}  // namespace
