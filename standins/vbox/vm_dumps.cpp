// The long dumps the VM process writes into VBox.log: the statistics as the
// VM is destroyed (VM.cpp vmR3Destroy: a banner, STAMR3DumpToReleaseLog of
// every sample, a closing banner) and the state dump after a guru meditation.
// A real dump's size depends on the VM's devices; the scenario sets it, so a
// reader of the log meets one far longer than the lines before it.
#include <cstdio>

#include "vm_process.h"

namespace vboxstub {

namespace {

// Sample names of the kind STAM registers; the numbers vary per line.
const char* const kSamples[] = {
    "/CPUM/CPU%u/Guest/MSR-Reads",  "/EM/CPU%u/ForcedActions",     "/IOM/IoPortIns/%u",
    "/PGM/CPU%u/RZ/Trap0e/Time",    "/TM/CPU/%02u/cNsExecuting",   "/Devices/e1000#0/Rx/%u",
    "/Devices/AHCI0/Port%u/Writes", "/VMM/EMTs/%u/HaltBlockOnTime"};
const char* const kUnits[] = {"times", "calls", "bytes", "ticks/call", "ns"};

}  // namespace

void write_statistics(VM_PROCESS& vm) {
    vm.log("************************* Statistics *************************");
    size_t written = 0;
    for (unsigned i = 0; written < vm.sc.statistics_bytes; ++i) {
        char name[64], line[160];
        snprintf(name, sizeof name, kSamples[i % (sizeof kSamples / sizeof *kSamples)], i);
        int n = snprintf(line, sizeof line, "%-40s %12llu %s", name,
                         static_cast<unsigned long long>(i) * 7919ULL % 1000003ULL,
                         kUnits[i % (sizeof kUnits / sizeof *kUnits)]);
        vm.log(line);
        written += static_cast<size_t>(n) + 17;  // with its stamp and line feed
    }
    vm.log("********************* End of statistics **********************");
}

// The guru meditation's banner, then its sections (the guest's registers,
// the hypervisor's stacks, the info handlers) up to the scenario's size.
void write_guru_dump(VM_PROCESS& vm) {
    vm.log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    vm.log("!!");
    vm.log("!!         VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)");
    vm.log("!!");
    vm.log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    size_t written = 0;
    for (unsigned i = 0; written < vm.sc.guru_dump_bytes; ++i) {
        char line[160];
        int n = i % 40 == 0 ? snprintf(line, sizeof line, "!! {cpumguest, verbose} section %u", i)
                            : snprintf(line, sizeof line, "rax=%016x rbx=%016x rcx=%016x rdx=%016x",
                                       i * 4099u, i * 8191u, i * 131u, i * 65537u);
        vm.log(line);
        written += static_cast<size_t>(n) + 17;
    }
}

}  // namespace vboxstub
