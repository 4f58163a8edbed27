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

// The findings in the order a job meets them.
std::vector<HOST_FINDING> check_host();

// Prints the findings and a last line; 0 when a job could run, 1 otherwise.
int run_host_check(FILE* out);
