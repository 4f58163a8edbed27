// JOB_DESCRIPTION: what "vbox_job.xml" says, and nothing else. The settings
// VirtualBox needs are its VM_SETTINGS part, which start-up hands to the VM;
// the rest (times, progress, files the guest writes in "shared") is the
// wrapper's own and the VM never sees it. The run's reader, the checker and
// "--check-job" fill one of these without building a VM. A plain value.
#pragma once

#include <string>
#include <vector>

#include "vm/vm_settings.h"

struct JOB_DESCRIPTION : VM_SETTINGS {
    double job_duration = 0;                   // seconds of elapsed time; 0: no limit
    double minimum_checkpoint_interval = 600;  // seconds between two snapshots
    std::string fraction_done_filename;        // in "shared": the guest's progress
    bool enable_vorn_dataformat = false;       // the floppy's init data in that format
    std::vector<std::string> copy_to_shared;   // slot files the guest gets in "shared"
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    std::string guest_failure_file;  // in "shared": the guest's report that its job failed

    // The part the VM is built from.
    const VM_SETTINGS& vm_settings() const { return *this; }
};
