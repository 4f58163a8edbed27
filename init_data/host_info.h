// HOST_INFO: the user's computer as the client describes it in the
// "host_info" section of init_data.xml: time zone, network identity,
// processor and benchmarks, memory, disk, operating system, VirtualBox
// version, coprocessors and the OpenCL views of the processor.
//
// keldrun reads: p_features (no "vmx" or "svm", or a "hypervisor", turns the
// VM's hardware acceleration off). Every other field, the coprocessors and
// the OpenCL views included, is parsed and written back only so that the
// record round-trips.
//
// parse() takes a reader just after the "host_info" start tag and consumes
// through "/host_info"; it returns 0, or ERR_XML_PARSE when the input ends
// first (fields already read stay). It reports nothing itself. Writers always
// return 0. A plain value with no shared state.
#pragma once

#include <cstdio>

#include "init_data/coprocs.h"
#include "init_data/opencl_device.h"

class XML_READER;
class TEXT_STREAM;

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

class HOST_INFO {
  public:
    int timezone;  // seconds east of UTC
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case after parsing
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // never parsed
    char mac_address[256];   // never parsed
    char virtualbox_version[256];
    COPROCS coprocs;
    OPENCL_CPU_PROP opencl_cpu_props[MAX_OPENCL_CPU_PLATFORMS];
    int opencl_cpu_prop_count;

    HOST_INFO();
    // Every number to 0 and every text empty; the coprocessors stay as they are.
    void clear();
    // With benchmarks_only, only host_cpid and the benchmark fields are taken.
    int parse(XML_READER& xp, bool benchmarks_only);
    int write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;
    // The stand-alone "cpu_benchmarks" block.
    int write_benchmarks(FILE* f) const;
    int parse_benchmarks(FILE* f);
};
