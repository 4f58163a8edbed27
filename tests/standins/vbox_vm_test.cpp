// The stand-in's VM process, driven through the built VBoxManage: a VM's life
// from start to poweroff, pause, snapshots, the guest's floppy read and
// shared-folder writes, crashes, start failures, CPU burning, and two VMs of
// two homes at once. The fixture kills and awaits every VM process.
#include <algorithm>
#include <cstdio>

#include "vbox_stub.h"

using namespace vboxstub_test;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// User plus system seconds of a process and its direct children.
double tree_cpu(int pid) {
    auto cpu_of = [](int p, int* parent) {
        std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
        // The process name stands in brackets and may itself hold blanks or brackets, so the
        // fields are counted from the last ')'. Two characters further on stands the state letter.
        size_t paren = st.rfind(')');
        if (paren == std::string::npos) return 0.0;
        char s;
        int ppid;
        unsigned long skip, ut, stime;
        // Eight values must be stored: the state letter, the parent's pid, four counters thrown
        // away into skip, then user and system time. A line cut short stores fewer and the process
        // counts as 0 seconds, with *parent left as it was.
        if (sscanf(st.c_str() + paren + 2, "%c %d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu", &s,
                   &ppid, &skip, &skip, &skip, &skip, &ut, &stime) != 8)
            return 0.0;
        if (parent) *parent = ppid;
        // Both times are in clock ticks. At 100 ticks a second, 120 user and 30 system ticks make
        // 1.5 seconds.
        return (ut + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    double total = cpu_of(pid, nullptr);
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        int p = atoi(e->d_name);
        int parent = 0;
        // Entries that are not processes, such as "self", give 0 from atoi and are skipped. The
        // process itself is already in total and must not be added twice.
        if (p <= 0 || p == pid) continue;
        // parent starts at 0 for each entry, so a process whose stat cannot be read matches no pid
        // and adds nothing.
        double t = cpu_of(p, &parent);
        if (parent == pid) total += t;
    }
    if (d) closedir(d);
    return total;
}

// Reads the parent's pid from each stat file under /proc, so only direct children count, not
// grandchildren. A child that has ended still counts until its parent has waited for it. If /proc
// cannot be opened the result is 0.
int child_count(int pid) {
    int n = 0;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string st = slurp(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = st.rfind(')');
        int ppid = 0;
        if (paren != std::string::npos && sscanf(st.c_str() + paren + 2, "%*c %d", &ppid) == 1 &&
            ppid == pid)
            ++n;
    }
    if (d) closedir(d);
    return n;
}

// Takes the value of the first c="..." attribute, so c="1500" gives 1500. Without such an
// attribute the result is -1, which keeps a missing counter apart from one that stands at 0.
double counter(const std::string& statistics) {
    size_t at = statistics.find("c=\"");
    return at == std::string::npos ? -1 : atof(statistics.c_str() + at + 3);
}

// The lines in `want` appear in `text` in this order; returns the first missing.
std::string missing_in_order(const std::string& text, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
        // The search goes on from the end of the previous match, so wanting "A" then "B" in the
        // text "B A" returns "B". An empty string is found right where the search stands and
        // changes nothing, which lets callers pass "" for a line that a case does not have.
        size_t found = text.find(w, at);
        if (found == std::string::npos) return w;
        at = found + w.size();
    }
    return "";
}

// The closing quote and the line end belong to the result, so a search for a change to 'RUNNING'
// does not match one to 'RUNNING_LS'.
std::string state_line(const std::string& from, const std::string& to) {
    return "Changing the VM state from '" + from + "' to '" + to + "'\n";
}

class VboxVm : public VboxStubTest {
  protected:
    // A failed ASSERT in here leaves only this helper, not the test that called it. Tests that
    // cannot go on without a running VM therefore assert its state themselves after the call.
    void start(const std::string& vm, const std::string& home_dir = "") {
        RESULT r = vbm({"-q", "startvm", vm, "--type", "headless"}, home_dir);
        ASSERT_EQ(0, r.exit_code) << r.out;
        ASSERT_TRUE(has(r.out, "VM \"" + vm + "\" has been successfully started.")) << r.out;
    }
    std::string vbox_log(const std::string& vm) {
        return slurp(slot + "/" + vm + "/Logs/VBox.log");
    }
    // Reads the guest's own clock from the state file in the VM's run directory, not through a
    // command. The number begins 11 characters on, after "guest_time=", and -1 means the file has
    // no such entry.
    double guest_time(const std::string& vm) {
        std::string st = slurp(run_dir(vm) + "/state");
        size_t at = st.find("guest_time=");
        return at == std::string::npos ? -1 : atof(st.c_str() + at + 11);
    }
    // Tests use this counter as a sign of life: it grows while the guest runs and stands still
    // while the guest is paused. It comes from a debugvm command, so it shows what a caller of
    // VBoxManage would see.
    double rx_bytes(const std::string& vm) {
        return counter(
            vbm({"-q", "debugvm", vm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).out);
    }
};

TEST_F(VboxVm, LivesFromStartToPoweroffAndLogsAsVirtualBoxDoes) {
    make_vm("vm");
    start("vm");
    EXPECT_TRUE(wait_state("vm", "running"));
    // The pid is kept from here because the test later has to prove that this very process is
    // gone, when the VM no longer has one.
    int pid = vm_pid("vm");
    ASSERT_TRUE(pid_alive(pid));
    std::string log = vbox_log("vm");
    EXPECT_TRUE(has(log, " Process ID: " + std::to_string(pid) + "\n")) << log;
    // Every line starts with an elapsed-time stamp HH:MM:SS.ffffff.
    int guest_lines = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        int h, m, s, f;
        EXPECT_EQ(4, sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f)) << line;
        guest_lines += has(line, "Guest Log:");
        at = end + 1;
    }
    EXPECT_GT(guest_lines, 0);
    // Settings are locked while it runs, and it cannot start twice.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "modifyvm", "vm", "--cableconnected1", "off"},
          {"-q", "storagectl", "vm", "--name", "Floppy Controller", "--remove"},
          {"-q", "unregistervm", "vm", "--delete"},
          {"-q", "startvm", "vm", "--type", "headless"}})
        EXPECT_TRUE(has(vbm(args).out, "(0x80bb0007)")) << args[1];
    RESULT off = vbm({"-q", "controlvm", "vm", "poweroff"});
    EXPECT_EQ(0, off.exit_code) << off.out;
    EXPECT_EQ("poweroff", state("vm"));
    // The command has returned and the state is already "poweroff", but the process may need a
    // moment more to exit, so its end gets up to 5 seconds.
    EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 5));
    EXPECT_TRUE(has(vbox_log("vm"), "Console: Machine state changed to 'PoweredOff'"));
    EXPECT_TRUE(has(vbm({"-q", "controlvm", "vm", "poweroff"}).out, "is not currently running"));
}

