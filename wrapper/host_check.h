// "keldrun --check-host": what a job would meet on this computer before any
// VM exists, each finding on one line with what a volunteer can do about it.
// It runs the detection a job runs (the same functions, so their rules hold
// here too) and the processor and KVM probes of vm/host_probes.h. No VM is
// created, no file is written. Main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct HOST_FINDING {
    enum LEVEL { OK, NOTE, FAIL } level = OK;
    std::string text;
};

// Seconds one VBoxManage call of the check may take before it counts as hung.
constexpr double HOST_CHECK_VBM_TIMEOUT = 60;

// The findings in the order a job meets them. With out, each is printed
// there as soon as it is known, and so is a line for a VBoxManage call that
// is slow to answer or asked again ("wait  VBoxManage list hostinfo: no
// answer yet; waiting up to 60 s for it"); a call still running after
// vbm_timeout seconds is ended, and its finding says so.
std::vector<HOST_FINDING> check_host(FILE* out = nullptr,
                                     double vbm_timeout = HOST_CHECK_VBM_TIMEOUT);

// Prints the findings as they come and a last line; 0 when a job could run,
// 1 otherwise.
int run_host_check(FILE* out, double vbm_timeout = HOST_CHECK_VBM_TIMEOUT);
