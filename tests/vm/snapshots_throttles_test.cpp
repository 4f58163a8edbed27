// Snapshots and throttles with the fake VBoxManage: exact command words,
// flags seen through retries and error lines, and how outputs become results.
#include "lib/error_codes.h"
#include "vm_fixture.h"

namespace {

using Snapshots = VmTest;
using Throttles = VmTest;

// Drives snapshot and throttle calls on the fixture's vm and compares the argument vectors they
// send with the expected ones. Answers are scripted by command prefix: a test sets the outputs,
// calls the vm, then looks at the result code, the recorded calls and the captured log. A command
// without a matching rule gets empty output and status 0, which the vm takes as success, so
// several tests script nothing. Many failures are scripted as text alone, with the expected result
// code read from the output rather than from the process status.
const std::string VM = "kavro_0123456789abcdef";

// The second entry is nested under the first, and its trailing asterisk marks it as the current
// snapshot. Deleting stale snapshots while keeping the current one must therefore pick only
// 11111111; deleting all starts with 22222222.
const char* const TWO_SNAPSHOTS =
    "   Name: kavro_600 (UUID: 11111111-aaaa-4bbb-8ccc-000000000001)\n"
    "      Name: kavro_1200 (UUID: 22222222-aaaa-4bbb-8ccc-000000000002) *\n";

// The take pauses and resumes the VM itself; what else a checkpoint asks
// depends on what keldrun knows of the snapshot it supersedes.
TEST_F(Snapshots, TakeDeletesThePreviousByUuidAndListsOnlyWhenItIsUnknown) {
    const std::string TAKEN = "33333333-aaaa-4bbb-8ccc-000000000003";
    struct CASE {
        const char* what;
        bool known;
        std::string previous;
        std::vector<std::string> after_take;
    };
    // An unknown predecessor costs a list and a delete, a known UUID costs only the delete, and
    // known with an empty UUID means there is nothing to remove. The first case deletes 11111111
    // because the list marks 22222222 as current.
    const CASE cases[] = {
        {"a VM kept from an earlier run",
         false,
         "",
         {"snapshot " + VM + " list",
          "snapshot " + VM + " delete 11111111-aaaa-4bbb-8ccc-000000000001"}},
        {"the VM this run created", true, "", {}},
        {"the snapshot of the last checkpoint",
         true,
         "22222222-aaaa-4bbb-8ccc-000000000002",
         {"snapshot " + VM + " delete 22222222-aaaa-4bbb-8ccc-000000000002"}},
    };
    for (const CASE& c : cases) {
        // Constructing this double replaces the runner installed by the fixture's vbox, and its
        // destructor clears the runner instead of handing it back. Nothing after such a loop may
        // count on vbox to answer. A new double per case also starts with an empty call record, so
        // the lines can be compared whole.
        SCRIPTED_VBOX fresh;
        // 7.0 on translate the sentence: only the UUID is read.
        fresh.on("snapshot " + VM + " take",
                 "0%...100%\nSchnappschuss erstellt. UUID: " + TAKEN + "\n");
        fresh.on("snapshot " + VM + " list", TWO_SNAPSHOTS);
        fresh.on("snapshot " + VM + " delete", "");
        vm.previous_snapshot_known = c.known;
        vm.previous_snapshot_uuid = c.previous;
        capture();
        // The snapshot name takes the elapsed seconds with the fraction cut off, not rounded:
        // 3600.9 gives kavro_3600.
        EXPECT_EQ(vm.take_snapshot(3600.9), 0) << c.what;
        std::string log = captured();
        std::vector<std::string> want = {"snapshot " + VM + " take kavro_3600"};
        want.insert(want.end(), c.after_take.begin(), c.after_take.end());
        EXPECT_EQ(fresh.lines(), want) << c.what;
        // Whatever was known before, a take that printed its UUID leaves that UUID as the one to
        // delete at the next checkpoint.
        EXPECT_TRUE(vm.previous_snapshot_known) << c.what;
        EXPECT_EQ(vm.previous_snapshot_uuid, TAKEN) << c.what;
        EXPECT_EQ(occurrences(log, " Deleting stale snapshot.\n"), c.after_take.empty() ? 0 : 1);
        EXPECT_NE(log.find(" Checkpoint completed.\n"), std::string::npos) << c.what;
    }
}

// A delete by UUID that fails (the snapshot went another way) falls back to
// the list; a take without a UUID in its output leaves the next one to list.
TEST_F(Snapshots, FailedDeleteByUuidAndATakeWithoutUuidFallBackToTheList) {
    vbox.on("snapshot " + VM + " take", "Snapshot taken.\n");
    // The prefix stops after the first eight digits, enough to separate this delete from the one
    // for 1111 scripted below. Only the stale UUID fails; the one found through the list succeeds.
    vbox.on("snapshot " + VM + " delete 99999999",
            "VBoxManage: error: Could not find a snapshot named '99999999' (0x80bb0001)\n");
    vbox.on("snapshot " + VM + " list", TWO_SNAPSHOTS);
    vbox.on("snapshot " + VM + " delete 1111", "");
    vm.previous_snapshot_known = true;
    vm.previous_snapshot_uuid = "99999999-aaaa-4bbb-8ccc-000000000009";
    capture();
    // The sequence is take, failed delete of 99999999, list, delete of 11111111. The failed delete
    // does not spoil the result, because the clean-up through the list succeeds.
    EXPECT_EQ(vm.take_snapshot(60), 0);
    captured();
    EXPECT_EQ(vbox.count("snapshot " + VM + " delete 99999999"), 1);  // never retried
    EXPECT_EQ(vbox.count("snapshot " + VM + " list"), 1);
    // The take printed no UUID, so the old value must not be kept as if it were current. The
    // second take at 90 seconds has to ask for the list again, which brings the count from 1 to 2.
    EXPECT_FALSE(vm.previous_snapshot_known);
    EXPECT_EQ(vm.take_snapshot(90), 0);
    EXPECT_EQ(vbox.count("snapshot " + VM + " list"), 2);
}

// The controlvm rule would answer a pause or resume happily, so the count of 0 shows that none was
// sent. With the take failing, the older snapshots must also stay, since they are the only state
// left to restore.
TEST_F(Snapshots, FailedTakeIsNoCheckpointAndNeitherPausesNorResumes) {
    vbox.on("controlvm", "");
    vbox.on("snapshot", "VBoxManage: error: Failed to take snapshot (0x80004005)\n");
    capture();
    EXPECT_EQ(vm.take_snapshot(10), static_cast<int>(0x80004005u));
    captured();
    EXPECT_EQ(vbox.count("controlvm"), 0);
    // Six calls are the first attempt plus five retries.
    EXPECT_EQ(vbox.count("snapshot " + VM + " take kavro_10"), 6);  // retried as every failure
    EXPECT_EQ(vbox.count("snapshot " + VM + " delete"), 0);
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos);
}

