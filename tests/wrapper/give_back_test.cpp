// Giving a running job back: the NOTE and its rescheduling line, the power-off
// that keeps the VM registered, and the temporary exit with its reason.
#include "wrapper/give_back.h"

#include <gtest/gtest.h>

#include "lib/clock.h"
#include "tests/test_dir.h"
#include "tests/wrapper/simulated_vbox.h"
#include "vm/virtual_machine.h"

// Runs the same hand-back twice, with a note and reason and with neither. What happens to the VM
// and the kind of exit must not depend on the note; only the log text and has_reason may differ.
TEST(GiveJobBack, NotedOrNotThePoweredOffVmStaysRegisteredForTheRestart) {
    struct CASE {
        const char* note;
        const char* reason;
    };
    const CASE cases[] = {{"VirtualBox has failed to allocate enough memory to continue.",
                           "VM Hypervisor was unable to allocate enough memory."},
                          {nullptr, nullptr}};
    for (const CASE& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        TEST_CLOCK clock;
        TEST_CLOCK_SCOPE scope(clock);
        SIMULATED_VBOX fake;
        fake.clock = &clock;
        VIRTUAL_MACHINE vm;
        vm.vm_name = vm.vm_base_name = "kavro_test";
        vm.watcher.after_command("running");
        testing::internal::CaptureStderr();
        JOB_EXIT e = give_job_back(vm, c.note, c.reason);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.kind, JOB_EXIT::TEMPORARY_EXIT);
        EXPECT_EQ(e.has_reason, c.reason != nullptr);
        // Without a reason there is no text to compare; has_reason being false is the whole
        // expectation.
        if (c.reason) {
            EXPECT_EQ(e.reason, c.reason);
        }
        // One power-off and no unregistering: the VM has to stop, yet its registration must remain
        // for the restart to find.
        EXPECT_EQ(fake.count("poweroff"), 1);
        EXPECT_EQ(fake.count("unregistervm"), 0);
        // The text starts with the "):" that closes the log line's prefix, so the match does not
        // depend on what the prefix holds before it.
        const std::string second_line =
            "):   This might be a temporary problem and so this job will be rescheduled for "
            "another time.\n";
        if (c.note) {
            EXPECT_NE(log.find(std::string("): NOTE: ") + c.note + "\n"), std::string::npos) << log;
            EXPECT_NE(log.find(second_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("NOTE:"), std::string::npos) << log;
        }
    }
}
