// keldrun killed while a finished job ends: after its clean-up deleted the
// disk image, before the finish marker. The restart must end the job as
// finished, without a VM and without an error.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(JobEnd, AKillAfterTheDiskIsDeletedStillFinishesTheJob) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>3</job_duration>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {}, 60);
    CLIENT_GUARD guard_client(client);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    pid_t w = wrapper_pid(client);
    ASSERT_GT(w, 0);
    // Clean-up deletes the image, then waits 5 s, and the finish 2 s more.
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return !e.exists("vm_image.vdi"); }, 60)) << e.log();
    ASSERT_FALSE(e.exists("kavro_finish_called")) << "the kill came too late";
    kill(w, SIGKILL);
    ASSERT_EQ(E2E_SLOT::wait_for(client, 30), 0);
    ASSERT_NE(e.summary().find("\"signal\":9"), std::string::npos) << e.summary();
    size_t first_run = e.log().size();
    int starts = E2E_SLOT::count(e.calls(), "\"startvm\"");
    ASSERT_EQ(starts, 1) << e.calls();

    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    std::string restart = e.log().substr(first_run);
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << restart;
    EXPECT_TRUE(e.exists("kavro_finish_called")) << restart;
    EXPECT_EQ(restart.find("ERROR"), std::string::npos) << restart;
    EXPECT_NE(restart.find("keldrun verdict: outcome=success cause=completed status=0"),
              std::string::npos)
        << restart;
    EXPECT_EQ(E2E_SLOT::count(e.calls(), "\"startvm\""), starts) << "the restart started a VM";
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    EXPECT_EQ(disks_registered(e), 0) << e.vboxmanage({"list", "hdds"});
}

}  // namespace