// The take itself works, but the delete that follows fails with 0x80bb0003. That code becomes the
// result, and the completion line is held back although a new snapshot exists.
TEST_F(Snapshots, FailedCleanUpIsReturnedAfterASuccessfulTake) {
    vbox.on("controlvm", "");
    vbox.on("snapshot " + VM + " take", "Snapshot taken.\n");
    vbox.on("snapshot " + VM + " list", TWO_SNAPSHOTS);
    vbox.on("snapshot " + VM + " delete", "error (0x80bb0003)\n");
    capture();
    EXPECT_EQ(vm.take_snapshot(5), static_cast<int>(0x80BB0003u));
    captured();
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos);
}

// With true the current snapshot is deleted too, starting from the end of the list. The failure on
// 22222222 ends the walk: 11111111 is not tried, the delete is not repeated, and the code is
// returned without an error line in the log.
TEST_F(Snapshots, DeleteAllNewestFirstWithoutErrorLines) {
    vbox.on("snapshot " + VM + " list", TWO_SNAPSHOTS);
    vbox.on("snapshot " + VM + " delete", "error (0x80bb0003)\n");
    capture();
    EXPECT_EQ(vm.delete_stale_snapshots(true), static_cast<int>(0x80BB0003u));
    captured();
    EXPECT_EQ(vbox.lines(),
              (std::vector<std::string>{
                  "snapshot " + VM + " list",
                  "snapshot " + VM + " delete 22222222-aaaa-4bbb-8ccc-000000000002"}));
    EXPECT_EQ(log.find("Error in"), std::string::npos);
}

