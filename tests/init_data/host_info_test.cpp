// The host section: parse rules (benchmarks by size, features in lower case,
// benchmarks-only mode, the four OpenCL processor slots), the writer's
// switches and exact text, and the stand-alone benchmarks block.
#include "init_data/host_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/error_codes.h"
#include "tests/init_data/record_io.h"

namespace {

// Parses host sections held in strings into HOST_INFO and compares what the writers print with
// exact text. parse_section() wraps the inner elements and starts the parser behind the opening
// tag, while host_text() collects the output of write() in a string. The round trips join the two:
// a record is written, read into a second one and, for the full section, written again. The
// benchmarks block is different, because it is read and written through a plain FILE handle. Each
// test fills its own records, so none depends on another.
int parse_section(const std::string& inner, HOST_INFO& h, bool benchmarks_only = false) {
    XML_DOC doc("<host_info>" + inner + "</host_info>\n");
    return h.parse(doc.after_start_tag(), benchmarks_only);
}

// net controls the domain_name and ip_addr lines, and coprocs controls the coprocessor block. The
// rest is written whatever the switches say.
std::string host_text(const HOST_INFO& h, bool net, bool coprocs) {
    return printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        h.write(out, net, coprocs);
    });
}

// Only the vendor is filled in, which is enough to tell the slots apart and to see whether an
// entry counts as empty.
std::string cpu_prop(const char* vendor) {
    return std::string("<opencl_cpu_prop><platform_vendor>") + vendor +
           "</platform_vendor></opencl_cpu_prop>";
}

TEST(HostInfoParse, ReadsTheDescription) {
    HOST_INFO h;
    // One element for each field, with values that show a conversion where there is one: an entity
    // in p_model, capitals in p_features and negative benchmarks.
    ASSERT_EQ(
        parse_section("<timezone>3600</timezone><domain_name>box</domain_name>"
                      "<ip_addr>10.0.0.2</ip_addr><host_cpid>abc</host_cpid>"
                      "<p_ncpus>8</p_ncpus><p_vendor>GenuineIntel</p_vendor>"
                      "<p_model>Core &amp; more</p_model><p_features>FPU SSE2 VMX</p_features>"
                      "<p_fpops>-4e9</p_fpops><p_iops>-5</p_iops><p_membw>-1</p_membw>"
                      "<p_calculated>-7</p_calculated>"
                      "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                      "<m_nbytes>1.6e10</m_nbytes><m_cache>8e6</m_cache><m_swap>2e9</m_swap>"
                      "<d_total>5e11</d_total><d_free>1e11</d_free><os_name>Linux</os_name>"
                      "<os_version>6.1</os_version><product_name>p</product_name>"
                      "<mac_address>m</mac_address>"
                      "<virtualbox_version>7.0.12</virtualbox_version>",
                      h),
        0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "box");
    EXPECT_STREQ(h.ip_addr, "10.0.0.2");
    EXPECT_STREQ(h.host_cpid, "abc");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model, "Core & more");
    // Features are turned to lower case, while p_vendor above keeps its capitals. Code that
    // searches this field has to look for lower-case names.
    EXPECT_STREQ(h.p_features, "fpu sse2 vmx");
    // Benchmarks are speeds: a negative one is taken by its size...
    EXPECT_EQ(h.p_fpops, 4e9);
    EXPECT_EQ(h.p_iops, 5);
    EXPECT_EQ(h.p_membw, 1);
    // ...but the time they were measured is not.
    EXPECT_EQ(h.p_calculated, -7);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.m_nbytes, 1.6e10);
    EXPECT_EQ(h.m_cache, 8e6);
    EXPECT_EQ(h.m_swap, 2e9);
    EXPECT_EQ(h.d_total, 5e11);
    EXPECT_EQ(h.d_free, 1e11);
    EXPECT_STREQ(h.os_name, "Linux");
    EXPECT_STREQ(h.os_version, "6.1");
    EXPECT_STREQ(h.virtualbox_version, "7.0.12");
    // Never read from the file.
    EXPECT_STREQ(h.product_name, "");
    EXPECT_STREQ(h.mac_address, "");
}

