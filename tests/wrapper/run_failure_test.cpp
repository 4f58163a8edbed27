/*
 * Checks the rules that turn a failed start of the VM into a decision. classify_run_failure takes
 * the error code and the facts found in the log, and answers whether to retry, with a reason, or
 * to end, with a final status and flags for cleanup and log dumping. The rules have an order, so
 * several rows set more than one cause and show which one wins.
 */
#include "wrapper/run_failure.h"

#include <gtest/gtest.h>

// Which fields count depends on retry: reason is compared only for a retried failure, and
// final_status, cleanup and dump_logs only for one that ends the run. The other values in a row
// are fillers.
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
};

TEST(ClassifyRunFailure, EachRowInOrder) {
    const RUN_FAILURE_LOG none;
    RUN_FAILURE_LOG disabled, not_supported, required, in_use, no_memory, everything;
    disabled.vm_extensions_disabled = true;
    not_supported.vm_extensions_not_supported = true;
    // Two facts at once: the code -7 alone with "not supported" ends with -7, but when
    // virtualization is also required the run ends with -148.
    required.vm_extensions_not_supported = required.hw_virtualization_required = true;
    in_use.vm_extensions_in_use = true;
    no_memory.host_out_of_memory = true;
    // Several causes at once. Paired with -1000 or the service code it shows that those codes are
    // decided before the log is looked at; paired with -1 it shows that disabled extensions come
    // first among the log facts.
    everything = {true, true, true, true};
    // These codes have the top bit set, so as an int they are negative: 0x80BB0007 becomes
    // -2135228409. The cast gives the table the same signed form that the classifier takes.
    const int lock = static_cast<int>(0x80BB0007u);
    const int svc = static_cast<int>(0x800706BAu);
    const FailureCase cases[] = {
        {"registration timeout", -1000, everything, true, "    KAVRO will be notified",
         "VM environment needed to be cleaned up.", 0, true, false},
        {"already running", -149, none, true, "   NOTE: VM was already running.",
         "VM environment needed to be cleaned up.", 0, true, false},
        {"needs acceleration", -178, none, true, "", "Please upgrade KAVRO to the latest version.",
         0, true, false},
        {"service crash", svc, everything, false, "    VboxSvc crashed", "", -148, false, false},
        {"disabled in BIOS", -1, everything, false, "   NOTE: KAVRO has detected", "", -148, true,
         false},
        {"not supported", -7, not_supported, false, "   NOTE: VirtualBox has reported", "", -7,
         true, false},
        // 6.1 and later cannot switch VT-x off: the host lacks it, as with the BIOS
        {"not supported, and required", -7, required, false,
         "   NOTE: This version of VirtualBox (6.1 or later) needs", "", -148, true, false},
        {"held by other hypervisor", -7, in_use, true, "   NOTE: VirtualBox hypervisor reports",
         "Forign VM Hypervisor locked hardware acceleration features.", 0, true, false},
        {"host memory", -7, no_memory, true, "   NOTE: VirtualBox has failed to allocate",
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0, true, false},
        {"session lock", lock, none, true, "   NOTE: VM session lock error encountered.",
         "VM environment needed to be cleaned up.", 0, true, false},
        // A log row outranks the session-lock row.
        {"lock with memory in log", lock, no_memory, true, "   NOTE: VirtualBox has failed",
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0, true, false},
        {"anything else", -108, none, false, "", "", -108, true, true},
    };
    for (const FailureCase& c : cases) {
        RUN_FAILURE_DECISION d = classify_run_failure(c.code, c.log);
        EXPECT_EQ(d.retry, c.retry) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test. The full
        // text may be reworded further on without breaking the row.
        EXPECT_EQ(d.explanation.rfind(c.explanation_start, 0), 0u)
            << c.name << ": " << d.explanation;
        // An empty prefix matches any text, so the rows that expect no explanation need this
        // second check.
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
    // Must stop the test when it fails: with a shorter text the unsigned subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(std::string(HW_ACCELERATION_ARTICLE).rfind("https://", 0), 0u);
}
