// Start-up decisions that need no VM and no client.
#include "wrapper/startup_rules.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "vm/vm_setting_limits.h"

// Both the job file check and name_vm take the name from here, so they agree on the image.
std::string disk_image_name(bool standalone, int image_index) {
    if (standalone || image_index == 0) return "vm_image.vdi";
    char buf[64];
    snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", image_index, "vdi");
    return buf;
}

std::string floppy_image_name(bool standalone, int slot) {
    char buf[64];
    if (standalone) {
        snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
    } else {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", slot, "img");
    }
    return buf;
}

std::string cpu_count_text(double ncpus, double thread_count) {
    if (!(ncpus > 1 || thread_count > 1)) return "1";
    double count = ceil(thread_count != 0 ? thread_count : ncpus);
    // A host may give a job more CPUs than VirtualBox gives a VM; the job
    // then runs on as many as it can have rather than failing every time.
    // The project's own --nthreads is passed as asked: its check names it.
    if (thread_count == 0 && count > VBOX_CPUS_MAX) count = VBOX_CPUS_MAX;
    // A VM gets between 1 and what VirtualBox accepts; an absurd value is not
    // allowed to overflow the conversion.
    if (!(count >= 1)) count = 1;
    if (count > 1024) count = 1024;
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", static_cast<int>(count));
    return buf;
}

bool is_incompatible_vbox_version(const std::string& version) {
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        // A suffix after the number still matches, and an empty version matches nothing, so it is
        // accepted.
        if (version.find(bad) != std::string::npos) return true;
    }
    return false;
}

unsigned int checkpoint_seed(bool have_mtime, long mtime, long now) {
    if (!have_mtime) return static_cast<unsigned int>(now);
    // Unsigned factors make the product wrap, where a signed overflow would be undefined.
    return static_cast<uint32_t>(mtime) * static_cast<uint32_t>(now);
}

int checkpoint_offset_from_draw(int draw) {
    double r = draw / 2147483647.0;
    // A draw of 1073741824 gives r of about 0.5, then 50000, and 50000 % 600 is 200.
    return static_cast<int>(r * 100000) % 600;
}
