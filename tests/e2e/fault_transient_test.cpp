// keldrun end to end against a VirtualBox that fails for a while: every
// subcommand the job uses refuses its first calls with a locked session, and
// the service becomes unreachable for 20 s in the middle of a job. The job
// must still complete with status 0 and leave nothing registered.
#include <gtest/gtest.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

// A job that calls every subcommand the wrapper uses: network with a
// forwarded port, remote desktop, floppy, shared directory, a bandwidth
// limit, a suspension and snapshots.
void write_full_job(E2E_SLOT& e, int duration) {
    e.job(basic_job("<job_duration>" + std::to_string(duration) +
                    "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>"
                    "<enable_network/><pf_guest_port>80</pf_guest_port><enable_remotedesktop/>"
                    "<enable_floppyio/><enable_shared_directory/>"));
}

const std::vector<std::string> FULL_JOB_CLIENT = {"--field", "result_name=abc",
                                                  "--field", "checkpoint_period=1",
                                                  "--field", "max_bytes_sec_down=100000",
                                                  "--at",    "4:suspend",
                                                  "--at",    "6:resume"};

// Calls of one subcommand (or "subcommand:word") in the stand-in's call log.
int calls_of(const std::string& calls, const std::string& key) {
    size_t colon = key.find(':');
    std::string sub = key.substr(0, colon);
    std::string needle = "\"VBoxManage\",\"-q\",\"" + sub + "\"";
    if (sub == "--version") needle = "\"VBoxManage\",\"-q\",\"--version\"";
    return E2E_SLOT::count(calls, needle);
}

// Each group of subcommands runs as its own case, so that ctest can run the
// groups side by side: three refusals cost a call 1 + 2 + 4 s of back-off.
struct LOCKED_GROUP {
    const char* name;
    std::vector<std::string> keys;
    int duration;  // long enough for the calls of the group to come
};

// Names the group in test output instead of dumping its bytes.
void PrintTo(const LOCKED_GROUP& g, std::ostream* os) {
    *os << g.name;
}

class SessionLockedAtFirst : public ::testing::TestWithParam<LOCKED_GROUP> {};

TEST_P(SessionLockedAtFirst, JobStillCompletesWithZero) {
    E2E_SLOT e;
    std::string scenario;
    for (const std::string& key : GetParam().keys)
        scenario += "fail " + key + " 0x80BB0007 first 3\n";
    e.set_scenario(scenario);
    write_full_job(e, GetParam().duration);
    ASSERT_EQ(e.run(FULL_JOB_CLIENT, {}, 240), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << e.log();
    EXPECT_NE(e.summary().find("\"finish_called\":true"), std::string::npos);
    std::string calls = e.calls();
    for (const std::string& key : GetParam().keys) {
        // Three refusals, then the call that went through.
        EXPECT_GE(calls_of(calls, key), 4) << key << " was not retried past its refusals";
    }
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_EQ(disks_registered(e), 0);
    EXPECT_TRUE(vm_processes(e).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, SessionLockedAtFirst,
    ::testing::Values(
        LOCKED_GROUP{"Creation",
                     {"--version", "list", "createvm", "modifyvm", "storagectl", "storageattach"},
                     8},
        LOCKED_GROUP{"Start", {"sharedfolder", "bandwidthctl", "startvm", "showvminfo"}, 8},
        LOCKED_GROUP{"ControlAndCleanup",
                     {"controlvm", "snapshot", "showhdinfo", "closemedium", "unregistervm"},
                     24}),
    [](const ::testing::TestParamInfo<LOCKED_GROUP>& info) { return info.param.name; });

TEST(ServiceUnreachable, TwentySecondsMidJobThenBack) {
    E2E_SLOT e;
    e.set_scenario("guest cpu 0.1\n");
    write_full_job(e, 30);
    pid_t client = e.start(FULL_JOB_CLIENT, {}, 180);
    CLIENT_GUARD guard_client(client);
    ASSERT_TRUE(E2E_SLOT::wait_until([&] { return loop_running(e); }, 60)) << e.log();

    std::string outage = "guest cpu 0.1\n";
    for (const char* key : {"list", "showvminfo", "modifyvm", "storagectl", "storageattach",
                            "closemedium", "bandwidthctl", "sharedfolder", "controlvm", "snapshot",
                            "debugvm", "unregistervm", "showhdinfo"}) {
        outage += std::string("fail ") + key + " 0x80080005\n";
    }
    replace_scenario(e, outage);
    size_t calls_before = static_cast<size_t>(E2E_SLOT::count(e.calls(), "\"argv\""));
    // The outage itself is the fault under test: it lasts a fixed time.
    sleep(20);
    size_t calls_during =
        static_cast<size_t>(E2E_SLOT::count(e.calls(), "\"argv\"")) - calls_before;
    replace_scenario(e, "guest cpu 0.1\n");

    ASSERT_EQ(E2E_SLOT::wait_for(client, 180), 0) << e.log();
    EXPECT_GE(calls_during, 2u) << "the wrapper made no call during the outage";
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << e.log();
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
    EXPECT_EQ(disks_registered(e), 0);
    EXPECT_TRUE(vm_processes(e).empty());
}

}  // namespace
