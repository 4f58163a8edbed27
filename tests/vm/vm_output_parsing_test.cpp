// The pure readers of VBoxManage output and VBox.log text, on recorded real
// output where there is some.
#include "vm/vm_output_parsing.h"
#include "vm/vbm_result.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string fixture(const std::string& name) {
    // The folder and the subfolder are joined as adjacent string literals, so KELDRUN_FIXTURES_DIR
    // has to be a quoted literal; a variable would not compile.
    std::ifstream in(std::string(KELDRUN_FIXTURES_DIR "/vbox-outputs/") + name);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // A fixture opens with a header that ends at the first "----" line. What follows is the
    // recorded output, and the 5 below is the length of those four dashes and their line feed.
    size_t body = text.find("----\n");
    // A file that cannot be opened reads as empty text and so fails here too, with its name. The
    // test carries on with whatever text there is.
    EXPECT_NE(body, std::string::npos) << name;
    return body == std::string::npos ? text : text.substr(body + 5);
}

TEST(VersionText, NewerOnlyWithThreeNumbersStrictlyAbove) {
    // above_4_2_0 is false both for a version that is not newer and for text that is no version at
    // all; the check below joins the two answers.
    struct CASE {
        const char* text;
        bool above_4_2_0;
    };
    // 4.10.0 shows that the parts are compared as numbers, since as text "10" would sort before
    // "2". 4.2.0 itself is not above, two numbers are not enough, and a suffix straight after the
    // third number, as in 5.0.0r12345, does no harm.
    const CASE cases[] = {
        {"4.2.0", false},
        {"4.2.1", true},
        {"4.10.0", true},
        {"4.1.99", false},
        {"5.0.0r12345", true},
        {"7.0.20r163906", true},
        {"4.2", false},
        {"", false},
        {"WARNING: The vboxdrv", false},
        {"4.3.36_Debianr105129", true},
    };
    for (const CASE& c : cases) {
        int a = 0, b = 0, r = 0;
        bool parsed = parse_version_triple(c.text, a, b, r);
        // version_above is asked after a successful parse and not otherwise, so the zeros in a, b
        // and r are never compared as if they were a version.
        EXPECT_EQ(parsed && version_above(a, b, r, 4, 2, 0), c.above_4_2_0) << c.text;
    }
}

TEST(VersionText, RealVersionOutputIsStrippedOfLineEnds) {
    std::string v = strip_line_ends(fixture("version-4.3.36_Debian.txt"));
    EXPECT_EQ(v.find('\n'), std::string::npos);
    int a = 0, b = 0, r = 0;
    ASSERT_TRUE(parse_version_triple(v, a, b, r)) << v;
    // Packs the three numbers into one to check them together: 4 * 10000 + 3 * 100 + 36 = 40336.
    EXPECT_EQ(a * 10000 + b * 100 + r, 40336);
}

