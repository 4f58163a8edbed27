// keldrun end to end lowering the priority of a VM process that runs its
// guest in several threads (one per virtual CPU, and others): every thread,
// as /proc/<pid>/task/*/stat shows it, not only the one whose id is the
// process id.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"
#include "tests/threaded_child.h"

namespace {

TEST(VmPriority, EveryThreadOfAMultiThreadedVmProcessIsLowered) {
    E2E_SLOT e;
    e.set_scenario("guest threads 4\n");
    e.job(basic_job("<job_duration>8</job_duration>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {"--nthreads", "2"}, 120);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(e).size() == 1; }, 60)) << e.log();
    pid_t vm = vm_processes(e)[0];
    std::map<int, int> nices;
    // The main thread, two EMTs and four others, all at nice 10.
    bool lowered = E2E_SLOT::wait_until(
        [&] {
            nices = THREADED_CHILD::task_nices(vm);
            if (nices.size() != 7) return false;
            for (const auto& t : nices)
                if (t.second != 10) return false;
            return true;
        },
        30);
    std::string seen;
    for (const auto& t : nices)
        seen += std::to_string(t.first) + ":" + std::to_string(t.second) + " ";
    EXPECT_TRUE(lowered) << seen << "\n" << e.log();
    EXPECT_EQ(0, E2E_SLOT::wait_for(client, 120)) << e.log();
    EXPECT_NE(e.log().find(" Lowering VM Process priority.\n"), std::string::npos) << e.log();
    EXPECT_TRUE(vm_processes(e).empty());
}

}  // namespace
