// keldrun killed outright (SIGKILL of its whole process group, as a
// client's time-out or a supervisor does): its VM must not run on. The
// watchdog powers it off within seconds and keeps it for the restart, or
// removes it once the client has given the job up and deleted the slot.
#include <gtest/gtest.h>

#include <map>

#include "lib/clock.h"
#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

// What each open descriptor of pid names, by number.
std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    while (dirent* ent = d ? readdir(d) : nullptr) {
        if (ent->d_name[0] == '.') continue;
        char target[4096];
        ssize_t n = readlink((dir + "/" + ent->d_name).c_str(), target, sizeof(target) - 1);
        out[atoi(ent->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    if (d) closedir(d);
    return out;
}

// The watchdog of a live keldrun: outside its process group and session,
// holding nothing of keldrun's (the slot's lock file, its log, the client's
// shared memory) but its socket and its own lock.
void expect_detached_watchdog(const E2E_SLOT& e, pid_t keldrun) {
    std::vector<pid_t> dogs = e.watchdogs();
    ASSERT_EQ(dogs.size(), 1u);
    pid_t dog = dogs[0];
    EXPECT_NE(getpgid(dog), getpgid(keldrun));
    EXPECT_NE(getsid(dog), getsid(keldrun));
    EXPECT_NE(parent_of(dog), keldrun);
    std::map<int, std::string> fds = open_descriptors(dog);
    ASSERT_EQ(fds.size(), 5u);
    for (int fd = 0; fd <= 2; fd++) EXPECT_EQ(fds[fd], "/dev/null") << fd;
    EXPECT_EQ(fds[3].rfind("socket:", 0), 0u) << fds[3];
    char* slot = realpath(e.slot.c_str(), nullptr);
    EXPECT_EQ(fds[4], std::string(slot ? slot : "") + "/vbox_watchdog.lock");
    free(slot);
    std::string maps = E2E_SLOT::read_path("/proc/" + std::to_string(dog) + "/maps");
    EXPECT_EQ(maps.find("SYSV"), std::string::npos) << "the client's shared memory is attached";
}

// Starts a job, kills keldrun's process group once the loop runs, and
// returns how many seconds the VM then ran on (-1: it never stopped).
double kill_keldrun_group(E2E_SLOT& e) {
    e.job(basic_job("<job_duration>8</job_duration>"));
    pid_t client = e.start({"--process-group", "--field", "result_name=abc"}, {}, 60);
    CLIENT_GUARD guard_client(client);
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();
    pid_t w = wrapper_pid(client);
    EXPECT_GT(w, 0);
    EXPECT_EQ(vm_processes(e).size(), 1u);
    if (w > 0) expect_detached_watchdog(e, w);
    if (w <= 0 || kill(-w, SIGKILL) != 0) return -1;
    double killed = monotonic_seconds();
    EXPECT_EQ(E2E_SLOT::wait_for(client, 30), 0);
    EXPECT_NE(e.summary().find("\"signal\":9"), std::string::npos) << e.summary();
    if (!E2E_SLOT::wait_until([&] { return vm_processes(e).empty(); }, 20)) return -1;
    return monotonic_seconds() - killed;
}

TEST(Watchdog, KilledKeldrunsVmIsStoppedKeptAndTheRestartCompletes) {
    E2E_SLOT e;
    double ran_on = kill_keldrun_group(e);
    ASSERT_GE(ran_on, 0) << "the VM runs on after keldrun's death\n" << e.log();
    EXPECT_LT(ran_on, 10);
    EXPECT_NE(vms_registered(e).find(VM_ABC), std::string::npos) << "kept for the restart";
    EXPECT_EQ(e.watchdogs().size(), 1u) << "the watchdog waits for the restart";
    EXPECT_EQ(E2E_SLOT::count(e.log(), "Watchdog: keldrun (PID "), 1) << e.log();

    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_TRUE(e.exists("kavro_finish_called")) << e.log();
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
    // The restart took the slot over from the first watchdog, and its own saw
    // an orderly end: neither acts nor stays.
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return e.watchdogs().empty(); }, 10));
    EXPECT_EQ(E2E_SLOT::count(e.log(), "Watchdog: keldrun (PID "), 1) << e.log();
}

TEST(Watchdog, SlotDeletedAfterTheKillRemovesTheVm) {
    E2E_SLOT e;
    ASSERT_GE(kill_keldrun_group(e), 0) << "the VM runs on after keldrun's death\n" << e.log();
    ASSERT_NE(vms_registered(e).find(VM_ABC), std::string::npos);
    ASSERT_EQ(system(("rm -rf '" + e.slot + "'").c_str()), 0);
    EXPECT_TRUE(E2E_SLOT::wait_until(
        [&] { return vms_registered(e).find(VM_ABC) == std::string::npos; }, 15))
        << vms_registered(e);
    EXPECT_EQ(disks_registered(e), 0) << e.vboxmanage({"list", "hdds"});
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return e.watchdogs().empty(); }, 10));
}

}  // namespace