// The list prints parents before children, so walking it backwards deletes u3, then u2, then u1,
// and no snapshot is removed while one below it remains. The indentation grows with each level and
// must not stop the parser from finding the deeper names.
TEST_F(Snapshots, DeleteAllWalksEveryLevelOfANestedTree) {
    vbox.on("snapshot " + VM + " list",
            "   Name: a (UUID: u1)\n      Name: b (UUID: u2)\n         Name: c (UUID: u3) *\n");
    vbox.on("snapshot " + VM + " delete", "Deleting snapshot\n");
    capture();
    EXPECT_EQ(vm.delete_stale_snapshots(true), 0);
    captured();
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{
                                "snapshot " + VM + " list", "snapshot " + VM + " delete u3",
                                "snapshot " + VM + " delete u2", "snapshot " + VM + " delete u1"}));
}

// VBoxManage prints this and exits 1 (VBoxManageSnapshot.cpp): an empty list
// for listing, a failure for a restore.
TEST_F(Snapshots, NoSnapshotsDeletesNothingAndRestoresNothing) {
    vbox.on("snapshot", "This machine does not have any snapshots\n");
    vbox.exits_with("snapshot", VBM_EXIT_FAILURE);
    // Both modes read the message as an empty list and return 0 despite the failing exit status.
    // The single call shows that no delete or retry follows. The record is cleared because both
    // passes share vbox.
    for (bool delete_active : {false, true}) {
        vbox.calls.clear();
        capture();
        EXPECT_EQ(vm.delete_stale_snapshots(delete_active), 0);
        EXPECT_EQ(captured().find("Error in"), std::string::npos);
        EXPECT_EQ(vbox.calls.size(), 1u);
    }
    capture();
    // The same text carries no result code, so the failing exit status is what makes the restore
    // end with VBM_E_FAILED.
    EXPECT_EQ(vm.restore_snapshot(), VBM_E_FAILED);
    EXPECT_EQ(captured().find("Restore completed."), std::string::npos);
}

// A take that fails without a code (a refused option, a signal) is no
// checkpoint.
TEST_F(Snapshots, TakeFailingWithoutACodeIsNoCheckpoint) {
    // A separate double per status keeps the exit rules from piling up. The output holds no
    // hexadecimal code, so the non-zero result can only come from the process status, and the
    // missing list call shows that clean-up is not reached.
    for (int status : {VBM_EXIT_FAILURE, VBM_KILLED}) {
        SCRIPTED_VBOX fresh;
        fresh.on("snapshot " + VM + " take", "VBoxManage: error: Unknown option: --live\n");
        fresh.exits_with("snapshot " + VM + " take", status);
        capture();
        EXPECT_NE(vm.take_snapshot(600), 0);
        EXPECT_EQ(captured().find("Checkpoint completed."), std::string::npos);
        EXPECT_EQ(fresh.count("snapshot " + VM + " list"), 0);
    }
}

