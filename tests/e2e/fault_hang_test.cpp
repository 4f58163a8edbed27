// VBoxManage calls that hang: one that returns after a minute must not stop
// the job; one that never returns must be ended by the runner's bound, with
// its whole process group, and fail with the timeout code.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "tests/e2e/fault_harness.h"
#include "vm/command_runner.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(VboxManageHang, AMinuteLongStateQueryDoesNotStopTheJob) {
    E2E_SLOT e;
    e.set_scenario("guest cpu 0.1\n");
    e.job(basic_job("<job_duration>10</job_duration>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {}, 180);
    CLIENT_GUARD guard_client(client);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    // The next state query sleeps a minute before it answers.
    replace_scenario(e, "guest cpu 0.1\nhang showvminfo 60 first 1\n");

    ASSERT_EQ(E2E_SLOT::wait_for(client, 180), 0) << e.log();
    std::string summary = e.summary();
    EXPECT_NE(summary.find("\"exit_status\":0"), std::string::npos) << summary << e.log();
    double seconds = atof(summary.c_str() + summary.find("\"seconds\":") + 10);
    EXPECT_GE(seconds, 60) << "the hang never happened: " << summary;
    EXPECT_EQ(E2E_SLOT::count(e.log(), "VM Premature Shutdown"), 0) << e.log();
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_TRUE(vm_processes(e).empty());
}

TEST(VboxManageHang, StateQueriesThatNeverReturnAreEndedAndTheJobGoesOn) {
    E2E_SLOT e;
    e.set_scenario("guest cpu 0.1\n");
    e.job(basic_job("<job_duration>10</job_duration>"));
    // The 30-minute bound, shortened for the test.
    setenv("KELDRUN_TEST_VBOXMANAGE_TIMEOUT", "2", 1);
    // Asked every second, so that the job makes state queries to hang.
    pid_t client = e.start({"--field", "result_name=abc"}, {"--query_every_second"}, 120);
    CLIENT_GUARD guard_client(client);
    unsetenv("KELDRUN_TEST_VBOXMANAGE_TIMEOUT");
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    // The next three state queries would hang for ten minutes each.
    replace_scenario(e, "guest cpu 0.1\nhang showvminfo 600 first 3\n");

    ASSERT_EQ(E2E_SLOT::wait_for(client, 120), 0) << e.log();
    std::string log = e.log();
    EXPECT_EQ(E2E_SLOT::count(log,
                              "ERROR: VBoxManage was still running after 2 seconds and has "
                              "been ended: VBoxManage -q showvminfo"),
              3)
        << log;
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << log;
    auto hung_left = [&] {
        for (pid_t p : processes_matching({"VBoxManage -q showvminfo"})) {
            std::string env = E2E_SLOT::read_path("/proc/" + std::to_string(p) + "/environ");
            if (env.find(e.home) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return !hung_left(); }, 5))
        << "a hung VBoxManage was left running";
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 10));
}

// Runs one command through the real runner with a short bound, capturing
// what it logs on standard error.
struct BOUNDED_RUN {
    int rc = 0;
    double seconds = 0;
    std::string log;
};

BOUNDED_RUN run_bounded(const E2E_SLOT& e, const std::string& program, double bound) {
    BOUNDED_RUN r;
    std::string log_path = e.root + "/runner.log";
    fflush(stderr);
    int saved = dup(2);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    setenv("VBOX_USER_HOME", e.home.c_str(), 1);
    setenv("KELDRUN_VBOX_SCENARIO", e.scenario.c_str(), 1);
    set_vbm_program(program);
    set_vbm_timeout(bound);
    VBM_COMMAND cmd;
    cmd.lit("list vms");
    std::string output;
    double start = now_seconds();
    r.rc = run_vbm_command(cmd, output, "list", VBM_CALL{true, false, false});
    r.seconds = now_seconds() - start;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    set_vbm_timeout(1800);
    set_vbm_program("VBoxManage");
    r.log = E2E_SLOT::read_path(log_path);
    return r;
}

TEST(VboxManageHang, ACallThatNeverReturnsIsEndedByTheBound) {
    E2E_SLOT e;
    e.set_scenario("hang list 600\n");
    BOUNDED_RUN r = run_bounded(e, KELDRUN_BINARY_DIR "/standins/vbox/bin/VBoxManage", 2);
    EXPECT_EQ(r.rc, ERR_TIMEOUT);
    EXPECT_LT(r.seconds, 30) << "the bound did not hold";
    EXPECT_GE(r.seconds, 1.9);
    auto none_left = [&] {
        for (pid_t p : processes_matching({"VBoxManage -q list vms"})) {
            std::string env = E2E_SLOT::read_path("/proc/" + std::to_string(p) + "/environ");
            if (env.find(e.home) != std::string::npos) return false;
        }
        return true;
    };
    EXPECT_TRUE(E2E_SLOT::wait_until(none_left, 5)) << "the hung VBoxManage is still running";
}

TEST(VboxManageHang, TimeoutKillsTheProcessGroupAndLogsAnError) {
    E2E_SLOT e;
    e.set_scenario("");
    // A manager that leaves a helper process behind, as VBoxManage does
    // when it waits on VirtualBox's service.
    std::string helper_pid = e.root + "/helper.pid";
    std::string program = e.root + "/hanging-manager";
    std::ofstream(program) << "#!/bin/sh\nsleep 600 &\necho $! > '" << helper_pid << "'\nwait\n";
    chmod(program.c_str(), 0755);
    BOUNDED_RUN r = run_bounded(e, program, 1);
    EXPECT_EQ(r.rc, ERR_TIMEOUT);
    EXPECT_NE(r.log.find("ERROR:"), std::string::npos) << r.log;
    pid_t helper = atoi(E2E_SLOT::read_path(helper_pid).c_str());
    ASSERT_GT(helper, 0);
    bool gone =
        E2E_SLOT::wait_until([&] { return kill(helper, 0) != 0 || parent_of(helper) == 0; }, 5);
    if (!gone) kill(helper, SIGKILL);
    EXPECT_TRUE(gone) << "the hung manager's child outlived the timeout";
}

}  // namespace
