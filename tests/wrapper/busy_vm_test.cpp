// A start that meets a VM busy with an earlier run's call: the states the VM
// passes through are scripted one per state query, the start's results one
// per try, on the test clock.
#include "wrapper/busy_vm.h"

#include <gtest/gtest.h>

#include <deque>

#include "lib/clock.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"

namespace {

const int INVALID_VM_STATE = static_cast<int>(0x80BB0002u);
const int E_FAIL = static_cast<int>(0x80004005u);
const int LOCKED = static_cast<int>(0x80BB0007u);

// Answers each state query with the next scripted state; the last one stays.
class SCRIPTED_STATES {
  public:
    explicit SCRIPTED_STATES(std::deque<std::string> states) : states_(std::move(states)) {
        set_vbm_executor([this](const std::vector<std::string>& argv, std::string& out) {
            queries++;
            EXPECT_EQ(argv[2], "showvminfo");
            out = "name=\"kavro_test\"\nVMState=\"" + states_.front() + "\"\n";
            if (states_.size() > 1) states_.pop_front();
            return 0;
        });
    }
    ~SCRIPTED_STATES() { set_vbm_executor(nullptr); }
    int queries = 0;

  private:
    std::deque<std::string> states_;
};

TEST(BusyVm, StartIsTriedAgainOnceTheVmIsNoLongerBusy) {
    struct Case {
        const char* what;
        std::deque<std::string> states;  // one per state query
        std::deque<int> results;         // of the tries; the last one repeats
        int expected;
        int tries;
        double min_wait, max_wait;  // test-clock seconds the start took
    };
    const Case cases[] = {
        // An earlier run's power-off is still under way: its VM is waited
        // out, then the start goes through.
        {"powering off", {"stopping", "stopping", "stopping", "poweroff"}, {-149, 0}, 0, 2, 3, 3},
        // A snapshot the killed run had begun.
        {"snapshot", {"livesnapshotting", "running"}, {INVALID_VM_STATE, 0}, 0, 2, 1, 1},
        // Refused with no passing state to show: growing pauses.
        {"refused", {"running"}, {-149, -149, 0}, 0, 3, 6, 6},
        // A session held by the snapshot's call, and one locked for good
        // with nothing to wait for (the runner already retried that).
        {"locked by a snapshot", {"saving", "paused"}, {LOCKED, 0}, 0, 2, 1, 1},
        {"locked", {"poweroff"}, {LOCKED}, LOCKED, 1, 0, 0},
        // Not a busy VM: the failure stands at once.
        {"other failure", {"running"}, {E_FAIL}, E_FAIL, 1, 0, 0},
        {"success", {"running"}, {0}, 0, 1, 0, 0},
        // Busy for longer than the bound: the last result stands.
        {"never ends", {"stopping"}, {-149}, -149, 2, BUSY_VM_BOUND, BUSY_VM_BOUND + 1},
        {"always refused", {"running"}, {-149}, -149, 0, BUSY_VM_BOUND, BUSY_VM_BOUND + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_CLOCK clock;
        TEST_CLOCK_SCOPE scope(clock);
        SCRIPTED_STATES vbox(c.states);
        VIRTUAL_MACHINE vm;
        vm.vm_base_name = vm.vm_name = "kavro_test";
        std::deque<int> results = c.results;
        int tries = 0;
        auto start_once = [&] {
            tries++;
            int rc = results.front();
            if (results.size() > 1) results.pop_front();
            return rc;
        };
        testing::internal::CaptureStderr();
        int rc = start_past_busy_vm(vm, start_once);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.expected);
        if (c.tries) {
            EXPECT_EQ(tries, c.tries);
        }
        // However long it is busy, a start is tried a handful of times, not
        // once a second.
        EXPECT_LE(tries, 16);
        double waited = clock.now() - TEST_CLOCK::start;
        EXPECT_GE(waited, c.min_wait);
        EXPECT_LE(waited, c.max_wait);
        EXPECT_EQ(log.find("trying again") != std::string::npos, tries > 1) << log;
    }
}

TEST(BusyVm, PassingStatesAreTheTransientOnes) {
    for (const char* s :
         {"stopping", "livesnapshotting", "saving", "restoring", "starting", "deletingsnapshotlive",
          "deletingsnapshotlivepaused", "onlinesnapshotting", "restoringsnapshot"}) {
        EXPECT_TRUE(is_passing_vm_state(s)) << s;
    }
    for (const char* s : {"running", "paused", "poweroff", "saved", "aborted", "aborted-saved",
                          "gurumeditation", ""}) {
        EXPECT_FALSE(is_passing_vm_state(s)) << s;
    }
}

}  // namespace