TEST(HostInfoParse, BenchmarksOnlyTakesCpidAndBenchmarks) {
    HOST_INFO h;
    ASSERT_EQ(parse_section("<timezone>60</timezone><host_cpid>id</host_cpid><p_fpops>2</p_fpops>"
                            "<p_ncpus>4</p_ncpus><os_name>x</os_name>"
                            "<coprocs><coproc_ati><count>1</count></coproc_ati></coprocs>",
                            h, true),
              0);
    // The fields outside the benchmarks keep their initial values although the section supplies
    // them.
    EXPECT_EQ(h.timezone, 0);
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_STREQ(h.host_cpid, "id");
    EXPECT_EQ(h.p_fpops, 2);
    // The count is 1 before any coprocessor is added; a full parse of one coprocessor gives 2, as
    // later tests show. So the coprocs block was passed over in this mode.
    EXPECT_EQ(h.coprocs.n_rsc, 1);
}

TEST(HostInfoParse, OpenClProcessorSlots) {
    HOST_INFO h;
    ASSERT_EQ(
        parse_section(cpu_prop("a") + cpu_prop("") + cpu_prop("b") + cpu_prop("c") + cpu_prop("d") +
                          // the fifth: skipped whole, its inner element unseen
                          "<opencl_cpu_prop><platform_vendor>e</platform_vendor>"
                          "<p_ncpus>99</p_ncpus></opencl_cpu_prop><p_ncpus>2</p_ncpus>",
                      h),
        0);
    // Six entries are offered. The one with an empty vendor takes no slot, so a, b, c and d fill
    // the four there are, and e finds no room.
    EXPECT_EQ(h.opencl_cpu_prop_count, 4);
    const char* vendors[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(h.opencl_cpu_props[i].platform_vendor, vendors[i]);
    // The 99 belongs to the entry that was skipped. Had its contents been read as host elements,
    // it would have been stored first; the 2 shows that parsing resumed behind the entry.
    EXPECT_EQ(h.p_ncpus, 2);
}

TEST(HostInfoParse, UnknownElementsAreReadThroughAndCoprocsParsed) {
    HOST_INFO h;
    ASSERT_EQ(parse_section("text<unknown><p_ncpus>3</p_ncpus></unknown>"
                            "<coprocs><coproc_cuda><count>1</count><name>g</name></coproc_cuda>"
                            "</coprocs>",
                            h),
              0);
    // Only the unknown tag itself is passed over, so an element inside it is still taken. The
    // preferences parser does the opposite and skips the contents too.
    EXPECT_EQ(h.p_ncpus, 3);
    // One more than the initial count of 1, for the single coproc_cuda entry.
    EXPECT_EQ(h.coprocs.n_rsc, 2);
    EXPECT_STREQ(h.coprocs.nvidia.name, "g");
}

TEST(HostInfoParse, TruncatedSectionFailsAndKeepsWhatWasRead) {
    HOST_INFO h;
    // The text breaks off inside the value of os_name, after p_ncpus was complete.
    XML_DOC doc("<host_info><p_ncpus>6</p_ncpus><os_name>Lin");
    EXPECT_EQ(h.parse(doc.after_start_tag(), false), ERR_XML_PARSE);
    // Fields read before the break stay in the record, so the return code must be checked before
    // the record is used.
    EXPECT_EQ(h.p_ncpus, 6);
}

TEST(HostInfo, ClearKeepsTheCoprocessors) {
    HOST_INFO h;
    parse_section("<p_ncpus>2</p_ncpus>" + cpu_prop("v") +
                      "<coprocs><coproc_ati><count>1</count></coproc_ati></coprocs>",
                  h);
    // clear() resets the host's own fields and the number of OpenCL processors but leaves coprocs
    // alone. A caller that wants an entirely empty record must reset the coprocessors separately.
    h.clear();
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);
    EXPECT_EQ(h.coprocs.ati.count, 1);
}