// The VM process logs each VMM state change as VM.cpp does, whoever asked for
// it: the lines a supervisor reads instead of asking.
TEST_F(VboxVm, EveryTransitionWritesItsStateLines) {
    struct CASE {
        const char* what;
        std::vector<std::string> command;
        std::vector<std::string> lines;  // the VMM states, in order
    };
    // The cases run in this order on one VM and each starts from the state the last one left:
    // resume needs the pause before it, snapshot needs the VM running again, and savestate comes
    // last because it ends the VM process.
    const CASE cases[] = {
        {"pause", {"controlvm", "vm", "pause"}, {"RUNNING", "SUSPENDING", "SUSPENDED"}},
        {"resume", {"controlvm", "vm", "resume"}, {"SUSPENDED", "RESUMING", "RUNNING"}},
        {"snapshot",
         {"snapshot", "vm", "take", "s1"},
         {"RUNNING", "SUSPENDING", "SUSPENDED", "SAVING", "SUSPENDED", "RESUMING", "RUNNING"}},
        {"savestate",
         {"controlvm", "vm", "savestate"},
         {"RUNNING", "SUSPENDING", "SUSPENDED", "SAVING", "SUSPENDED", "POWERING_OFF", "OFF",
          "DESTROYING", "TERMINATED"}},
    };
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    EXPECT_TRUE(has(vbox_log("vm"), "Changing the VM state from 'POWERING_ON' to 'RUNNING'\n"));
    for (const CASE& c : cases) {
        // Only text past this size belongs to the command about to run. Without the cut, the lines
        // of an earlier case, such as the pause's 'RUNNING' to 'SUSPENDING', would satisfy a later
        // one.
        size_t before = vbox_log("vm").size();
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RESULT r = vbm(args);
        ASSERT_EQ(0, r.exit_code) << c.what << ": " << r.out;
        std::string added = vbox_log("vm").substr(before);
        size_t at = 0;
        // Each pair of neighbouring states makes one expected line, so the three states of the
        // pause case give two lines. Other lines may stand between them, but their order must
        // hold.
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) {
            std::string line =
                "Changing the VM state from '" + c.lines[i] + "' to '" + c.lines[i + 1] + "'\n";
            size_t found = added.find(line, at);
            ASSERT_NE(found, std::string::npos) << c.what << ": no " << line << added;
            at = found + line.size();
        }
    }
    EXPECT_EQ("saved", state("vm"));

    // A VM of its own: one started from "vm"'s saved state skips the guest
    // events before the saved guest time, which a slow run carries past 0.3 s.
    scenario("at 0.3 crash gurumeditation\n");
    make_vm("crash", false);
    start("crash");
    EXPECT_TRUE(wait_state("crash", "gurumeditation", 10));
    std::string log = vbox_log("crash");
    size_t line = log.find("Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_LT(line, log.find("Guru Meditation 1155")) << "the state line comes first";
    ASSERT_EQ(0, vbm({"-q", "controlvm", "crash", "poweroff"}).exit_code);
    EXPECT_TRUE(has(vbox_log("crash"), "from 'GURU_MEDITATION' to 'POWERING_OFF'\n"));
    EXPECT_EQ("poweroff", state("crash"));
}

