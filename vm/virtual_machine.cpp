// Construction of VIRTUAL_MACHINE, its floppy channel operations, CPU time and
// the slot directory.
#include "vm/virtual_machine.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "floppyio/floppy_io.h"
#include "lib/process_table.h"

VIRTUAL_MACHINE::VIRTUAL_MACHINE() = default;
VIRTUAL_MACHINE::~VIRTUAL_MACHINE() = default;

int VIRTUAL_MACHINE::write_floppy(const std::string& text) {
    if (!settings.enable_floppyio || !floppy) return 1;
    floppy->send(text);
    return 0;
}

int VIRTUAL_MACHINE::read_floppy(std::string& text) {
    if (!settings.enable_floppyio || !floppy) return 1;
    text = floppy->receive();
    return 0;
}

double VIRTUAL_MACHINE::measure_vm_cpu_time() {
    // An exited VM process drops out of /proc; never report less than before.
    double t = vm_pid > 0 ? tree_cpu_seconds(vm_pid) : 0;
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

std::string current_slot_directory() {
    // Slot paths have no useful bound: grow until the whole path fits.
    std::vector<char> buf(256);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) return "";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string slot_path(const std::string& name) {
    std::string slot = current_slot_directory();
    return slot.empty() ? name : slot + "/" + name;
}