TEST_F(Snapshots, FailedListIsReportedOnlyWhenKeepingTheCurrentOne) {
    struct CASE {
        bool delete_active;
        bool error_line;
    };
    // The returned code is the same in both modes; only the log line differs. Keeping the current
    // snapshot reports the failed list, while deleting everything stays quiet.
    for (CASE c : {CASE{false, true}, CASE{true, false}}) {
        SCRIPTED_VBOX fresh;
        fresh.on("snapshot", "VBoxManage: error: Could not find a registered machine (0x80bb0001)");
        capture();
        EXPECT_EQ(vm.delete_stale_snapshots(c.delete_active), static_cast<int>(0x80BB0001u));
        EXPECT_EQ(captured().find(" Error in enumerate snapshot(s) for VM:") != std::string::npos,
                  c.error_line);
        EXPECT_EQ(fresh.calls.size(), 1u);  // listing is never retried
    }
}

// The restore names no snapshot: restorecurrent leaves the choice to VirtualBox, so it needs no
// UUID and no list beforehand.
TEST_F(Snapshots, RestoreCurrent) {
    vbox.on("snapshot", "Restoring snapshot 'kavro_600' (1111)\n0%...100%\n");
    capture();
    EXPECT_EQ(vm.restore_snapshot(), 0);
    captured();
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{"snapshot " + VM + " restorecurrent"}));
    EXPECT_NE(log.find(" Restore from previously saved snapshot.\n"), std::string::npos);
    EXPECT_NE(log.find(" Restore completed.\n"), std::string::npos);
}

TEST_F(Snapshots, RestoreWhenTheServiceCrashed) {
    // There is no number in this output. The symbolic name alone has to be turned into 0x800706BA,
    // the HRESULT for an unavailable RPC server.
    vbox.on("snapshot", "error: RPC_S_SERVER_UNAVAILABLE\n");
    capture();
    EXPECT_EQ(vm.restore_snapshot(), static_cast<int>(0x800706BAu));
    captured();
    EXPECT_EQ(log.find("Restore completed."), std::string::npos);
}

TEST_F(Throttles, NetworkLimitByVersionAndKilobytes) {
    struct CASE {
        const char* version;
        int kilobytes;
        std::vector<std::string> words;
        const char* log_line;
    };
    // Zero means no limit, but each command spells it differently: bandwidthctl gets 1024G, while
    // nicspeed1 gets 0. The log reads 1024GB for both. A real limit is passed as 512K to the first
    // and as a bare 64 to the second.
    const CASE cases[] = {
        {"4.3.36",
         0,
         {"bandwidthctl", VM, "set", VM + "_net", "--limit", "1024G"},
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.3.36",
         512,
         {"bandwidthctl", VM, "set", VM + "_net", "--limit", "512K"},
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0",
         0,
         {"modifyvm", VM, "--nicspeed1", "0"},
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.2.0",
         64,
         {"modifyvm", VM, "--nicspeed1", "64"},
         " Setting network throttle for VM. (64KB)\n"},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        vm.virtualbox_version = c.version;
        capture();
        EXPECT_EQ(vm.set_network_limit(c.kilobytes), 0);
        EXPECT_NE(captured().find(c.log_line), std::string::npos) << c.version << c.kilobytes;
        ASSERT_EQ(fresh.calls.size(), 1u);
        EXPECT_EQ(fresh.calls[0], c.words) << c.version << " " << c.kilobytes;
    }
}

