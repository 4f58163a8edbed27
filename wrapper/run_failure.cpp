// Classification of a failed VM start.
#include "wrapper/run_failure.h"

// Turns the code of a failed start and the flags read from the VM's log into one decision,
// touching neither the VM nor the log. classify_run_failure asks classify_by_code first, then
// classify_by_log, then tests for a session lock and a missing process id, and falls back to a
// plain VBoxManage failure. The first match wins, so the order of the tests is part of the result.
// Each branch builds its answer with retry or end and then adjusts the few fields that differ from
// the defaults.
const char* const HW_ACCELERATION_ARTICLE = "https://en.wikipedia.org/wiki/X86_virtualization";

// Goes to the client as the reason for the retries that share it; the volunteer's log gets the
// longer explanation instead.
static const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";

// Leaves final_status at 0 and cleanup at true; the start-up code reads neither when a decision is
// a retry.
static RUN_FAILURE_DECISION retry(END_CAUSE cause, const std::string& explanation,
                                  const char* reason) {
    RUN_FAILURE_DECISION d;
    d.cause = cause;
    d.retry = true;
    d.explanation = explanation;
    d.reason = reason;
    return d;
}

// The retry field keeps its default of false, which is what marks the decision as an end. Clean-up
// stays on unless the caller clears it.
static RUN_FAILURE_DECISION end(END_CAUSE cause, const std::string& explanation, int status) {
    RUN_FAILURE_DECISION d;
    d.cause = cause;
    d.explanation = explanation;
    d.final_status = status;
    return d;
}

