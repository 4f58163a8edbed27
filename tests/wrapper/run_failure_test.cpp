/*
 * Checks how classify_run_failure turns an exit code and the flags found in the log into a
 * decision: try again with a reason, or end with a final status. The table holds a row for each
 * expected outcome, and some rows match several conditions at once to pin down which one wins. A
 * second test fixes the exact end of one explanation text.
 */
#include "wrapper/run_failure.h"

#include <gtest/gtest.h>

// A row fills either reason or the three fields final_status, cleanup and dump_logs, depending on
// retry. The test reads only the half that applies, so the values in the other half are mere
// fillers.
struct FailureCase {
    const char* name;
    int code;
    RUN_FAILURE_LOG log;
    bool retry;
    const char* explanation_start;  // "" for none
    const char* reason;             // when retried
    int final_status;               // when ended
    bool cleanup;
    bool dump_logs;
    END_CAUSE cause;
};

TEST(ClassifyRunFailure, EachRowInOrder) {
    const RUN_FAILURE_LOG none;
    RUN_FAILURE_LOG disabled, not_supported, required, in_use, no_memory, everything, no_pid;
    disabled.vm_extensions_disabled = true;
    not_supported.vm_extensions_not_supported = true;
    // Two flags together change the outcome: with not_supported alone the run ends with its own
    // code, -7, but with the requirement added it ends with -148.
    required.vm_extensions_not_supported = required.hw_virtualization_required = true;
    in_use.vm_extensions_in_use = true;
    no_memory.host_out_of_memory = true;
    no_pid.no_process_id = true;
    // Sets the first four members in their order of declaration and leaves the rest at their
    // defaults, so reordering RUN_FAILURE_LOG changes what these rows cover. Paired with -1000 or
    // the service code, it shows that those codes outrank the log flags.
    everything = {true, true, true, true};
    // COM codes have the top bit set and do not fit an int as positive numbers. The cast gives the
    // negative value that an int code carries: 0x80BB0007 becomes -2135228409.
    const int lock = static_cast<int>(0x80BB0007u);
    const int svc = static_cast<int>(0x800706BAu);
    const FailureCase cases[] = {
        {"registration timeout", -1000, everything, true, "    KAVRO will be notified",
         "VM environment needed to be cleaned up.", 0, true, false, CAUSE_REGISTRATION_TIMED_OUT},
        {"already running", -149, none, true, "   NOTE: VM was already running.",
         "VM environment needed to be cleaned up.", 0, true, false, CAUSE_VM_ALREADY_RUNNING},
        {"needs acceleration", -178, none, true, "", "Please upgrade KAVRO to the latest version.",
         0, true, false, CAUSE_VM_NEEDS_HARDWARE_VIRTUALISATION},
        {"service crash", svc, everything, false, "    VboxSvc crashed", "", -148, false, false,
         CAUSE_VIRTUALBOX_SERVICE_CRASHED},
        {"disabled in BIOS", -1, everything, false, "   NOTE: KAVRO has detected", "", -148, true,
         false, CAUSE_HARDWARE_VIRTUALISATION_DISABLED},
        {"not supported", -7, not_supported, false, "   NOTE: VirtualBox has reported", "", -7,
         true, false, CAUSE_NO_HARDWARE_VIRTUALISATION},
        // 6.1 and later cannot switch VT-x off: the host lacks it, as with the BIOS
        {"not supported, and required", -7, required, false,
         "   NOTE: This version of VirtualBox (6.1 or later) needs", "", -148, true, false,
         CAUSE_NO_HARDWARE_VIRTUALISATION},
        {"held by other hypervisor", -7, in_use, true, "   NOTE: VirtualBox hypervisor reports",
         "Forign VM Hypervisor locked hardware acceleration features.", 0, true, false,
         CAUSE_HARDWARE_VIRTUALISATION_IN_USE},
        {"host memory", -7, no_memory, true, "   NOTE: VirtualBox has failed to allocate",
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0, true, false,
         CAUSE_HOST_OUT_OF_MEMORY},
        {"session lock", lock, none, true, "   NOTE: VM session lock error encountered.",
         "VM environment needed to be cleaned up.", 0, true, false, CAUSE_SESSION_LOCKED},
        // A log row outranks the session-lock row.
        {"lock with memory in log", lock, no_memory, true, "   NOTE: VirtualBox has failed",
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0, true, false,
         CAUSE_HOST_OUT_OF_MEMORY},
        {"no process id", -182, no_pid, false, "", "", -182, true, true, CAUSE_NO_PROCESS_ID},
        {"anything else", -108, none, false, "", "", -108, true, true, CAUSE_VBOXMANAGE_FAILED},
    };
    for (const FailureCase& c : cases) {
        RUN_FAILURE_DECISION d = classify_run_failure(c.code, c.log);
        EXPECT_EQ(d.retry, c.retry) << c.name;
        EXPECT_EQ(d.cause, c.cause) << c.name << ": " << end_cause_name(d.cause);
        // Only a VBoxManage command's own failure is named by its step.
        EXPECT_EQ(d.names_step,
                  c.cause == CAUSE_VBOXMANAGE_FAILED || c.cause == CAUSE_SESSION_LOCKED)
            << c.name;
        EXPECT_EQ(d.explanation.rfind(c.explanation_start, 0), 0u)
            << c.name << ": " << d.explanation;
        // The prefix check above passes for any text when the expected start is "", so rows
        // without an explanation need this check to prove that there is none.
        EXPECT_EQ(d.explanation.empty(), *c.explanation_start == '\0') << c.name;
        if (c.retry) {
            EXPECT_EQ(d.reason, c.reason) << c.name;
        } else {
            EXPECT_EQ(d.final_status, c.final_status) << c.name;
            EXPECT_EQ(d.cleanup, c.cleanup) << c.name;
            EXPECT_EQ(d.dump_logs, c.dump_logs) << c.name;
        }
    }
}

TEST(ClassifyRunFailure, BiosExplanationEndsWithArticleAndCode) {
    RUN_FAILURE_LOG log;
    log.vm_extensions_disabled = true;
    std::string text = classify_run_failure(-1, log).explanation;
    std::string tail = std::string("More information can be found here: ") +
                       HW_ACCELERATION_ARTICLE +
                       "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
    // Stops the test if the text is shorter than the tail. The unsigned subtraction below would
    // otherwise wrap to a huge position, and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(std::string(HW_ACCELERATION_ARTICLE).rfind("https://", 0), 0u);
}