// Checks the written trace against what is really executed. The trace quotes the VM name and the
// pattern as a shell would need and ends each command with a space, so the comparison is exact to
// the character. The order of the calls below fixes the order of the lines.
TEST_F(Throttles, CommandTextsMatchTheirWords) {
    vm.virtualbox_version = "4.3.36";
    vm.set_network_limit(512);
    vm.set_network_limit(0);
    vm.set_cpu_cap(60);
    vm.set_network_cable(false);
    vm.set_network_cable(true);
    double bytes;
    vm.read_bytes_received(bytes);
    vm.read_bytes_sent(bytes);
    std::string replay = read_text_file("vbox_replay.txt");
    EXPECT_EQ(replay, "VBoxManage -q bandwidthctl \"" + VM + "\" set \"" + VM +
                          "_net\" --limit 512K \n"
                          "VBoxManage -q bandwidthctl \"" +
                          VM + "\" set \"" + VM +
                          "_net\" --limit 1024G \n"
                          "VBoxManage -q controlvm \"" +
                          VM +
                          "\" cpuexecutioncap 60 \n"
                          "VBoxManage -q modifyvm \"" +
                          VM +
                          "\" --cableconnected1 off \n"
                          "VBoxManage -q modifyvm \"" +
                          VM +
                          "\" --cableconnected1 on \n"
                          "VBoxManage -q debugvm \"" +
                          VM +
                          "\" statistics --pattern \"/Devices/*/ReceiveBytes\" \n"
                          "VBoxManage -q debugvm \"" +
                          VM + "\" statistics --pattern \"/Devices/*/TransmitBytes\" \n");
    // Index 5 is the first debugvm call, after two limits, one CPU cap and two cable changes. Its
    // words carry no quotes, because an argument vector is not parsed by a shell.
    EXPECT_EQ(vbox.calls[5], (std::vector<std::string>{"debugvm", VM, "statistics", "--pattern",
                                                       "/Devices/*/ReceiveBytes"}));
}

// No rule is scripted, so the cap succeeds on the double's empty default answer.
TEST_F(Throttles, CpuCapLogLine) {
    capture();
    EXPECT_EQ(vm.set_cpu_cap(75), 0);
    EXPECT_NE(captured().find(" Setting CPU throttle for VM. (75%)\n"), std::string::npos);
}

// The flag follows the request, not the outcome. The modifyvm rule stays in force for the second
// call as well, so switching the cable on fails too and still clears the flag.
TEST_F(Throttles, CableMarksNetworkSuspendedWhateverTheResult) {
    vbox.on("modifyvm", "VBoxManage: error: (0x80bb0007)\n");
    capture();
    EXPECT_EQ(vm.set_network_cable(false), static_cast<int>(0x80BB0007u));
    captured();
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_NE(log.find(" Disabling network access for VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Error in disable network for VM:"), std::string::npos);
    capture();
    vm.set_network_cable(true);
    captured();
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_NE(log.find(" Enabling network access for VM.\n"), std::string::npos);
}

TEST_F(Throttles, CableOfARunningVmIsSwitchedThroughControlvm) {
    // Tells the vm's state tracking that the machine is running. From then on the cable is
    // switched by setlinkstate1 on the live machine, where the other tests expect modifyvm to
    // change the stored settings.
    vm.watcher.after_command("running");
    EXPECT_EQ(vm.set_network_cable(false), 0);
    EXPECT_EQ(vm.set_network_cable(true), 0);
    EXPECT_EQ(vbox.lines(), (std::vector<std::string>{"controlvm " + VM + " setlinkstate1 off",
                                                      "controlvm " + VM + " setlinkstate1 on"}));
}

TEST_F(Throttles, CountersSumOnSuccessAndKeepTheTotalOnFailure) {
    // Two adapters answer the wildcard pattern, and their counters are added: 1000 + 2345 = 3345.
    vbox.on("debugvm " + VM + " statistics --pattern /Devices/*/ReceiveBytes",
            "<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" "
            "name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
            "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/pcnet#0/ReceiveBytes\"/>\n"
            "</Statistics>\n");
    vbox.on("debugvm " + VM + " statistics --pattern /Devices/*/TransmitBytes",
            "VBoxManage: error: Machine is not running (0x80bb0002)\n");
    // Both start values are sentinels. The -1 must be overwritten by the sum, while the 77 must
    // survive the failed read, so a caller keeps its last good total.
    double received = -1, sent = 77;
    EXPECT_EQ(vm.read_bytes_received(received), 0);
    EXPECT_DOUBLE_EQ(received, 3345);
    capture();
    EXPECT_EQ(vm.read_bytes_sent(sent), static_cast<int>(0x80BB0002u));
    captured();
    EXPECT_DOUBLE_EQ(sent, 77);
}

}  // namespace