TEST(HostInfoWrite, ExactTextAndSwitches) {
    HOST_INFO h;
    h.timezone = -18000;
    snprintf(h.domain_name, sizeof h.domain_name, "d<1");  // network identity as stored
    snprintf(h.ip_addr, sizeof h.ip_addr, "1.2.3.4");
    snprintf(h.host_cpid, sizeof h.host_cpid, "cp");
    h.p_ncpus = 2;
    snprintf(h.p_vendor, sizeof h.p_vendor, "A&B");
    snprintf(h.p_model, sizeof h.p_model, "m<n");
    snprintf(h.p_features, sizeof h.p_features, "sse");
    h.p_fpops = 1.5;
    h.p_vm_extensions_disabled = true;
    snprintf(h.os_name, sizeof h.os_name, "Linux");
    snprintf(h.mac_address, sizeof h.mac_address, "aa:bb");
    h.coprocs.intel_gpu.count = 1;
    h.opencl_cpu_prop_count = 1;
    snprintf(h.opencl_cpu_props[0].platform_vendor, 256, "pv");
    // The expected text is kept in pieces so that the same pieces give both the full form and the
    // one with the switches off.
    const std::string head = "<host_info>\n    <timezone>-18000</timezone>\n";
    const std::string net =
        "    <domain_name>d<1</domain_name>\n"
        "    <ip_addr>1.2.3.4</ip_addr>\n";
    // The vendor and model are escaped, unlike the domain name above. An empty os_version still
    // gets a line, while product_name and virtualbox_version have none as long as they are empty.
    const std::string body =
        "    <host_cpid>cp</host_cpid>\n"
        "    <p_ncpus>2</p_ncpus>\n"
        "    <p_vendor>A&amp;B</p_vendor>\n"
        "    <p_model>m&lt;n</p_model>\n"
        "    <p_features>sse</p_features>\n"
        "    <p_fpops>1.500000</p_fpops>\n"
        "    <p_iops>0.000000</p_iops>\n"
        "    <p_membw>0.000000</p_membw>\n"
        "    <p_calculated>0.000000</p_calculated>\n"
        "    <p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
        "    <m_nbytes>0.000000</m_nbytes>\n"
        "    <m_cache>0.000000</m_cache>\n"
        "    <m_swap>0.000000</m_swap>\n"
        "    <d_total>0.000000</d_total>\n"
        "    <d_free>0.000000</d_free>\n"
        "    <os_name>Linux</os_name>\n"
        "    <os_version></os_version>\n"
        "    <mac_address>aa:bb</mac_address>\n";
    // Taken from the entry's own writer, so this test checks where the block is placed and not how
    // it looks inside. The same goes for the coprocessors below.
    const std::string prop = printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        h.opencl_cpu_props[0].write(out);
    });
    const std::string coprocs = printed([&](FILE* f) {
        TEXT_STREAM out;
        out.init_file(f);
        h.coprocs.write(out, false);
    });
    // Makes sure there is a coprocessor block at all; with an empty string, the comparison of the
    // two switches would prove nothing about it.
    ASSERT_NE(coprocs.find("<coproc_intel_gpu>"), std::string::npos);
    // The coprocessors come before the OpenCL processors, and both follow the plain fields.
    EXPECT_EQ(host_text(h, true, true), head + net + body + coprocs + prop + "</host_info>\n");
    // The OpenCL processors remain when coprocs is false, because that switch covers only the
    // coprocessor block.
    EXPECT_EQ(host_text(h, false, false), head + body + prop + "</host_info>\n");

    // Once filled, the two optional fields appear in fixed places: product_name, escaped, directly
    // after os_version, and virtualbox_version directly after mac_address.
    snprintf(h.product_name, sizeof h.product_name, "P&");
    snprintf(h.virtualbox_version, sizeof h.virtualbox_version, "7.0");
    EXPECT_NE(host_text(h, false, false)
                  .find("    <mac_address>aa:bb</mac_address>\n"
                        "    <virtualbox_version>7.0</virtualbox_version>\n"),
              std::string::npos);
    EXPECT_NE(host_text(h, false, false)
                  .find("    <os_version></os_version>\n    <product_name>P&amp;</product_name>\n"),
              std::string::npos);
}

