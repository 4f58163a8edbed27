// keldrun end to end when VirtualBox fails to start the job's VM: each row
// of the classification, with the status or the retry it leads to.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

struct FailureCase {
    const char* name;
    const char* scenario;
    const char* checkpoint;   // nullptr: a fresh job
    const char* summary_has;  // exit status or temporary exit in the summary
    const char* log_has;      // the explanation the volunteer reads
    bool left_registered;
};

void run_case(const FailureCase& c) {
    E2E_SLOT e;
    e.set_scenario(c.scenario);
    e.job(basic_job("<job_duration>60</job_duration>"));
    if (c.checkpoint) e.write("vbox_checkpoint.txt", c.checkpoint);
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 90), 0) << c.name;
    EXPECT_NE(e.summary().find(c.summary_has), std::string::npos) << c.name << ": " << e.summary();
    EXPECT_NE(e.log().find(c.log_has), std::string::npos) << c.name << ": " << e.log();
    bool registered =
        e.vboxmanage({"list", "vms"}).find("kavro_900150983cd24fb0") != std::string::npos;
    EXPECT_EQ(registered, c.left_registered) << c.name;
}

// Exit statuses are the low byte of the finish code: -148 ends as 108.
TEST(KeldrunFailure, HardwareAccelerationRows) {
    const FailureCase cases[] = {
        {"disabled in the BIOS", "startvm-error VERR_VMX_MSR_VMX_DISABLED\n", nullptr,
         "\"exit_status\":108", "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", false},
        // 6.1 and later cannot run without AMD-V/VT-x: the host's problem, as
        // when the BIOS has it off (-148, low byte 108).
        {"not supported", "startvm-error VERR_SVM_NO_SVM\n", nullptr, "\"exit_status\":108",
         "This version of VirtualBox (6.1 or later) needs hardware acceleration", false},
        {"held by another hypervisor", "startvm-error VERR_SVM_IN_USE\n", nullptr,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration", true},
        // 7.2.10 on Linux, KVM loaded without enabling AMD-V for others
        {"SVME bit not enabled by KVM", "startvm-error VERR_SVM_HOST_SVME_NOT_ENABLED\n", nullptr,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked the hardware acceleration", true},
        {"host memory", "startvm-error VERR_NO_MEMORY\n", nullptr,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "failed to allocate enough memory to start the configured virtual machine", true},
    };
    for (const FailureCase& c : cases) run_case(c);
}

TEST(KeldrunFailure, ServiceCrashWhileRestoringEndsTheJobAndKeepsTheVm) {
    run_case({"service crash", "rpc-unavailable snapshot:restorecurrent\n", "30.0 5.0 0 0\n",
              "\"exit_status\":108", "VboxSvc crashed while attempting to restore", true});
}

TEST(KeldrunFailure, SessionLockIsRetriedLater) {
    run_case({"session lock", "fail startvm 0x80BB0007\n", nullptr,
              "VM environment needed to be cleaned up.", "VM session lock error encountered.",
              true});
}

TEST(KeldrunFailure, AnyOtherCodeEndsTheJobWithIt) {
    // 0x80004005 ends the process with its low byte, 5.
    run_case({"other code", "fail createvm 0x80004005\n", nullptr, "\"exit_status\":5", "Error in",
              false});
}

}  // namespace
