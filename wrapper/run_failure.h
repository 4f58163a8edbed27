// What to do when the VM could not be registered, restored or started:
// end the job with a status, or ask the client to retry it a day later,
// and which explanation the volunteer reads in the log. Pure, any thread.
#pragma once

#include <string>

#include "api/end_cause.h"
#include "vm/vbm_result.h"

// What the VM's log showed after the failure, asked in this order.
struct RUN_FAILURE_LOG {
    bool vm_extensions_disabled = false;
    bool vm_extensions_not_supported = false;
    bool vm_extensions_in_use = false;
    bool host_out_of_memory = false;
    // This VirtualBox (6.1 and later) runs no VM without VT-x/AMD-V.
    bool hw_virtualization_required = false;
    // startvm started the VM, but its log never named the VM process.
    bool no_process_id = false;
};

struct RUN_FAILURE_DECISION {
    bool retry = false;       // temporary exit rather than finish
    std::string explanation;  // written after the prefix line; may be empty
    std::string reason;       // for the client when retried
    int final_status = 0;     // when ended
    bool cleanup = true;      // when ended: power off, deregister, delete media
    bool dump_logs = false;   // when ended: print the hypervisor logs
    END_CAUSE cause = CAUSE_UNKNOWN;
    // The cause is a VBoxManage command's failure: the verdict names its step.
    bool names_step = false;
};

// Reference the volunteer is sent to when acceleration is off in the BIOS.
extern const char* const HW_ACCELERATION_ARTICLE;

RUN_FAILURE_DECISION classify_run_failure(int code, const RUN_FAILURE_LOG& log);
