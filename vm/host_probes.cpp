// The host's virtualisation probes; see host_probes.h.
#include "vm/host_probes.h"

#include <stdio.h>

#include <fstream>
#include <sstream>

namespace {

// Reads small kernel files below a replaceable root and reduces each to a short answer. Every
// probe hands an absolute path to read_text, which puts the root in front, and then scans the text
// it gets. Nothing is cached, so a changed root or a newly loaded module shows at the next call.
std::string& probe_root() {
    static std::string root;
    return root;
}

bool read_text(const char* path, std::string& text) {
    std::ifstream in(probe_root() + path);
    if (!in) return false;
    std::stringstream ss;
    // Copies until end of file instead of asking for a size first, because files under /proc
    // report a size of 0.
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

bool has_word(const std::string& line, const std::string& word) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        if (w == word) return true;
    }
    return false;
}

}  // namespace

void set_host_probe_root(const std::string& root) {
    probe_root() = root;
}

std::string cpu_virtualization_flag() {
    std::string text;
    if (!read_text("/proc/cpuinfo", text)) return "?";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // x86 names the list "flags"; the first one decides, all CPUs agree.
        if (line.compare(0, 5, "flags") != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string flags = line.substr(colon + 1);
        // Checked before "hypervisor", since a virtual machine with nested virtualisation shows
        // both flags and can still use the processor's feature.
        if (has_word(flags, "vmx")) return "vmx";
        if (has_word(flags, "svm")) return "svm";
        return has_word(flags, "hypervisor") ? "hypervisor" : "";
    }
    return "";
}

std::string loaded_kvm_module() {
    std::string text;
    if (!read_text("/proc/modules", text)) return "";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The name ends at the first blank and is compared whole, so the common "kvm" module alone
        // does not count.
        std::string name = line.substr(0, line.find(' '));
        if (name == "kvm_intel" || name == "kvm_amd") return name;
    }
    return "";
}

bool kernel_release(int& major, int& minor) {
    std::string text;
    // Parsing stops after the second number: "6.12.3-generic" gives 6 and 12. Both must be read
    // for true.
    return read_text("/proc/sys/kernel/osrelease", text) &&
           sscanf(text.c_str(), "%d.%d", &major, &minor) == 2;
}

int kvm_enables_virt_at_load() {
    std::string text;
    if (!read_text("/sys/module/kvm/parameters/enable_virt_at_load", text) || text.empty()) {
        return -1;
    }
    return text[0] == 'Y' || text[0] == 'y' || text[0] == '1' ? 1 : 0;
}