// Warning lines may come before the version: an unloaded kernel module, or
// (from 7.0.16) LOGNAME or USER not naming the effective user.
TEST(VersionText, VersionIsTheLineThatIsAVersion) {
    struct CASE {
        std::string output;
        const char* version;
    };
    // Line ends are removed, not replaced by spaces: "\r\n" disappears after 7.1.4r165100, and in
    // the last row two lines run together as "FailedDetails:".
    const CASE cases[] = {
        {fixture("version-logname-warning-7.0.16.txt"), "7.0.16r162802"},
        {fixture("version-vboxdrv-not-loaded-4.1.24.txt"), "4.1.24r82872"},
        {fixture("version-dev-vboxdrv-missing-4.1.2_Ubuntu.txt"), "4.1.2_Ubuntur38459"},
        {fixture("version-7.2.22-and-7.2.4-inline.txt"), "7.2.22r175245"},
        {"7.1.4r165100\r\n", "7.1.4r165100"},
        // no version line: the whole text, as before, so the error shows
        {"VBoxManage: error: Failed\nDetails: (0x80080005)\n",
         "VBoxManage: error: FailedDetails: (0x80080005)"},
    };
    for (const CASE& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

// Real 7.2 texts through the readers, and the same texts after the warning
// lines VirtualBox may print before any output: the LOGNAME warning (7.0.16
// on, on standard output) and the unloaded kernel module.
TEST(WarningLines, EveryReaderReadsCurrentTextsTheSameAfterWarnings) {
    const std::string running = fixture("showvminfo-machinereadable-running-6.x-vagrant11174.txt");
    std::string snapshots = fixture("showvminfo-human-7.2.20-windows-snapshots.txt");
    // Drops the machine's description so that the text begins with the first snapshot's line. If
    // the fixture had no such line, substr would throw and fail the test.
    snapshots = snapshots.substr(snapshots.find("   Name: Snapshot 1"));
    const std::string counter = fixture("debugvm-statistics-counter-line-7.2.22.txt");
    const std::string forwarding =
        "Forwarding(0)=\"keldrun,tcp,127.0.0.1,51873,,80\"\nvrdeport=4444\n";
    // One result from each reader, so that a reading with a warning in front can be compared field
    // by field with the plain one.
    struct READING {
        std::string state;
        std::vector<std::string> stale, all;
        double counters;
        int forwarded, vrde, code;
    };
    auto read = [](const std::string& a, const std::string& b, const std::string& c,
                   const std::string& d) {
        READING r;
        parse_vm_state(a, r.state);
        r.stale = stale_snapshot_uuids(b, false);
        r.all = stale_snapshot_uuids(b, true);
        // Adds a counter of known size to the recorded line. As the sum is expected to be 1500,
        // the recorded text itself must contribute 0.
        r.counters = sum_statistics_counters(c + "<Counter c=\"1500\" unit=\"bytes\"/>\n");
        r.forwarded = parse_forwarded_host_port(d);
        r.vrde = parse_vrde_port(d);
        // Searches the four texts joined together, so a warning put before each of them is seen
        // four times and must still not be taken for a result code.
        r.code = parse_com_result(a + b + c + d);
        return r;
    };
    // The plain reading is first held against fixed values. Without that, a reader that failed the
    // same way with and without a warning would pass the comparison below.
    READING plain = read(running, snapshots, counter, forwarding);
    EXPECT_EQ(plain.state, "running");
    EXPECT_TRUE(plain.stale.empty());  // the one snapshot is the current one
    EXPECT_EQ(plain.all, std::vector<std::string>{"e5ed8d00-8309-4eca-b275-03b66c61ce98"});
    EXPECT_EQ(plain.counters, 1500);
    EXPECT_EQ(plain.forwarded, 51873);
    EXPECT_EQ(plain.vrde, 4444);
    EXPECT_EQ(plain.code, 0);
    const std::string logname = fixture("version-logname-warning-7.0.16.txt");
    // The + 1 keeps the warning's line feed, so the output put after it starts on a line of its
    // own, as it would in a real run.
    const std::string warnings[] = {logname.substr(0, logname.find('\n') + 1),
                                    fixture("vboxdrv-not-loaded-warning-4.x-debian.txt")};
    for (const std::string& w : warnings) {
        READING r = read(w + running, w + snapshots, w + counter, w + forwarding);
        EXPECT_EQ(r.state, plain.state) << w;
        EXPECT_EQ(r.stale, plain.stale) << w;
        EXPECT_EQ(r.all, plain.all) << w;
        EXPECT_EQ(r.counters, plain.counters) << w;
        EXPECT_EQ(r.forwarded, plain.forwarded) << w;
        EXPECT_EQ(r.vrde, plain.vrde) << w;
        EXPECT_EQ(r.code, plain.code) << w;
        EXPECT_EQ(version_from_output(w + "7.2.22r175245\n"), "7.2.22r175245") << w;
    }
}

TEST(VmState, EveryStateSetsAllFiveFlags) {
    struct CASE {
        const char* state;
        bool online, saving, restoring, suspended, crashed, listed;
    };
    // In these rows listed is true exactly where online or crashed is. Names that look alike
    // differ: teleportingpausedvm counts as suspended, deletingsnapshotlivepaused does not. A name
    // that is not recognised, such as "Running" with a capital, sets no flag.
    const CASE cases[] = {
        {"running", true, false, false, false, false, true},
        {"paused", true, false, false, true, false, true},
        {"starting", true, false, false, false, false, true},
        {"stopping", true, false, false, false, false, true},
        {"saving", true, true, false, false, false, true},
        {"restoring", true, false, true, false, false, true},
        {"livesnapshotting", true, false, false, false, false, true},
        {"deletingsnapshotlive", true, false, false, false, false, true},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true},
        {"onlinesnapshotting", true, false, false, false, false, true},
        {"teleporting", true, false, false, false, false, true},
        {"teleportingin", true, false, false, false, false, true},
        {"teleportingpausedvm", true, false, false, true, false, true},
        {"aborted", false, false, false, false, true, true},
        {"gurumeditation", false, false, false, false, true, true},
        {"aborted-saved", false, false, false, false, true, true},
        {"poweroff", false, false, false, false, false, false},
        {"saved", false, false, false, false, false, false},
        {"teleported", false, false, false, false, false, false},
        {"restoringsnapshot", false, false, false, false, false, false},
        {"deletingsnapshot", false, false, false, false, false, false},
        {"settingup", false, false, false, false, false, false},
        {"snapshotting", false, false, false, false, false, false},
        {"unknown", false, false, false, false, false, false},
        {"Running", false, false, false, false, false, false},
    };
    for (const CASE& c : cases) {
        VM_STATE_FLAGS f = flags_for_vm_state(c.state);
        EXPECT_EQ(f.online, c.online) << c.state;
        EXPECT_EQ(f.saving, c.saving) << c.state;
        EXPECT_EQ(f.restoring, c.restoring) << c.state;
        EXPECT_EQ(f.suspended, c.suspended) << c.state;
        EXPECT_EQ(f.crashed, c.crashed) << c.state;
        EXPECT_EQ(f.known_running_state, c.listed) << c.state;
    }
}

// What a VMM state line makes of the machine state, as the VM process's own
// state callback does (ConsoleImpl.cpp, 6.1 to 7.1); "" leaves it alone.
TEST(VmState, StateLinesMapToMachineStates) {
    struct CASE {
        const char* vmm;
        const char* current;
        const char* state;
    };
    // The same VMM word can mean different things, so the current state is part of the question.
    // TERMINATED gives poweroff after stopping, saved after saving and aborted-saved after
    // restoring. SUSPENDED during saving gives "", because the VM is suspended there as a step of
    // the save and must not be reported as paused.
    const CASE cases[] = {
        {"POWERING_ON", "poweroff", "starting"},
        {"POWERING_ON", "starting", ""},
        {"LOADING", "starting", "restoring"},
        {"RUNNING", "starting", "running"},
        {"RUNNING", "paused", "running"},
        {"SUSPENDED", "running", "paused"},
        {"SUSPENDED", "livesnapshotting", "onlinesnapshotting"},
        {"SUSPENDED", "teleporting", "teleportingpausedvm"},
        {"SUSPENDED", "saving", ""},
        {"SUSPENDED", "stopping", ""},
        {"SUSPENDED_LS", "running", "paused"},
        {"SUSPENDED_EXT_LS", "livesnapshotting", "onlinesnapshotting"},
        {"SAVING", "paused", "saving"},
        {"SAVING", "onlinesnapshotting", ""},
        {"POWERING_OFF", "running", "stopping"},
        {"POWERING_OFF", "saving", ""},
        {"OFF", "gurumeditation", "stopping"},
        {"TERMINATED", "stopping", "poweroff"},
        {"TERMINATED", "saving", "saved"},
        {"TERMINATED", "restoring", "aborted-saved"},
        {"TERMINATED", "teleportingpausedvm", "teleported"},
        {"FATAL_ERROR", "running", "paused"},
        {"GURU_MEDITATION", "running", "gurumeditation"},
        {"GURU_MEDITATION_LS", "livesnapshotting", "gurumeditation"},
        {"SUSPENDING", "running", ""},
        {"RESUMING", "paused", ""},
        {"DESTROYING", "stopping", ""},
    };
    for (const CASE& c : cases) {
        VMM_STATE_MEANING m = machine_state_after(c.vmm, c.current);
        // known tells a word that is understood but changes nothing, such as SUSPENDING, from one
        // that is not understood. In both cases the state alone could be empty.
        EXPECT_TRUE(m.known) << c.vmm;
        EXPECT_EQ(m.state, c.state) << c.vmm << " from " << c.current;
    }
    EXPECT_FALSE(machine_state_after("DANCING", "running").known);
    EXPECT_FALSE(machine_state_after("running", "running").known) << "names are upper case";
}

TEST(VmState, StateLineTextIsFoundOnlyWhole) {
    struct CASE {
        const char* line;
        bool found;
        const char* from;
        const char* to;
    };
    // The phrase may start in the middle of a line, even glued to a number as in
    // "50462730Changing", and may be followed by a full stop. A line cut off before the second
    // name is complete, or one with an empty name, is refused rather than half read.
    const CASE cases[] = {
        {"00:00:02.945981 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'", true,
         "RUNNING", "GURU_MEDITATION"},
        {"00:00:01.1 Changing the VM state from 'RUNNING' to 'SUSPENDING'.", true, "RUNNING",
         "SUSPENDING"},
        {"00:00:00.158102 fallback virtual nameserver: 50462730Changing the VM state from "
         "'CREATED' to 'POWERING_ON'",
         true, "CREATED", "POWERING_ON"},
        {"00:00:01.0 Changing the VM state from 'RUNNING' to '", false, "", ""},
        {"00:00:01.0 Changing the VM state from 'RUNNING' to ''", false, "", ""},
        {"00:00:01.0 Changing the VM state from 'RUNNING'", false, "", ""},
        {"00:00:01.0 Console: Machine state changed to 'Paused'", false, "", ""},
    };
    for (const CASE& c : cases) {
        std::string from, to;
        EXPECT_EQ(parse_vm_state_line(c.line, from, to), c.found) << c.line;
        // For a refused line the test makes no demand on what from and to hold.
        if (!c.found) continue;
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
    }
}

TEST(VmState, ReadFromRealMachineReadableOutput) {
    struct CASE {
        const char* file;
        const char* state;
    };
    const CASE cases[] = {
        {"showvminfo-machinereadable-running-4.3-mac.txt", "running"},
        {"showvminfo-machinereadable-poweroff-6.x-vagrant11698.txt", "poweroff"},
    };
    for (const CASE& c : cases) {
        std::string state;
        ASSERT_TRUE(parse_vm_state(fixture(c.file), state)) << c.file;
        EXPECT_EQ(state, c.state);
    }
    // VMStateChangeTime starts with the same letters as the VMState key, so a reader that matched
    // just the beginning of the key would wrongly find a state here.
    std::string state = "unchanged";
    EXPECT_FALSE(parse_vm_state("name=\"x\"\nVMStateChangeTime=\"2020\"\n", state));
}

TEST(ConfiguredPorts, OurForwardingRuleAndTheRemoteDesktopPort) {
    // A real output with the lines VirtualBox prints for a rule and a VRDE port.
    std::string real = fixture("showvminfo-machinereadable-poweroff-6.x-vagrant11698.txt");
    // 0 stands for no usable port, for either reader.
    struct CASE {
        std::string output;
        int forwarded;
        int vrde;
    };
    // The rule is found by its name, keldrun, and not by its index: it is number 1 in the first
    // row and number 0 in the second. 99999 is beyond the highest port, 65535, and "12ab" is not a
    // number, so both give 0. When vrdeport is -1 the configured vrdeports is used, but a range
    // such as 5000-5050 names no single port and gives 0.
    const CASE cases[] = {
        {real + "Forwarding(0)=\"ssh,tcp,127.0.0.1,2222,,22\"\n"
                "Forwarding(1)=\"keldrun,tcp,127.0.0.1,51873,,80\"\nvrdeport=4444\n",
         51873, 4444},
        {"vrdeport=5000\r\nForwarding(0)=\"keldrun,tcp,,6000,,80\"\n", 6000, 5000},
        // Someone else's rule, VirtualBox's "no port" value, damaged numbers.
        {real + "Forwarding(0)=\"ssh,tcp,127.0.0.1,2222,,22\"\nvrdeport=-1\n", 0, 0},
        {"Forwarding(0)=\"keldrun,tcp,127.0.0.1,99999,,80\"\nvrdeport=12ab\n", 0, 0},
        {"Forwarding(0)=\"keldrun,tcp", 0, 0},
        // As 6.1 to 7.1 print it: the running server's port, -1 while the VM
        // is off, and the configured one (VBoxManageInfo.cpp).
        {"vrde=\"on\"\nvrdeport=-1\nvrdeports=\"5012\"\nvrdeaddress=\"127.0.0.1\"\n", 0, 5012},
        {"vrde=\"on\"\nvrdeport=5012\nvrdeports=\"5012\"\n", 0, 5012},
        {"vrde=\"on\"\nvrdeport=-1\nvrdeports=\"5000-5050\"\n", 0, 0},
        {"vrdeports=\"5012\"\n", 0, 5012},
        {"", 0, 0},
    };
    for (const CASE& c : cases) {
        // Both readers get the same text, so each also has to ignore the lines meant for the
        // other.
        EXPECT_EQ(parse_forwarded_host_port(c.output), c.forwarded) << c.output;
        EXPECT_EQ(parse_vrde_port(c.output), c.vrde) << c.output;
    }
}

TEST(Snapshots, NestedTreeWalkedFromTheLastLineKeepingTheCurrentOne) {
    std::string out = fixture("showvminfo-human-poweroff-nested-snapshots-6.1-linux-forum.txt");
    out = out.substr(out.find("   Name: Snapshot 1"));
    // The order of the list is part of the check. Walking up from the last line puts a nested
    // snapshot before the one it hangs under. With false the current snapshot, d4ac9981, is left
    // out; with true it comes first.
    EXPECT_EQ(stale_snapshot_uuids(out, false),
              (std::vector<std::string>{"d4c5a498-a1ad-4283-867a-3a09066b1174",
                                        "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}));
    EXPECT_EQ(stale_snapshot_uuids(out, true),
              (std::vector<std::string>{"d4ac9981-118e-4c37-bb47-c4f7a91f9ff7",
                                        "d4c5a498-a1ad-4283-867a-3a09066b1174",
                                        "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}));
}

TEST(Snapshots, EdgesOfTheListText) {
    struct CASE {
        const char* output;
        bool delete_active;
        std::vector<std::string> uuids;
    };
    // In the second row the star marks bbb as the current snapshot, so aaa alone is stale. In the
    // third, bbb is missing although delete_active is true, because its line has no line feed. The
    // last row shows that the message about having no snapshots wins even over a snapshot line
    // before it.
    const CASE cases[] = {
        {"This machine does not have any snapshots\n", true, {}},
        // The first line is examined too, even without a line before it.
        {"   Name: kavro_10 (UUID: aaa)\n   Name: kavro_20 (UUID: bbb) *\n", false, {"aaa"}},
        // Text after the last line feed is not examined.
        {"   Name: kavro_10 (UUID: aaa)\n   Name: kavro_20 (UUID: bbb)", true, {"aaa"}},
        {"", true, {}},
        {"   Name: a (UUID: x)\nThis machine does not have any snapshots\n", true, {}},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(stale_snapshot_uuids(c.output, c.delete_active), c.uuids) << c.output;
    }
}

TEST(Statistics, SumsEveryCounterOfTheXmlOutput) {
    const std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
        "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/e1000#1/ReceiveBytes\"/>\n"
        "</Statistics>\n";
    // 1000 + 2345 = 3345. The digits in the names, as in e1000#0, must not enter the sum.
    EXPECT_DOUBLE_EQ(sum_statistics_counters(out), 3345);
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<Statistics>\n</Statistics>\n"), 0);
    // Output that breaks off inside a tag still counts: the number is read up to its closing quote
    // or, in the next check, up to the end of the text.
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<Counter c=\"79582107\" unit=\"bytes\""), 79582107);
    EXPECT_DOUBLE_EQ(sum_statistics_counters("<Counter c=\"12"), 12);
}

TEST(ProcessId, FromTheVmLogHeader) {
    std::string log = fixture("vboxlog-header-6.1.10_Ubuntu-OSE.txt");
    int pid = 0;
    // Prints no more than the first 400 characters of the log if the id is not found. For this
    // fixture the id is just required to be positive; the two newer headers are held to exact
    // numbers.
    ASSERT_TRUE(parse_vm_process_id(log, pid)) << log.substr(0, 400);
    EXPECT_GT(pid, 0);
    // Current headers (7.2) keep the line.
    const std::pair<const char*, int> current[] = {
        {"vboxlog-header-7.2.4-linux-generic.txt", 12875},
        {"vboxlog-header-7.2.12-OSE-headless.txt", 7561}};
    for (const auto& c : current) {
        int p = 0;
        EXPECT_TRUE(parse_vm_process_id(fixture(c.first), p)) << c.first;
        EXPECT_EQ(p, c.second) << c.first;
    }

    struct CASE {
        const char* log;
        bool found;
        int pid;
    };
    // An id has to be a positive number: nothing, -1 and 0 are refused and leave the caller's 0 in
    // place. The last row shows that neither a time in front nor a line feed behind is needed.
    const CASE cases[] = {
        {"00:00:00.1 Process ID: 4242\n00:00:00.2 Package type", true, 4242},
        {"00:00:00.1 Process ID: \n", false, 0},
        {"00:00:00.1 Process ID: -1\n", false, 0},
        {"00:00:00.1 Process ID: 0\n", false, 0},
        {"no id here\n", false, 0},
        {"Process ID: 77", true, 77},
    };
    for (const CASE& c : cases) {
        int p = 0;
        EXPECT_EQ(parse_vm_process_id(c.log, p), c.found) << c.log;
        EXPECT_EQ(p, c.pid) << c.log;
    }
}

TEST(MediumSizes, CapacityAndSizeOnDiskOfARealOutput) {
    // Both start at -1, so a size that was not written cannot pass for one that was read.
    double capacity = -1, on_disk = -1;
    ASSERT_TRUE(parse_medium_sizes(fixture("showmediuminfo-in-use-with-snapshot-5.1-windows.txt"),
                                   capacity, on_disk));
    EXPECT_EQ(capacity, 51200);
    EXPECT_EQ(on_disk, 5385);
    // This text has a capacity but no size on disk. The read must fail as a whole: capacity keeps
    // 51200 from the read before and does not become 64, so nothing is stored until both sizes are
    // found.
    EXPECT_FALSE(parse_medium_sizes("UUID: x\nCapacity:       64 MBytes\n", capacity, on_disk));
    EXPECT_EQ(capacity, 51200) << "a failed read changes nothing";
}

TEST(TailTrim, StartsAtAWholeLineOnlyWhenLong) {
    // Text this short is taken to be the complete log, so its first line is a real line and has to
    // stay.
    std::string short_text = "first partial\nsecond\n";
    trim_tail_to_whole_lines(short_text);
    EXPECT_EQ(short_text, "first partial\nsecond\n");
    // 8 + 7992 = 8000 bytes, the shortest length at which the first line is dropped. A tail that
    // long may have been cut out of a longer log, so its first line may be just the end of one.
    std::string long_text = "partial\n" + std::string(7992, 'x');
    trim_tail_to_whole_lines(long_text);
    EXPECT_EQ(long_text, std::string(7992, 'x'));
    std::string exact = "p\n" + std::string(7997, 'y');  // 7,999 bytes: kept whole
    trim_tail_to_whole_lines(exact);
    EXPECT_EQ(exact.size(), 7999u);
}

TEST(TextAfter, UpToTheEndCharacterOrTheEnd) {
    std::string out;
    EXPECT_TRUE(text_after("In use by VMs: x (UUID: 0800-17)\n", "(UUID: ", ')', out));
    EXPECT_EQ(out, "0800-17");
    // With no end character after the prefix, the rest of the text is the answer and the call
    // still succeeds.
    EXPECT_TRUE(text_after("(UUID: abc", "(UUID: ", ')', out));
    EXPECT_EQ(out, "abc");
    // The prefix has to be there in full: here the opening bracket is missing, so nothing is
    // found.
    EXPECT_FALSE(text_after("UUID: abc", "(UUID: ", ')', out));
}

}  // namespace