static std::string disabled_explanation() {
    // The std::string is needed for the + below: the article is a pointer, and two pointers cannot
    // be added.
    return std::string(
               "   NOTE: KAVRO has detected that your computer's processor supports hardware "
               "acceleration for\n"
               "    virtual machines but the hypervisor failed to successfully launch with this "
               "feature enabled.\n"
               "    This means that the hardware acceleration feature has been disabled in the "
               "computer's BIOS.\n"
               "    Please enable this feature in your computer's BIOS.\n"
               "    Intel calls it 'VT-x'\n"
               "    AMD calls it 'AMD-V'\n"
               "    More information can be found here: ") +
           HW_ACCELERATION_ARTICLE + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

// VirtualBox 6.1 and later have no mode without VT-x/AMD-V, so its absence is
// the host's problem, as when the BIOS has it off, not the project's.
static std::string required_explanation() {
    // Ends with the same error code text as disabled_explanation, and both cases finish with -148.
    return std::string(
               "   NOTE: This version of VirtualBox (6.1 or later) needs hardware acceleration "
               "for virtual machines,\n"
               "    and your computer's processor offers none that VirtualBox can use.\n"
               "    If your processor has the feature, please enable it in your computer's "
               "BIOS.\n"
               "    Intel calls it 'VT-x'\n"
               "    AMD calls it 'AMD-V'\n"
               "    Without it this computer cannot run jobs in VirtualBox virtual machines.\n"
               "    More information can be found here: ") +
           HW_ACCELERATION_ARTICLE + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
}

// A caller must test matched before using the result: the empty decision returned without a match
// would read as an end with status 0.
static RUN_FAILURE_DECISION classify_by_code(int code, bool& matched) {
    matched = true;
    if (code == RUN_REGISTRATION_TIMEOUT) {
        return retry(
            CAUSE_REGISTRATION_TIMED_OUT,
            "    KAVRO will be notified that it needs to clean up the environment.\n"
            "    This is a temporary problem and so this job will be rescheduled for another "
            "time.\n",
            CLEANUP_REASON);
    }
    if (code == RUN_ALREADY_RUNNING) {
        return retry(
            CAUSE_VM_ALREADY_RUNNING,
            "   NOTE: VM was already running.\n"
            "    KAVRO will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n",
            CLEANUP_REASON);
    }
    // With an empty explanation nothing extra is written to the log; only the reason reaches the
    // client.
    if (code == RUN_NEEDS_HW_ACCELERATION) {
        return retry(CAUSE_VM_NEEDS_HARDWARE_VIRTUALISATION, "",
                     "Please upgrade KAVRO to the latest version.");
    }
    if (code == RPC_S_SERVER_UNAVAILABLE) {
        RUN_FAILURE_DECISION d =
            end(CAUSE_VIRTUALBOX_SERVICE_CRASHED,
                "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
                "critical\n"
                "    operation and this job cannot be recovered.\n",
                -148);
        // Makes end_failed_start skip the VM's clean-up; no other branch clears this flag.
        d.cleanup = false;
        return d;
    }
    matched = false;
    return RUN_FAILURE_DECISION();
}

static RUN_FAILURE_DECISION classify_by_log(int code, const RUN_FAILURE_LOG& log, bool& matched) {
    matched = true;
    if (log.vm_extensions_disabled) {
        return end(CAUSE_HARDWARE_VIRTUALISATION_DISABLED, disabled_explanation(), -148);
    }
    // Must stay ahead of the broader test below, which would otherwise take this case too. The
    // second flag alone proves nothing, as it is set for every failure on 6.1 or later.
    if (log.vm_extensions_not_supported && log.hw_virtualization_required) {
        return end(CAUSE_NO_HARDWARE_VIRTUALISATION, required_explanation(), -148);
    }
    if (log.vm_extensions_not_supported) {
        // Finishes with the start's own code, not -148: the same log line under VirtualBox 6.0
        // gives code, under 6.1 it gives -148.
        return end(
            CAUSE_NO_HARDWARE_VIRTUALISATION,
            "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
            "configured to require\n"
            "    hardware acceleration for virtual machines, but your processor does not "
            "support the required feature.\n"
            "    Please report this issue to the project so that it can be addresssed.\n",
            code);
    }
    if (log.vm_extensions_in_use) {
        return retry(
            CAUSE_HARDWARE_VIRTUALISATION_IN_USE,
            "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
            "hardware acceleration\n"
            "    for virtual machines feature in exclusive mode.\n",
            "Forign VM Hypervisor locked hardware acceleration features.");
    }
    if (log.host_out_of_memory) {
        return retry(
            CAUSE_HOST_OUT_OF_MEMORY,
            "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
            "virtual machine.\n"
            "    This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n",
            "VM Hypervisor was unable to allocate enough memory to start VM.");
    }
    matched = false;
    return RUN_FAILURE_DECISION();
}

// A known code beats the log: a registration timeout stays one even when host_out_of_memory is
// set. The log in turn beats a session lock, so a lock error with that flag set is reported as
// lack of memory.
RUN_FAILURE_DECISION classify_run_failure(int code, const RUN_FAILURE_LOG& log) {
    bool matched = false;
    RUN_FAILURE_DECISION d = classify_by_code(code, matched);
    if (matched) return d;
    d = classify_by_log(code, log, matched);
    if (matched) return d;
    if (is_session_lock_error(code)) {
        d = retry(CAUSE_SESSION_LOCKED,
                  "   NOTE: VM session lock error encountered.\n"
                  "    KAVRO will be notified that it needs to clean up the environment.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for "
                  "another time.\n",
                  CLEANUP_REASON);
        // Lets the verdict name the last VBoxManage step that failed.
        d.names_step = true;
        return d;
    }
    // names_step stays false here, since startvm did start the VM and no command's failure
    // explains the end.
    if (log.no_process_id) {
        d = end(CAUSE_NO_PROCESS_ID, "", code);
        d.dump_logs = true;
        return d;
    }
    // Whatever matched nothing above ends with its own code, and with the hypervisor logs printed,
    // as no explanation is known.
    d = end(CAUSE_VBOXMANAGE_FAILED, "", code);
    d.dump_logs = true;
    d.names_step = true;
    return d;
}
