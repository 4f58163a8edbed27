// The host's coprocessors (GPUs) as the client describes them inside
// "host_info": a common COPROC part, one record per vendor, and COPROCS, which
// holds the vendor records plus a short list of the common parts with the
// processor ("CPU") always first.
//
// keldrun reads none of these fields: they are parsed and written back with
// host_info only so that the record round-trips.
//
// Parsing fills in what the client left out: a peak-flops estimate, the
// available memory and derived version numbers. Parsers take a reader just
// after their start tag and consume through their end tag; they return 0, or
// ERR_XML_PARSE when the input ends first. Unknown tags are passed over
// without skipping their contents. Writers print texts as stored.
// Plain values, no shared state.
#pragma once

#include "init_data/opencl_device.h"

class XML_READER;
class TEXT_STREAM;

enum COPROC_TYPE_NUM {
    PROC_TYPE_CPU = 0,
    PROC_TYPE_NVIDIA_GPU = 1,
    PROC_TYPE_AMD_GPU = 2,
    PROC_TYPE_INTEL_GPU = 3,
};

// "CPU", "NVIDIA", "ATI", "intel_gpu"; "unknown" otherwise.
const char* coproc_type_short_name(int type);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU"; "unknown" otherwise.
const char* coproc_type_display_name(int type);
// "CUDA" and "NVIDIA" give 1, "ATI" 2, "intel_gpu" 3, anything else 0.
int coproc_type_num(const char* name);

class COPROC {
  public:
    char type[256];
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;  // bytes
    double req_secs;
    double req_instances;
    double estimated_delay;
    OPENCL_DEVICE opencl_prop;

    COPROC() { clear(); }
    void clear();
    void write_requests(TEXT_STREAM& out) const;
};

class PCI_INFO {
  public:
    int bus_id;
    int device_id;
    int domain_id;
};

constexpr int MAX_PCI_INFOS = 64;

class COPROC_CUDA : public COPROC {
  public:
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    PCI_INFO pci_infos[MAX_PCI_INFOS];
    int pci_info_count;  // slots filled by parsing

    COPROC_CUDA() { clear(); }
    void clear();
    int parse(XML_READER& xp);
    void write(TEXT_STREAM& out, bool include_requests) const;
    double estimate_peak_flops() const;
    void description(char* buf, int len) const;
};

class COPROC_ATI : public COPROC {
  public:
    char name[256];
    char CALVersion[50];
    int version_num;  // from CALVersion "a.b.c": a * 10000000 + b * 10000 + c
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // megabytes
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    void clear();
    int parse(XML_READER& xp);
    void write(TEXT_STREAM& out, bool include_requests) const;
    double estimate_peak_flops() const;
    void description(char* buf, int len) const;
};

class COPROC_INTEL_GPU : public COPROC {
  public:
    char name[256];
    char version[50];

    COPROC_INTEL_GPU() { clear(); }
    void clear();
    int parse(XML_READER& xp);
    void write(TEXT_STREAM& out, bool include_requests) const;
    double estimate_peak_flops() const;
};

constexpr int MAX_RSC = 8;

class COPROCS {
  public:
    int n_rsc;  // used entries of coprocs
    COPROC coprocs[MAX_RSC];
    COPROC_CUDA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel_gpu;

    // Clears everything and adds the "CPU" entry.
    COPROCS() { clear(); }
    void clear();
    // Ignored when all entries are used or, from the third entry on, when an
    // entry after the processor already has this type.
    void add(const COPROC& c);
    // Reader just after "coprocs". A vendor record that fails to parse is
    // cleared and reading goes on.
    int parse(XML_READER& xp);
    void write(TEXT_STREAM& out, bool include_requests) const;
    // "[CUDA|...][CAL|...][INTEL|...]" for each vendor with a count.
    void summary_string(char* buf, int len) const;
};