// Only --live keeps the VM running while the snapshot is taken.
TEST_F(VboxVm, LiveSnapshotKeepsTheVmRunning) {
    // The take is stretched to a second so that the state in the middle of it lasts long enough to
    // be seen by polling.
    scenario("guest snapshot-seconds 1\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    pid_t taker = fork();
    // The take blocks until the snapshot is done, so a child runs it while the parent watches the
    // state. The child leaves with _exit, handing the command's exit code to waitpid without
    // running the test program's own clean-up a second time.
    if (taker == 0) _exit(vbm({"-q", "snapshot", "vm", "take", "live", "--live"}).exit_code);
    EXPECT_TRUE(wait_state("vm", "livesnapshotting", 5));
    int status = 0;
    waitpid(taker, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(has(vbox_log("vm"), "from 'RUNNING' to 'RUNNING_LS'\n"));
}

// A buffered log (VBOX_RELEASE_LOG_FLAGS=buffered) is written in blocks: past
// its header, nothing of a short run shows until its end.
TEST_F(VboxVm, BufferedLogShowsNothingUntilItsBlockIsFull) {
    scenario("guest log-buffered 100000\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    // The pause makes the VM change state, which an unbuffered log would show at once. That gives
    // the check for missing state lines something to miss.
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
    std::string log = vbox_log("vm");
    EXPECT_TRUE(has(log, "Process ID: ")) << log;
    EXPECT_FALSE(has(log, "Changing the VM state")) << log;
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    // The power-off ends the log and writes out what was held back, so the lines of the earlier
    // pause must now be there: buffering delays them but does not lose them.
    EXPECT_TRUE(has(vbox_log("vm"), "from 'SUSPENDING' to 'SUSPENDED'"));
}

TEST_F(VboxVm, SettingsOfARunningVmChangeOnlyWhenTheScenarioAllowsIt) {
    make_vm("vm", false);
    scenario("settings-while-running allowed\n");
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    RESULT r = vbm({"-q", "modifyvm", "vm", "--cableconnected1", "off"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_EQ("off", vm_info("vm", "cableconnected1"));
    // The permission is withdrawn while the VM is still running, and the next modifyvm is refused.
    // So it is the scenario in force at the time of the command that counts, not the one the VM
    // started with.
    scenario("");
    EXPECT_TRUE(has(vbm({"-q", "modifyvm", "vm", "--cableconnected1", "on"}).out, "(0x80bb0007)"));
    // The refused command must leave the setting untouched. The link can still be switched on a
    // running VM through controlvm, which the next step shows.
    EXPECT_EQ("off", vm_info("vm", "cableconnected1"));
    EXPECT_EQ(0, vbm({"-q", "controlvm", "vm", "setlinkstate1", "on"}).exit_code);
    EXPECT_EQ("on", vm_info("vm", "cableconnected1"));
}

TEST_F(VboxVm, PauseFreezesTheGuestUntilResumed) {
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
    EXPECT_EQ("paused", state("vm"));
    // A paused guest receives nothing, so the two readings, 0.3 seconds apart, must be exactly
    // equal and need no tolerance. After the resume the same value is the mark the counter has to
    // pass.
    double frozen = rx_bytes("vm");
    usleep(300000);
    EXPECT_EQ(frozen, rx_bytes("vm"));
    RESULT again = vbm({"-q", "controlvm", "vm", "pause"});
    EXPECT_TRUE(has(again.out, "VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << again.out;
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(wait_until([&] { return rx_bytes("vm") > frozen; }, 5));
    EXPECT_TRUE(has(vbm({"-q", "controlvm", "vm", "resume"}).out, "(0x80bb0002)"));
}

TEST_F(VboxVm, SnapshotsAreTakenListedDeletedAndRestored) {
    scenario("guest snapshot-seconds 1\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    // Without --live VirtualBox pauses the VM for the take ("onlinesnapshotting",
    // SnapshotImpl.cpp, 6.1 to 7.1).
    pid_t taker = fork();
    // The child runs the blocking take while the parent polls. With the take lasting a second, the
    // passing state "onlinesnapshotting" can be caught before the VM is running again.
    if (taker == 0) _exit(vbm({"-q", "snapshot", "vm", "take", "kavro_600"}).exit_code);
    EXPECT_TRUE(wait_state("vm", "onlinesnapshotting", 5));
    int status = 0;
    waitpid(taker, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("running", state("vm"));
    usleep(500000);
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
    double at_snapshot = rx_bytes("vm");  // the guest is frozen: exactly its state
    RESULT second = vbm({"-q", "snapshot", "vm", "take", "kavro_700"});
    EXPECT_TRUE(has(second.out, "Snapshot taken. UUID: ")) << second.out;
    EXPECT_EQ("paused", state("vm"));  // a paused VM stays paused
    std::string list = vbm({"-q", "snapshot", "vm", "list"}).out;
    // The second snapshot is a child of the first and stands deeper in the tree, so its name is
    // searched for without fixed leading blanks. Its place after the first is checked by comparing
    // the two positions.
    size_t a = list.find("   Name: kavro_600 (UUID: "), b = list.find("Name: kavro_700 (UUID: ");
    ASSERT_NE(std::string::npos, a) << list;
    ASSERT_NE(std::string::npos, b) << list;
    EXPECT_LT(a, b);
    // The current snapshot carries a star after its closing bracket. It must follow kavro_700, the
    // one taken last, and the text from the first entry up to the second must hold none.
    EXPECT_EQ(" *\n", list.substr(list.find(')', b) + 1, 3)) << list;
    EXPECT_FALSE(has(list.substr(a, b - a), "*")) << list;
    // The searched text "   Name: kavro_600 (UUID: " is 26 characters long, so the UUID begins at
    // a + 26, and a UUID in text form has 36 characters.
    std::string old_uuid = list.substr(a + 26, 36);
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
    ASSERT_EQ(0, vbm({"-q", "snapshot", "vm", "delete", old_uuid}).exit_code);
    list = vbm({"-q", "snapshot", "vm", "list"}).out;
    EXPECT_FALSE(has(list, "kavro_600")) << list;
    EXPECT_TRUE(has(list, "   Name: kavro_700 (UUID: ")) << list;
    // A running VM cannot be put back to a snapshot. The refusal is checked first, and the
    // power-off that follows is what makes the same command succeed.
    EXPECT_TRUE(has(vbm({"-q", "snapshot", "vm", "restorecurrent"}).out, "(0x80bb0002)"));

    // Restoring the online snapshot makes the VM "saved"; it restarts from there.
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    RESULT restore = vbm({"-q", "snapshot", "vm", "restorecurrent"});
    EXPECT_EQ(0, restore.exit_code) << restore.out;
    EXPECT_TRUE(has(restore.out, "Restoring snapshot 'kavro_700'")) << restore.out;
    EXPECT_EQ("saved", state("vm"));
    start("vm");
    EXPECT_TRUE(wait_until(
        [&] { return has(vbox_log("vm"), "Console: Machine state changed to 'Restoring'"); }, 5));
    EXPECT_TRUE(wait_state("vm", "running", 5));
    EXPECT_GE(rx_bytes("vm"), at_snapshot);  // the guest went on from the snapshot
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    list = vbm({"-q", "snapshot", "vm", "list"}).out;
    // One snapshot is left by now, so the first UUID in the list is the right one. It starts 7
    // characters on, after "(UUID: ".
    std::string uuid = list.substr(list.find("(UUID: ") + 7, 36);
    ASSERT_EQ(0, vbm({"-q", "snapshot", "vm", "delete", uuid}).exit_code);
    EXPECT_EQ("This machine does not have any snapshots\n",
              vbm({"-q", "snapshot", "vm", "list"}).out);
}

TEST_F(VboxVm, GuestReadsTheFloppyAndAnswers) {
    scenario("guest floppy-reply ready\n");
    make_vm("vm");
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    std::string image = slurp(slot + "/vm.img");
    ASSERT_EQ(28672u, image.size());
    std::string text = "<init_data>\n<slot>3</slot>\n</init_data>\n";
    image.replace(0, text.size(), text);
    // Byte 28670 tells the guest that there is something to read. Text and flag are set in the
    // same copy of the image and written back together, and the guest answers by putting the flag
    // back to 0, which the test waits for before it looks at anything else.
    image[28670] = 1;
    spit(slot + "/vm.img", image);
    ASSERT_TRUE(wait_until([&] { return slurp(slot + "/vm.img")[28670] == 0; }, 5));
    EXPECT_EQ(text, slurp(run_dir("vm") + "/floppy.txt"));
    image = slurp(slot + "/vm.img");
    EXPECT_EQ(1, image[28671]);
    // The length is given because the reply ends in a zero byte. A plain literal would stop at
    // that byte and the string would have 5 characters instead of the 6 compared here.
    EXPECT_EQ(std::string("ready\0", 6), image.substr(14335, 6));
    EXPECT_TRUE(has(vbox_log("vm"), "Guest Log: floppyio: read " + std::to_string(text.size())));
    // What the guest read outlives the VM, for tests that look after keldrun is done.
    std::string kept = run_dir("vm") + "/floppy.txt";
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    ASSERT_EQ(0, vbm({"-q", "unregistervm", "vm", "--delete"}).exit_code);
    EXPECT_EQ(text, slurp(kept));
}

TEST_F(VboxVm, GuestWritesItsFilesThenPowersOff) {
    // The two writes to notes.txt must end up as two lines of one file. The name with "../" would
    // land in the slot directory, one level above the shared folder, where the test checks that no
    // such file appears.
    scenario(
        "guest runtime 1.2\n"
        "guest progress progress.txt 0.4\n"
        "at 0.3 create trickle_up_1 <msg>1</msg>\n"
        "at 0.5 write notes.txt first\n"
        "at 0.6 write notes.txt second\n"
        "at 0.7 write ../escape.txt no\n"
        "at 0.8 log VERR_EM_NO_MEMORY\n"
        "at 0.9 create finished done\n");
    make_vm("vm", false);
    start("vm");
    // No command ends this VM: the guest's runtime runs out and it powers itself off. The files
    // are read after that, when nothing is writing them.
    ASSERT_TRUE(wait_state("vm", "poweroff", 10));
    EXPECT_EQ("<msg>1</msg>\n", slurp(slot + "/shared/trickle_up_1"));
    EXPECT_EQ("first\nsecond\n", slurp(slot + "/shared/notes.txt"));
    EXPECT_TRUE(exists(slot + "/shared/finished"));
    EXPECT_FALSE(exists(slot + "/escape.txt"));
    std::string progress = slurp(slot + "/shared/progress.txt");
    double last = 0, value = 0;
    int lines = 0;
    // Reads one number from the start of each line and moves on past the line end, so each number
    // has to be followed by a newline. At the end of the text sscanf no longer returns 1 and the
    // loop stops.
    for (const char* p = progress.c_str(); sscanf(p, "%lf", &value) == 1; p = strchr(p, '\n') + 1) {
        EXPECT_GE(value, last);
        last = value;
        ++lines;
    }
    EXPECT_GE(lines, 2) << progress;
    EXPECT_GT(last, 0.3);
    EXPECT_TRUE(has(vbox_log("vm"), " VERR_EM_NO_MEMORY\n"));
}

TEST_F(VboxVm, CrashesEndAbortedOrStuckInGuruMeditation) {
    scenario("at 0.3 crash aborted\n");
    make_vm("vm", false);
    start("vm");
    // The pid has to be taken before the scripted crash at 0.3 seconds, while the VM still has a
    // process. An aborted VM must have lost it.
    int pid = vm_pid("vm");
    EXPECT_TRUE(wait_state("vm", "aborted", 10));
    EXPECT_FALSE(pid_alive(pid));
    // A failing command that looked at the state must not lose it.
    EXPECT_EQ(1, vbm({"-q", "storagectl", "vm", "--name", "Nope", "--remove"}).exit_code);
    EXPECT_EQ("aborted", state("vm"));

    scenario("at 0.3 crash gurumeditation\n");
    start("vm");
    EXPECT_TRUE(wait_state("vm", "gurumeditation", 10));
    // The VM was started again, so it has a new process. Unlike an aborted one, a VM in guru
    // meditation keeps its process until somebody powers it off.
    pid = vm_pid("vm");
    EXPECT_TRUE(pid_alive(pid));
    EXPECT_TRUE(has(vbox_log("vm"), "Guru Meditation"));
    EXPECT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    EXPECT_EQ("poweroff", state("vm"));

    // A fatal error: shown as paused, never resumed, ended by a power-off.
    scenario("at 0.3 crash fatal-error\n");
    start("vm");
    EXPECT_TRUE(wait_state("vm", "paused", 10));
    EXPECT_TRUE(has(vbox_log("vm"), "Changing the VM state from 'RUNNING' to 'FATAL_ERROR'"));
    RESULT resume = vbm({"-q", "controlvm", "vm", "resume"});
    EXPECT_EQ(1, resume.exit_code);
    EXPECT_TRUE(has(resume.out,
                    "VBoxManage: error: Could not resume the machine execution "
                    "(VERR_VM_INVALID_VM_STATE)\nVBoxManage: error: Details: code "
                    "VBOX_E_VM_ERROR (0x80bb0003)"))
        << resume.out;
    EXPECT_EQ("paused", state("vm"));
    EXPECT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    EXPECT_EQ("poweroff", state("vm"));
    EXPECT_TRUE(has(vbox_log("vm"), "from 'FATAL_ERROR' to 'POWERING_OFF'"));

    // VirtualBox 7 keeps the saved state of such a VM; 6.1 has no such state.
    for (const char* version : {"7.2.22r175245", "6.1.50r161033"}) {
        scenario(std::string("version ") + version + "\nat 0.3 crash aborted-saved\n");
        start("vm");
        // The first character decides: "7.2.22r175245" begins with '7' and must end as
        // "aborted-saved", while "6.1.50r161033" must end as plain "aborted" although the scenario
        // asks for the same crash.
        const char* want = version[0] == '7' ? "aborted-saved" : "aborted";
        EXPECT_TRUE(wait_state("vm", want, 10)) << version << " " << state("vm");
    }
}

// VirtualBox suspends the VM itself when the host cannot serve it (EM.cpp,
// DrvVD.cpp, DevATA.cpp), logging the raise (VM.cpp), the state change and
// the console's report (ConsoleImpl.cpp).
TEST_F(VboxVm, RuntimeErrorsSuspendTheVmWithVirtualBoxsLines) {
    struct CASE {
        const char* id;
        const char* flags;
        const char* device_line;  // before the raise, or ""
        const char* message_start;
    };
    const CASE cases[] = {
        {"HostMemoryLow", "0x2", "", "Unable to allocate and lock memory. The virtual machine"},
        {"DrvVD_DISKFULL", "0x6", "VD#0: Host disk full\n", "Host system reported disk full."},
        {"DevATA_DISKFULL", "0x6", "PIIX3 ATA: Host disk full\n", "Host system reported disk"},
        {"DevATA_FILESTALE", "0x6", "PIIX3 ATA: File handle became stale\n", "The file became"},
    };
    make_vm("vm", false);
    for (const CASE& c : cases) {
        scenario(std::string("at 0.3 runtime-error ") + c.id + "\n");
        start("vm");
        ASSERT_TRUE(wait_state("vm", "paused", 10)) << c.id;
        // The console reports the error after the state has changed, as in VirtualBox.
        EXPECT_TRUE(wait_until([&] { return has(vbox_log("vm"), "VM runtime error:"); }, 5));
        std::string log = vbox_log("vm");
        // A case with an empty device_line passes that step at once and is held only to the
        // others. message_start is the beginning of the message, so no closing quote is expected
        // after it.
        std::string gone = missing_in_order(
            log,
            {c.device_line,
             std::string("VM: Raising runtime error '") + c.id + "' (fFlags=" + c.flags + ")\n",
             state_line("RUNNING", "SUSPENDING"), state_line("SUSPENDING", "SUSPENDED"),
             "Console: Machine state changed to 'Paused'\n",
             std::string("Console: VM runtime error: fatal=false, errorID=") + c.id +
                 " message=\"" + c.message_start});
        EXPECT_EQ("", gone) << c.id << "\n" << log;
        // The suspended VM is powered off so that the next case can start it anew with its own
        // scenario.
        ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    }
}

// While the condition lasts a resumed VM is suspended again at once (the
// request is retried on resume); once it clears, a resume holds.
TEST_F(VboxVm, ARuntimeErrorRecursAfterResumeUntilItsConditionClears) {
    scenario("at 0.3 runtime-error DrvVD_DISKFULL 3\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "paused", 10));
    // The clock is read after the VM was seen paused, so a little later than the error itself.
    // Waiting 3.2 seconds from here is therefore sure to pass the 3 seconds the scenario gives the
    // condition.
    double suspended_at = now_mono();
    size_t before = vbox_log("vm").size();
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
    const std::vector<std::string> recurs = {
        state_line("SUSPENDED", "RESUMING"), state_line("RESUMING", "RUNNING"),
        "Raising runtime error 'DrvVD_DISKFULL' (fFlags=0x6)", state_line("RUNNING", "SUSPENDING"),
        state_line("SUSPENDING", "SUSPENDED")};
    // The state is "paused" both before the resume and after the new suspension, so it cannot show
    // that the VM ran in between. The log lines can, and they are waited for in order, among the
    // text added since the resume.
    EXPECT_TRUE(wait_until(
        [&] { return missing_in_order(vbox_log("vm").substr(before), recurs).empty(); }, 5))
        << vbox_log("vm").substr(before);
    EXPECT_TRUE(wait_state("vm", "paused", 5));
    // The guest does not run on while it is held.
    double held = guest_time("vm");
    ASSERT_TRUE(wait_until([&] { return now_mono() - suspended_at > 3.2; }, 10));
    // More than 3 seconds have passed for the host, but the guest's clock may differ by 0.2 at
    // most from the value read at the beginning of the wait.
    EXPECT_NEAR(held, guest_time("vm"), 0.2);
    EXPECT_EQ("paused", state("vm")) << "a cleared condition does not resume the VM by itself";
    before = vbox_log("vm").size();
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
    EXPECT_TRUE(wait_state("vm", "running", 5));
    // If the condition still held, the error would be raised again soon after the resume. Half a
    // second gives it time to show before the state and the added log text are checked.
    usleep(500000);
    EXPECT_EQ("running", state("vm"));
    EXPECT_FALSE(has(vbox_log("vm").substr(before), "Raising runtime error")) << vbox_log("vm");
}

// A fatal runtime error stops the VM in FATAL_ERROR, whatever asked for it
// (VM.cpp vmR3SetRuntimeErrorChangeState), and the console says fatal=true.
TEST_F(VboxVm, AFatalRuntimeErrorLeavesTheVmInFatalError) {
    make_vm("vm", false);
    // The first directive carries its own error name and text, which must come back in the log.
    // The second gives neither, and the log must then show "SetRuntimeError" and "No message!".
    struct CASE {
        const char* directive;
        const char* id;
        const char* message;
    } cases[] = {
        {"at 0.3 runtime-error PGMHandyPages fatal The VM ran out of pages", "PGMHandyPages",
         "The VM ran out of pages"},
        {"at 0.3 crash fatal-error", "SetRuntimeError", "No message!"},
    };
    for (const CASE& c : cases) {
        scenario(std::string(c.directive) + "\n");
        start("vm");
        ASSERT_TRUE(wait_state("vm", "paused", 10)) << c.directive;
        EXPECT_TRUE(wait_until([&] { return has(vbox_log("vm"), "VM runtime error:"); }, 5));
        std::string log = vbox_log("vm");
        EXPECT_EQ("",
                  missing_in_order(
                      log, {std::string("VM: Raising runtime error '") + c.id + "' (fFlags=0x1)\n",
                            state_line("RUNNING", "FATAL_ERROR"),
                            std::string("Console: VM runtime error: fatal=true, errorID=") + c.id +
                                " message=\"" + c.message + "\"\n"}))
            << log;
        // Resuming must fail here, unlike after an error that is not fatal. The power-off is the
        // way out, and it must start from 'FATAL_ERROR' itself.
        EXPECT_EQ(1, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
        ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
        EXPECT_TRUE(has(vbox_log("vm"), state_line("FATAL_ERROR", "POWERING_OFF")));
    }
}

// vmR3Destroy writes the statistics between DESTROYING and TERMINATED, and the
// console's last word comes after TERMINATED; a guru meditation adds its dump.
// The sizes are the scenario's.
TEST_F(VboxVm, StatisticsAndGuruDumpsHaveTheScenariosSize) {
    const std::string begin = "************************* Statistics *************************\n";
    const std::string end = "********************* End of statistics **********************\n";
    make_vm("vm", false);
    // With size 0 the two marker lines must still be written, in the same place between the state
    // changes, with next to nothing between them.
    for (size_t bytes : {size_t(0), size_t(30000)}) {
        scenario("guest statistics-bytes " + std::to_string(bytes) + "\n");
        start("vm");
        ASSERT_TRUE(wait_state("vm", "running"));
        ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
        std::string log = vbox_log("vm");
        EXPECT_EQ("", missing_in_order(log, {state_line("OFF", "DESTROYING"), begin, end,
                                             state_line("DESTROYING", "TERMINATED"),
                                             "Console: Machine state changed to 'PoweredOff'\n"}))
            << log;
        size_t from = log.find(begin) + begin.size();
        size_t dump = log.find(end) - from;
        // The dump may run past the asked size by less than 200 bytes: with 30000 asked for, 30000
        // to 30199 bytes between the markers pass.
        EXPECT_GE(dump, bytes);
        EXPECT_LT(dump, bytes + 200);
    }

    scenario(
        "guest statistics-bytes 0\nguest guru-dump-bytes 20000\nat 0.3 crash gurumeditation\n");
    start("vm");
    ASSERT_TRUE(wait_state("vm", "gurumeditation", 10));
    std::string log = vbox_log("vm");
    size_t stuck = log.find("Console: Machine state changed to 'GuruMeditation'\n");
    ASSERT_NE(std::string::npos, stuck) << log;
    // The dump has no end marker of its own, so everything from the console's state line to the
    // end of the log is measured. It must be complete by the time the state reads
    // "gurumeditation", because the log is read right after that.
    EXPECT_GE(log.size() - stuck, 20000u);
    EXPECT_LT(log.size() - stuck, 21000u);
}

TEST_F(VboxVm, StartFailuresAndSlowLogsAreScripted) {
    make_vm("vm", false);
    scenario("startvm-error VERR_VMX_NO_VMX\n");
    // The command is run directly because start asserts success. The failed attempt must still
    // leave a log that names the error, and the VM back in "poweroff" so that it can be started
    // again.
    RESULT r = vbm({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(has(r.out, "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)")) << r.out;
    EXPECT_TRUE(has(r.out, "NS_ERROR_FAILURE (0x80004005)")) << r.out;
    EXPECT_TRUE(has(vbox_log("vm"), "VERR_VMX_NO_VMX"));
    EXPECT_EQ("poweroff", state("vm"));
    // The current names, with the texts VirtualBox prints for them.
    for (const char* text :
         {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)",
          "Host API has not enabled SVME bit in EFER MSR. (VERR_SVM_HOST_SVME_NOT_ENABLED)"}) {
        // Cuts the error name out of the expected text: what follows the last '(' without the
        // final ')'. The first text gives VERR_VMX_MSR_ALL_VMX_DISABLED, which is then handed to
        // the scenario, so name and text cannot drift apart.
        std::string word = std::string(text).substr(std::string(text).rfind('(') + 1);
        word.pop_back();
        scenario("startvm-error " + word + "\n");
        RESULT failed = vbm({"-q", "startvm", "vm", "--type", "headless"});
        EXPECT_EQ(1, failed.exit_code);
        EXPECT_TRUE(has(failed.out, std::string("VBoxManage: error: ") + text)) << failed.out;
    }

    scenario("guest no-pid-line\n");
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    EXPECT_FALSE(has(vbox_log("vm"), "Process ID:"));
    EXPECT_TRUE(exists(slot + "/vm/Logs/VBox.log.1"));  // the previous run's log rotated
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);

    // startvm waits for the power-up (VBoxManageMisc.cpp): it returns with the
    // VM running, however late its log began.
    scenario("guest log-delay 1\nguest online-delay 0.5\n");
    RESULT slow = vbm({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(0, slow.exit_code) << slow.out;
    // The two delays add up: 1 second before the log and 0.5 seconds until the VM is online make
    // 1.5 seconds that startvm has to wait.
    EXPECT_GE(slow.seconds, 1.5);
    EXPECT_EQ("running", state("vm"));
    std::string log = vbox_log("vm");
    // Goes back from the text to the start of its line. If it stands in the log's first line,
    // rfind finds nothing and adding 1 to npos gives 0, which is that start. The first 9
    // characters are the time stamp up to the dot.
    size_t pid_line = log.rfind('\n', log.find(" Process ID:")) + 1;
    EXPECT_EQ(0, log.compare(pid_line, 9, "00:00:01.")) << log;
}

// VBoxHeadless.cpp: a signal ends the VM process; a running VM is saved
// first, a paused one is not. Started again, the saved VM is "Restoring" from
// the first console line (ConsoleImpl.cpp i_powerUp), and what its guest did
// before the save is not done again.
TEST_F(VboxVm, SigtermSavesARunningVmAndItRestoresWhereItStopped) {
    struct CASE {
        bool pause_first;
        const char* ends;
    } cases[] = {{true, "poweroff"}, {false, "saved"}};
    make_vm("vm", false);
    scenario("at 0.2 guestlog before the signal\n");
    // The order matters. The paused VM ends powered off, so the second round begins with a fresh
    // guest, and the saved state that round leaves behind is what the restore after the loop
    // starts from.
    for (const CASE& c : cases) {
        start("vm");
        // The guest's line has to be in the log before the signal is sent. Otherwise its absence
        // after the restore would not prove that a finished event is left out the second time.
        ASSERT_TRUE(wait_until([&] { return has(vbox_log("vm"), "before the signal"); }, 10));
        if (c.pause_first) {
            ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
        }
        int pid = vm_pid("vm");
        ASSERT_EQ(0, kill(pid, SIGTERM));
        EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 10));
        EXPECT_EQ(c.ends, state("vm"));
        std::string log = vbox_log("vm");
        EXPECT_TRUE(has(log,
                        "VBoxHeadless: processEventQueue: VERR_INTERRUPTED, termination "
                        "requested\n"))
            << log;
        // One check covers both rounds: the paused VM must not show the change to 'SAVING', the
        // running one must.
        EXPECT_EQ(!c.pause_first, has(log, state_line("SUSPENDED", "SAVING"))) << log;
        EXPECT_FALSE(has(log, state_line("SUSPENDED", "SUSPENDING"))) << log;
        EXPECT_TRUE(has(log, std::string("Console: Machine state changed to '") +
                                 (c.pause_first ? "PoweredOff" : "Saved") + "'"))
            << log;
    }
    ASSERT_EQ("saved", state("vm"));
    start("vm");
    EXPECT_EQ("running", state("vm"));
    std::string log = vbox_log("vm");
    EXPECT_TRUE(has(log, "Console: Machine state changed to 'Restoring'\n")) << log;
    EXPECT_FALSE(has(log, "Console: Machine state changed to 'Starting'")) << log;
    // The scripted line is due at 0.2 seconds, so a guest that began again from the start would
    // have written it within this half second.
    usleep(500000);
    EXPECT_FALSE(has(vbox_log("vm"), "before the signal")) << "replayed after the restore";
}

// VM.cpp's state table: a paused VM is saved or snapshotted without being
// suspended again, and one in FATAL_ERROR cannot be saved at all.
TEST_F(VboxVm, NoTransitionTheVmStateTableForbids) {
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
    // Taken after the pause, so that the pause's own change to 'SUSPENDING' stays out of the text
    // in which no such change may appear.
    size_t before = vbox_log("vm").size();
    ASSERT_EQ(0, vbm({"-q", "snapshot", "vm", "take", "paused"}).exit_code);
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "savestate"}).exit_code);
    std::string added = vbox_log("vm").substr(before);
    // The first two lines belong to the snapshot, which goes into 'SAVING' and back. The third is
    // the savestate that follows, again straight from 'SUSPENDED'.
    EXPECT_EQ("", missing_in_order(
                      added, {state_line("SUSPENDED", "SAVING"), state_line("SAVING", "SUSPENDED"),
                              state_line("SUSPENDED", "SAVING")}))
        << added;
    EXPECT_FALSE(has(added, "to 'SUSPENDING'")) << added;
    EXPECT_EQ("saved", state("vm"));

    make_vm("vm2", false);
    scenario("at 0.3 crash fatal-error\n");
    start("vm2");
    ASSERT_TRUE(wait_state("vm2", "paused", 10));
    RESULT save = vbm({"-q", "controlvm", "vm2", "savestate"});
    EXPECT_EQ(1, save.exit_code);
    EXPECT_TRUE(has(save.out, "VBoxManage: error: Failed to save the machine state to '" + slot +
                                  "/vm2/Snapshots/"))
        << save.out;
    EXPECT_TRUE(has(save.out, ".sav' (VERR_VM_INVALID_VM_STATE)\n")) << save.out;
    EXPECT_TRUE(has(save.out, "NS_ERROR_FAILURE (0x80004005)")) << save.out;
    EXPECT_EQ("paused", state("vm2"));
    // The cut-off name 'S covers SAVING, SUSPENDING and SUSPENDED with one search: the refused
    // save must not have left FATAL_ERROR for any of them.
    EXPECT_FALSE(has(vbox_log("vm2"), "from 'FATAL_ERROR' to 'S")) << vbox_log("vm2");
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm2", "poweroff"}).exit_code);
}

// The release log holds at most 32768 lines of a group (ConsoleImpl.cpp
// creates it with that cap); the guest's group is then muted (log.cpp) while
// VirtualBox's own lines go on.
TEST_F(VboxVm, AFloodOfGuestLinesIsMutedAtTheGroupCap) {
    // 33000 lines are 232 more than the group's cap of 32768, so the cap is certainly reached and
    // some lines have to be dropped.
    scenario("at 0.3 guestlog-repeat 33000 spam\n");
    make_vm("vm", false);
    start("vm");
    const std::string muting = "32768 messages from group dev_vmm_backdoor (#87), muting it.\n";
    ASSERT_TRUE(wait_until([&] { return has(vbox_log("vm"), muting); }, 10));
    // The pause serves two ends: the guest writes nothing more while the lines are counted, and
    // the state change adds a line of another group that must show up after the muting.
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
    std::string log = vbox_log("vm");
    size_t guest_lines = 0;
    for (size_t at = log.find("VMMDev: Guest Log: "); at != std::string::npos;
         at = log.find("VMMDev: Guest Log: ", at + 1))
        ++guest_lines;
    EXPECT_EQ(32768u, guest_lines);
    size_t mute = log.find(muting);
    // The muting line may appear only once. A second one turns the right-hand side into 0, which
    // differs from mute because other lines stand before it.
    EXPECT_EQ(mute, log.find(muting, mute + 1) == std::string::npos ? mute : 0);
    EXPECT_FALSE(has(log.substr(mute), "VMMDev: Guest Log:"));
    EXPECT_TRUE(has(log.substr(mute), state_line("RUNNING", "SUSPENDING")));
}

// Console::powerDown cancels a snapshot in progress instead of waiting for it.
TEST_F(VboxVm, PowerOffDuringASnapshotCancelsIt) {
    scenario("guest snapshot-seconds 20\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    // The child's output is needed as well as its exit code, since the text must say that the
    // snapshot was canceled. The pipe brings it to the parent.
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t taker = fork();
    if (taker == 0) {
        RESULT r = vbm({"-q", "snapshot", "vm", "take", "never"});
        (void)!write(out[1], r.out.data(), r.out.size());
        _exit(r.exit_code);
    }
    // The read loop below ends only when no process holds the writing end any more. Left open
    // here, the parent's own copy would keep it waiting for ever after the child has gone.
    close(out[1]);
    ASSERT_TRUE(wait_state("vm", "onlinesnapshotting", 10));
    RESULT off = vbm({"-q", "controlvm", "vm", "poweroff"});
    EXPECT_EQ(0, off.exit_code) << off.out;
    // The snapshot would take 20 seconds, so a power-off that returns in under 5 cannot have
    // waited for it.
    EXPECT_LT(off.seconds, 5);
    EXPECT_EQ("poweroff", state("vm"));
    std::string taken;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) taken.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(taker, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which keeps it apart from the
    // expected failure code 1.
    EXPECT_EQ(1, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << taken;
    EXPECT_TRUE(has(taken, "canceled")) << taken;
    EXPECT_EQ("This machine does not have any snapshots\n",
              vbm({"-q", "snapshot", "vm", "list"}).out);
    EXPECT_EQ("", missing_in_order(vbox_log("vm"), {state_line("SUSPENDED", "SAVING"),
                                                    state_line("SAVING", "SUSPENDED"),
                                                    state_line("SUSPENDED", "POWERING_OFF")}))
        << vbox_log("vm");
}

// VM.cpp runs each virtual CPU in a thread of its own ("EMT" for one CPU,
// "EMT-0", "EMT-1", ... for more), beside the process's other threads.
TEST_F(VboxVm, RunsOneEmtPerVirtualCpuBesideOtherThreads) {
    struct CASE {
        const char* cpus;
        std::vector<std::string> emts;
    } cases[] = {{"1", {"EMT"}}, {"3", {"EMT-0", "EMT-1", "EMT-2"}}};
    make_vm("vm", false);
    scenario("guest threads 2\n");
    for (const CASE& c : cases) {
        // The number of CPUs is changed between two runs, while the VM is off, because settings
        // are locked as long as it runs.
        ASSERT_EQ(0, vbm({"-q", "modifyvm", "vm", "--cpus", c.cpus}).exit_code);
        start("vm");
        ASSERT_TRUE(wait_state("vm", "running"));
        std::string task = "/proc/" + std::to_string(vm_pid("vm")) + "/task";
        std::vector<std::string> names;
        DIR* d = opendir(task.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::string comm = slurp(task + "/" + e->d_name + "/comm");
            // The kernel ends the thread name in comm with a newline. It has to go, or "EMT" would
            // equal none of the names.
            if (!comm.empty()) comm.pop_back();
            names.push_back(comm);
        }
        if (d) closedir(d);
        // Besides the EMTs there are the process's first thread and the two the scenario asks for.
        // One CPU gives 1 + 1 + 2 = 4 threads, three CPUs give 1 + 3 + 2 = 6.
        EXPECT_EQ(1 + c.emts.size() + 2, names.size()) << c.cpus;
        for (const std::string& emt : c.emts)
            EXPECT_EQ(1, std::count(names.begin(), names.end(), emt)) << c.cpus << " " << emt;
        ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    }
}

TEST_F(VboxVm, BurnsCpuInItsChildrenWithinTheExecutionCap) {
    scenario("guest cpu 1\nguest children 2\n");
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    int pid = vm_pid("vm");
    EXPECT_EQ(2, child_count(pid));
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "cpuexecutioncap", "20"}).exit_code);
    EXPECT_TRUE(
        has(vbm({"-q", "showvminfo", "vm", "--machinereadable"}).out, "\ncpuexecutioncap=20\n"));
    // CPU time is counted as the difference of two readings, so what was burned before the cap was
    // set does not matter.
    double before = tree_cpu(pid), t0 = now_mono();
    usleep(1500000);
    double used = tree_cpu(pid) - before, wall = now_mono() - t0;
    // Three burners capped at 20% of one CPU each: well below three full CPUs.
    EXPECT_GT(used, 0.05) << used;
    // Over 1.5 seconds the limit is 3 * 0.2 * 1.5 + 0.35 = 1.25 CPU seconds, while three burners
    // without a cap could use up to 4.5. The 0.35 leaves room for an uneven spread over the short
    // time.
    EXPECT_LT(used, 3 * 0.2 * wall + 0.35) << used;
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}).exit_code);
    EXPECT_TRUE(wait_until([&] { return child_count(pid) == 0 && !pid_alive(pid); }, 5));
}

TEST_F(VboxVm, PollsDuringControlCallsAlwaysSeeAWholeState) {
    make_vm("vm", false);
    start("vm");
    ASSERT_TRUE(wait_state("vm", "running"));
    pid_t poller = fork();
    // The child polls while the parent sends commands, so reads fall in the middle of state
    // changes. A failed EXPECT in the child would not reach the parent's test result, so the exit
    // code carries the verdict.
    if (poller == 0) {
        const std::string ok =
            " running paused onlinesnapshotting deletingsnapshotlive deletingsnapshotlivepaused ";
        for (int i = 0; i < 60; ++i) {
            RESULT r = vbm({"-q", "showvminfo", "vm", "--machinereadable"});
            std::string st = state("vm");
            // The state is looked up with a blank on each side, so only a whole name from the list
            // matches: "snapshotting" alone would be refused though it is part of
            // "onlinesnapshotting".
            if (r.exit_code != 0 || st.empty() || !has(ok, " " + st + " ")) _exit(1);
        }
        _exit(0);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, vbm({"-q", "controlvm", "vm", "pause"}).exit_code);
        EXPECT_EQ(0, vbm({"-q", "snapshot", "vm", "take", "s" + std::to_string(i)}).exit_code);
        EXPECT_EQ(0, vbm({"-q", "controlvm", "vm", "resume"}).exit_code);
    }
    int status = 0;
    waitpid(poller, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string list = vbm({"-q", "snapshot", "vm", "list"}).out;
    for (const char* name : {"Name: s0 (", "Name: s1 (", "Name: s2 ("})
        EXPECT_TRUE(has(list, name)) << list;
    // The first and the last star being the same one means that no two snapshots are marked as
    // current.
    EXPECT_EQ(list.find('*'), list.rfind('*')) << list;
}

TEST_F(VboxVm, TwoHomesRunTwoVmsOfOneNameApart) {
    std::string home2 = root + "/home2";
    make_vm("vm", false);
    // make_vm works in the fixture's own home, so the second VM is created by hand in home2. It
    // also gets a base folder of its own, because both VMs have the same name and would otherwise
    // share their files.
    ASSERT_EQ(0,
              vbm({"-q", "createvm", "--name", "vm", "--basefolder", root + "/slot2", "--register"},
                  home2)
                  .exit_code);
    start("vm");
    start("vm", home2);
    EXPECT_TRUE(wait_state("vm", "running"));
    EXPECT_TRUE(wait_state("vm", "running", 10, home2));
    EXPECT_NE(vm_pid("vm"), vm_pid("vm", home2));
    // Only the second home's VM is powered off. The first must stay running and listed, while the
    // list of the second home becomes entirely empty.
    ASSERT_EQ(0, vbm({"-q", "controlvm", "vm", "poweroff"}, home2).exit_code);
    EXPECT_EQ("poweroff", state("vm", home2));
    EXPECT_EQ("running", state("vm"));
    EXPECT_TRUE(has(vbm({"-q", "list", "runningvms"}).out, "\"vm\" {"));
    EXPECT_EQ("", vbm({"-q", "list", "runningvms"}, home2).out);
}

TEST_F(VboxVm, VmProcessLeavesWhenItsHomeDisappears) {
    make_vm("vm", false);
    start("vm");
    int pid = vm_pid("vm");
    ASSERT_TRUE(pid_alive(pid));
    std::string cmd = "rm -rf '" + home + "'";
    // No command tells the VM to stop. Its home is deleted from under it, and the process has to
    // notice that by itself and exit within 5 seconds.
    ASSERT_EQ(0, system(cmd.c_str()));
    EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 5));
}

}  // namespace