TEST(HostInfoWrite, WrittenSectionReadsBack) {
    // product_name and mac_address stay empty here. The parser ignores both, so their lines would
    // be missing from the second text.
    HOST_INFO h;
    h.timezone = 7200;
    snprintf(h.domain_name, sizeof h.domain_name, "host");
    snprintf(h.ip_addr, sizeof h.ip_addr, "192.168.1.9");
    snprintf(h.host_cpid, sizeof h.host_cpid, "0123abcd");
    h.p_ncpus = 16;
    snprintf(h.p_vendor, sizeof h.p_vendor, "Vendor <&> Co");
    snprintf(h.p_model, sizeof h.p_model, "Model 9");
    // Already in lower case, since capitals would come back changed and the texts would differ.
    snprintf(h.p_features, sizeof h.p_features, "fpu vme");
    h.p_fpops = 4.25e9;
    h.p_iops = 1.5e10;
    h.p_membw = 1e9;
    h.p_calculated = 1.7e9;
    h.m_nbytes = 3.2e10;
    h.m_cache = 1048576;
    h.m_swap = 8.5e9;
    h.d_total = 1e12;
    h.d_free = 2.5e11;
    snprintf(h.os_name, sizeof h.os_name, "Linux Debian");
    snprintf(h.os_version, sizeof h.os_version, "6.1.0");
    snprintf(h.virtualbox_version, sizeof h.virtualbox_version, "7.0.14");
    h.coprocs.ati.count = 1;
    h.coprocs.ati.peak_flops = 1e12;
    h.coprocs.ati.available_ram = 1;
    h.opencl_cpu_prop_count = 2;
    // Both entries need a vendor, because the parser doesn't count an entry without one.
    snprintf(h.opencl_cpu_props[0].platform_vendor, 256, "one");
    snprintf(h.opencl_cpu_props[1].platform_vendor, 256, "two");
    const std::string first = host_text(h, true, true);
    HOST_INFO back;
    XML_DOC doc(first);
    ASSERT_EQ(back.parse(doc.after_start_tag(), false), 0);
    EXPECT_STREQ(back.p_vendor, "Vendor <&> Co");
    EXPECT_EQ(back.opencl_cpu_prop_count, 2);
    EXPECT_EQ(back.coprocs.n_rsc, 2);
    // Equal text shows that the values survived both the writer's formatting and the parser's
    // conversions.
    EXPECT_EQ(host_text(back, true, true), first);
}

TEST(HostInfoBenchmarks, WriteThenRead) {
    HOST_INFO h;
    h.p_fpops = 3e9;
    h.p_iops = 6e9;
    h.p_membw = 1e9;
    h.p_calculated = 1.7e9;
    h.m_cache = 4096;
    // write_benchmarks() takes the FILE directly, with no TEXT_STREAM around it. It also includes
    // m_cache, which has to be restored together with the speeds.
    const std::string text = printed([&](FILE* f) { h.write_benchmarks(f); });
    EXPECT_EQ(text,
              "<cpu_benchmarks>\n"
              "    <p_fpops>3000000000.000000</p_fpops>\n"
              "    <p_iops>6000000000.000000</p_iops>\n"
              "    <p_membw>1000000000.000000</p_membw>\n"
              "    <p_calculated>1700000000.000000</p_calculated>\n"
              "    <m_cache>4096.000000</m_cache>\n"
              "</cpu_benchmarks>\n");
    HOST_INFO back;
    XML_DOC doc(text);
    // Reads from the file handle and not through the XML parser, so the text has to keep its
    // layout of one element on a line, below an opening line.
    EXPECT_EQ(back.parse_benchmarks(doc.f), 0);
    EXPECT_EQ(back.p_fpops, 3e9);
    EXPECT_EQ(back.p_iops, 6e9);
    EXPECT_EQ(back.p_membw, 1e9);
    EXPECT_EQ(back.p_calculated, 1.7e9);
    EXPECT_EQ(back.m_cache, 4096);
}

TEST(HostInfoBenchmarks, LineRules) {
    HOST_INFO h;
    // Set beforehand so that a rejected value can be told from one that was stored as zero.
    h.p_iops = 1;
    XML_DOC doc(
        "<p_fpops>5</p_fpops>\n"  // the first line is never read for values
        "<cpu_benchmarks>\n"
        "<p_iops>inf</p_iops>\n"                       // not finite: kept as it was
        "<p_fpops>x</p_fpops><m_cache>77</m_cache>\n"  // a bad number lets later tags try
        "<p_membw>1e999</p_membw>\n"                   // out of range
        "</cpu_benchmarks>\n"
        "<p_calculated>9</p_calculated>\n");
    // Unusable numbers don't make the call fail; the fields concerned just keep what they had.
    EXPECT_EQ(h.parse_benchmarks(doc.f), 0);
    // Neither attempt counts: the 5 stands on the first line, and the x is not a number.
    EXPECT_EQ(h.p_fpops, 0);
    EXPECT_EQ(h.p_iops, 1);
    EXPECT_EQ(h.m_cache, 77);
    // 1e999 is beyond the range of a double, so it is refused like the infinite value above.
    EXPECT_EQ(h.p_membw, 0);
    // Reading ends at the closing tag, so the 9 behind it is not seen.
    EXPECT_EQ(h.p_calculated, 0);

    HOST_INFO empty;
    XML_DOC nothing("");
    // An empty file also returns 0, so the return value doesn't tell whether any benchmark was
    // read.
    EXPECT_EQ(empty.parse_benchmarks(nothing.f), 0);
}

}  // namespace
