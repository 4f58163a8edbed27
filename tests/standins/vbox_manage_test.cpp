// The stand-in VBoxManage without a running VM: what it prints, the
// bookkeeping of machines and media, syntax checks, scripted faults and
// concurrent use of one home.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "vbox_stub.h"

using namespace vboxstub_test;

namespace {

// Plain, case-sensitive substring search. An empty part is found in every text, so a table that
// uses "" for "nothing to check" must skip the call, as OptionTablesAndWarningsFollowTheRelease
// does; an empty output needs a comparison with "".
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Adds nothing to the shared fixture; it only gives the tests below their suite name.
class VboxManage : public VboxStubTest {};

TEST_F(VboxManage, VersionHostinfoAndExtpacksFollowTheScenario) {
    // One call under one scenario. Every string in present must occur in the output and none of
    // those in absent, in no particular order; texts that must follow each other directly are
    // written as one string.
    struct CASE {
        const char* scenario;
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    };
    // An empty scenario means the default release, 7.2.22r175245. The newline at the start of
    // "\nProcessor count: " ties the text to the beginning of a line. "Processor online count: "
    // does not contain "Processor count:", so the no-processor-count case can ask for the one and
    // forbid the other.
    const CASE cases[] = {
        {"", {"-q", "--version"}, {"7.2.22r175245\n"}, {"error"}},
        {"version 4.2.0r80737\n", {"-q", "--version"}, {"4.2.0r80737\n"}, {"7.2.22"}},
        {"", {"-q", "list", "hostinfo"}, {"Host Information:", "\nProcessor count: "}, {"WARNING"}},
        {"hostinfo no-processor-count\n",
         {"-q", "list", "hostinfo"},
         {"Processor online count: "},
         {"Processor count:"}},
        {"vboxdrv-not-loaded\n",
         {"-q", "--version"},
         {"WARNING: The vboxdrv kernel module is not loaded.", "fixed.\n7.2.22r175245\n"},
         {}},
        {"hostinfo vboxdrv-warning\n",
         {"-q", "list", "hostinfo"},
         {"WARNING: The vboxdrv kernel module is not loaded.", "Processor count: "},
         {}},
        // VBoxManageList.cpp: 6.1's layout, and 7.0's with its crypto module line
        {"version 6.1.50r161033\n",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "VRDE Module:  VBoxVRDP\n"},
         {"Crypto Module"}},
        {"version 7.0.20r163906\n",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "VRDE Module:    VBoxVRDP\n",
          "Crypto Module:  VBoxPuelCrypto\n"},
         {}},
        {"version 7.1.10r169112\n",
         {"-q", "list", "extpacks"},
         {"VRDE Module:    VBoxVRDP\n", "Crypto Module:  VBoxPuelCrypto\n"},
         {}},
        {"extpack absent\n",
         {"-q", "list", "extpacks"},
         {"Extension Packs: 0"},
         {"Oracle VM VirtualBox Extension Pack", "VBoxVRDP"}},
    };
    for (const CASE& c : cases) {
        scenario(c.scenario);
        RESULT r = vbm(c.args);
        // The trace covers the checks after it, so a failure names the scenario and the last
        // argument, for example "extpack absent / extpacks".
        SCOPED_TRACE(std::string(c.scenario) + " / " + c.args.back());
        EXPECT_EQ(0, r.exit_code);
        for (const std::string& p : c.present) EXPECT_TRUE(has(r.out, p)) << r.out;
        for (const std::string& p : c.absent) EXPECT_FALSE(has(r.out, p)) << r.out;
    }
    // This case stands outside the table because has() cannot show that nothing was printed; only
    // equality with "" can.
    scenario("hostinfo empty\n");
    RESULT empty = vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ("", empty.out);
}

// Each release prints its own texts: the extension pack's name and remote
// desktop module, the LOGNAME warning (7.0.16 on), the C locale on hosts
// whose VBoxManage then prints nothing.
TEST_F(VboxManage, PersonalitiesPrintTheirReleasesTexts) {
    struct CASE {
        const char* scenario;
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    };
    // "VRDE Module:\n" with the newline right after the colon demands an empty value, which the
    // default 7.2.22 prints while 7.2.4 still names VBoxVRDP. The LOGNAME warning and the line
    // after it form one string, so the warning must come directly before the normal output. The
    // last case has the same logname-warning line under 7.0.14 and expects no warning: the release
    // decides, not the scenario alone.
    const CASE cases[] = {
        {"version 6.1.50r161033\n",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "VRDE Module:  VBoxVRDP\n"},
         {"Crypto"}},
        {"version 7.1.10r169112\n",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\n", "VBoxVRDP"},
         {}},
        {"version 7.2.4r170995\n",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VirtualBox Extension Pack\n", "VRDE Module:    VBoxVRDP\n",
          "Crypto Module:  VBoxPuelCrypto\n", "Version:        7.2.4\n"},
         {"Oracle VM"}},
        {"",
         {"-q", "list", "extpacks"},
         {"Pack no. 0:   Oracle VirtualBox Extension Pack\n", "VRDE Module:\n",
          "Version:        7.2.22\n"},
         {"VBoxVRDP", "VirtualBox RDP"}},
        {"version 7.0.20r163906\nlogname-warning\n",
         {"-q", "--version"},
         {"WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
          "id.\n7.0.20r163906\n"},
         {}},
        {"logname-warning\n",
         {"-q", "list", "hostinfo"},
         {"WARNING: Environment variable LOGNAME or USER does not correspond to effective user "
          "id.\nHost Information:"},
         {}},
        {"version 7.0.14r161095\nlogname-warning\n", {"-q", "--version"}, {"7.0.14"}, {"LOGNAME"}},
    };
    for (const CASE& c : cases) {
        // Each call must replace the scenario of the case before: "" after "version 7.2.4r170995"
        // has to bring back 7.2.22.
        scenario(c.scenario);
        RESULT r = vbm(c.args);
        SCOPED_TRACE(std::string(c.scenario) + " / " + c.args.back());
        EXPECT_EQ(0, r.exit_code);
        for (const std::string& p : c.present) EXPECT_TRUE(has(r.out, p)) << r.out;
        for (const std::string& p : c.absent) EXPECT_FALSE(has(r.out, p)) << r.out;
    }
}

TEST_F(VboxManage, CLocaleScenarioPrintsNothingUntranslatedUtf8Works) {
    scenario("c-locale-empty-output\n");
    const char* old = getenv("LC_ALL");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    // After this line old serves only to tell whether the variable was set at all.
    std::string saved = old ? old : "";
    for (const char* loc : {"C", "POSIX", "C.UTF-8"}) {
        setenv("LC_ALL", loc, 1);
        RESULT r = vbm({"-q", "list", "hostinfo"});
        EXPECT_EQ(0, r.exit_code) << loc;
        // Both sides are bools: the processor line must be there exactly when the locale is
        // C.UTF-8, and a locale that prints it wrongly fails just as one that lacks it.
        EXPECT_EQ(strcmp(loc, "C.UTF-8") == 0, has(r.out, "Processor count:")) << loc << r.out;
        // The check above would let some other text pass for C and POSIX, so these two are also
        // compared with the empty string.
        if (strcmp(loc, "C.UTF-8") != 0) {
            EXPECT_EQ("", r.out) << loc;
        }
    }
    // The environment belongs to the whole process, so later tests would inherit the last locale.
    // A variable that was unset is removed again rather than set to "", which is a different
    // state.
    old ? setenv("LC_ALL", saved.c_str(), 1) : unsetenv("LC_ALL");
}

// The option tables of the releases: --sataportcount left storagectl in 4.3,
// --audio-enabled came with 7.0 and --audio warns from 7.0.6, 7.1 refuses an
// unknown guest type as a command-line error. A refused line changes nothing.
TEST_F(VboxManage, OptionTablesAndWarningsFollowTheRelease) {
    // The exit codes tell the kinds of refusal apart: 2 for a storagectl syntax error, 1 for a
    // line modifyvm refuses. An empty present or absent means that side is not checked.
    struct CASE {
        const char* version;
        std::vector<std::string> args;  // after the VM name
        int exit_code;
        const char* present;
        const char* absent;
    };
    // Shared start of the storagectl cases. Element 0 is the command; the loop below puts the VM
    // name right after it.
    const std::vector<std::string> sata = {"storagectl", "--name",       "S",        "--add",
                                           "sata",       "--controller", "IntelAhci"};
    // Takes its first list by value, so appending leaves sata unchanged for the next case.
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // Several options are tried on both sides of the release that changed them. For --audio none,
    // 7.0.5 is silent and 7.0.20 warns; --audio-enabled is unknown to 7.0.5 and accepted by
    // 7.0.20. In the first case the end of the usage text and the error are one string, so the
    // usage must be printed before the error.
    const CASE cases[] = {
        {"6.1.50r161033", with(sata, {"--sataportcount", "1"}), 2,
         "[--portcount=count]\n    [--remove] [--rename=new-controller-name]\n\nVBoxManage: error: "
         "Unknown option: --sataportcount",
         "(0x"},
        {"7.2.22r175245", with(sata, {"--sataportcount", "1"}), 2,
         "VBoxManage: error: Unknown option: --sataportcount", "(0x"},
        {"4.2.18r88780", with(sata, {"--sataportcount", "1"}), 0, "", "error"},
        {"7.2.22r175245", with(sata, {"--portcount", "1"}), 0, "", "error"},
        {"6.1.50r161033", {"modifyvm", "--audio", "none"}, 0, "", "deprecated"},
        {"7.0.5r155595", {"modifyvm", "--audio", "none"}, 0, "", "deprecated"},
        {"7.0.20r163906",
         {"modifyvm", "--audio", "none"},
         0,
         "Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n",
         "error"},
        // modifyvm refuses with exit status 1 (VBoxManageModifyVM.cpp)
        {"6.1.50r161033",
         {"modifyvm", "--audio-enabled", "off"},
         1,
         "Unknown option: --audio-enabled",
         ""},
        {"7.0.5r155595", {"modifyvm", "--audio-enabled", "off"}, 1, "Unknown option", ""},
        {"7.0.5r155595", {"modifyvm", "--audio-driver", "none"}, 1, "Unknown option", ""},
        {"7.0.20r163906", {"modifyvm", "--audio-enabled", "off"}, 0, "", "Warning"},
        {"6.1.50r161033", {"modifyvm", "--audio", "default"}, 1, "Invalid --audio argument", ""},
        {"7.0.20r163906", {"modifyvm", "--audio", "default"}, 0, "", "error"},
        {"6.1.50r161033", {"modifyvm", "--drag-and-drop", "disabled"}, 1, "Unknown option", ""},
        {"7.0.0r154998", {"modifyvm", "--drag-and-drop", "disabled"}, 0, "", "error"},
        {"7.2.22r175245", {"modifyvm", "--hwvirtex", "off"}, 0, "", "error"},
    };
    for (const CASE& c : cases) {
        scenario(std::string("version ") + c.version + "\n");
        SCOPED_TRACE(std::string(c.version) + " " + c.args[1]);
        // The scenario is set first, so the machine is also created under the release being
        // tested. Each case gets a new machine, and no option carries over to the next.
        make_vm("vm", false);
        std::vector<std::string> argv = {"-q", c.args[0], "vm"};
        // {"modifyvm", "--audio", "none"} becomes -q modifyvm vm --audio none: element 0 went in
        // before the VM name, and the rest follows from element 1.
        argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
        RESULT r = vbm(argv);
        EXPECT_EQ(c.exit_code, r.exit_code) << r.out;
        if (*c.present) {
            EXPECT_TRUE(has(r.out, c.present)) << r.out;
        }
        // Without this guard has() would find "" in whatever was printed, and the EXPECT_FALSE
        // would fail for every case with nothing to forbid.
        if (*c.absent) {
            EXPECT_FALSE(has(r.out, c.absent)) << r.out;
        }
        if (c.args[0] == "storagectl") {
            // The machine already has "Hard Disk Controller", so an accepted storagectl must show
            // S at index 1. The comparison works both ways: after a refused line, S must not be
            // there.
            EXPECT_EQ(c.exit_code == 0, vm_info("vm", "storagecontrollername1") == "S");
        }
        // An ASSERT, because the next case creates a machine of the same name and would fail for a
        // misleading reason if this one stayed.
        ASSERT_EQ(0, vbm({"-q", "unregistervm", "vm", "--delete"}).exit_code);
    }
    // 7.1 refuses a type its list lacks (VBoxManageMisc.cpp, RTEXITCODE_FAILURE);
    // 7.0 stores it as given (VirtualBoxImpl.cpp). A known one is looked up
    // without case and stored as the list spells it (MachineImpl.cpp).
    const struct {
        const char* version;
        const char* ostype;
        const char* stored;  // "" when refused
    } types[] = {
        {"7.1.10r169112", "Bogus99_64", ""},
        {"7.1.10r169112", "Ubuntu64", ""},  // a family's name does not make a type
        {"7.1.10r169112", "ubuntu_64", "Ubuntu_64"},
        {"7.0.20r163906", "Bogus99_64", "Bogus99_64"},
        {"7.0.20r163906", "debian12_64", "Debian12_64"},
    };
    // stored plays two parts: "" marks a refusal, and it is also what vm_info must give
    // afterwards, since a refused createvm has registered no machine x to ask about.
    for (const auto& t : types) {
        scenario(std::string("version ") + t.version + "\n");
        RESULT r = vbm({"-q", "createvm", "--name", "x", "--basefolder", slot, "--ostype", t.ostype,
                        "--register"});
        bool refused = !*t.stored;
        EXPECT_EQ(refused ? 1 : 0, r.exit_code) << t.version << " " << t.ostype << r.out;
        EXPECT_EQ(refused, has(r.out,
                               "VBoxManage: error: Unknown or invalid guest OS type "
                               "given.\n"))
            << r.out;
        // The refusal is a plain command-line error. A result code in the form "(0x..." would mean
        // that the type had got as far as the API.
        EXPECT_FALSE(has(r.out, "(0x")) << r.out;
        EXPECT_EQ(t.stored, vm_info("x", "ostype")) << t.version << " " << t.ostype;
        // Frees the name x for the next type; after a refusal there is nothing to remove.
        if (!refused) vbm({"-q", "unregistervm", "x", "--delete"});
    }
    // modifyvm stores an unknown type as given in every release (MachineImpl.cpp)
    scenario("version 7.1.10r169112\n");
    make_vm("typed", false);
    EXPECT_EQ(0, vbm({"-q", "modifyvm", "typed", "--ostype", "Bogus99_64"}).exit_code);
    EXPECT_EQ("Bogus99_64", vm_info("typed", "ostype"));
}

TEST_F(VboxManage, ConfiguresAVmAsKeldrunDoesAndShowsEverySetting) {
    make_vm("job_1");
    // The steps run in this order on one machine, and some rely on earlier ones: the bandwidth
    // group must be added before its limit can be set. Others overwrite: the cable goes off and
    // then on, the limit from 1024G to 512K, and the listing below must show the last values.
    const std::vector<std::vector<std::string>> steps = {
        {"modifyvm", "job_1", "--description", "say \"hi\" $HOME `x` \\"},
        {"modifyvm", "job_1", "--cpus", "2"},
        {"modifyvm", "job_1", "--memory", "512"},
        {"modifyvm", "job_1", "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", "job_1", "--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4",
         "none"},
        {"modifyvm", "job_1", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", "job_1", "--usb", "off"},
        {"modifyvm", "job_1", "--uart1", "off", "--uart2", "off"},
        {"modifyvm", "job_1", "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", "job_1", "--audio-enabled", "off"},
        {"modifyvm", "job_1", "--clipboard", "disabled"},
        {"modifyvm", "job_1", "--draganddrop", "disabled"},
        {"modifyvm", "job_1", "--hwvirtex", "off"},
        {"bandwidthctl", "job_1", "add", "job_1_net", "--type", "network", "--limit", "1024G"},
        {"modifyvm", "job_1", "--cableconnected1", "on"},
        {"modifyvm", "job_1", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
         "default", "--vrdeauthtype", "null", "--vrdeport", "5901", "--vrdeaddress", "127.0.0.1"},
        {"bandwidthctl", "job_1", "set", "job_1_net", "--limit", "512K"},
        {"modifyvm", "job_1", "--nicspeed1", "0"},
    };
    // No scenario is set, so the steps run under the default release. A setting that succeeds
    // prints nothing, hence the comparison with ""; even a deprecation warning would fail it. s[2]
    // names the option, or add and set for bandwidthctl.
    for (const auto& s : steps) {
        std::vector<std::string> args{"-q"};
        args.insert(args.end(), s.begin(), s.end());
        RESULT r = vbm(args);
        EXPECT_EQ(0, r.exit_code) << s[2] << ": " << r.out;
        EXPECT_EQ("", r.out) << s[2];
    }
    // One listing after all steps checks the stored state. In the description, quotes and
    // backslashes come back escaped while $ and ` stay as they are. The port that was set appears
    // in vrdeports as "5901"; vrdeport is -1 on this machine, which is powered off.
    RESULT info = vbm({"-q", "showvminfo", "job_1", "--machinereadable"});
    for (const char* want :
         {"name=\"job_1\"\n", "description=\"say \\\"hi\\\" $HOME `x` \\\\\"\n", "cpus=2\n",
          "memory=512\n", "boot1=\"disk\"\n", "cableconnected1=\"on\"\n", "hwvirtex=\"off\"\n",
          "vrde=\"on\"\n", "vrdeport=-1\n", "vrdeports=\"5901\"\n", "vrdeaddress=\"127.0.0.1\"\n",
          "BandwidthGroup0=\"job_1_net\",Network,512K\n", "VMState=\"poweroff\"\n",
          "\"Hard Disk Controller-0-0\"=\"", "SharedFolderNameMachineMapping1=\"shared\"\n"})
        EXPECT_TRUE(has(info.out, want)) << want << "\n" << info.out;
    // keys 6.1 to 7.1 never print (VBoxManageInfo.cpp)
    EXPECT_FALSE(has(info.out, "vrdeauthlibrary=")) << info.out;
    EXPECT_FALSE(has(info.out, "vrdeextpack=")) << info.out;
    EXPECT_TRUE(exists(slot + "/job_1/job_1.vbox"));
}

TEST_F(VboxManage, RecordsEveryCallsArgumentsInOrder) {
    // A base folder of the test's own: without one the VM's folder goes into
    // $HOME/VirtualBox VMs, shared by every run.
    vbm({"-q", "createvm", "--name", "a \"b\" $c", "--basefolder", home, "--register"});
    vbm({"-q", "list", "vms"});
    std::string log = slurp(home + "/vbox-stub/calls.jsonl");
    // The name holds quotes, a space and a dollar sign, so the record must escape the quotes as
    // JSON does and keep the name as one argument. The record starts with the program name,
    // followed by each argument as given. home is inserted unescaped, so its path must hold no
    // character that JSON would escape.
    size_t first = log.find(
        "\"argv\":[\"VBoxManage\",\"-q\",\"createvm\",\"--name\",\"a \\\"b\\\" "
        "$c\",\"--basefolder\",\"" +
        home + "\",\"--register\"]");
    size_t second = log.find("\"argv\":[\"VBoxManage\",\"-q\",\"list\",\"vms\"]");
    // Both positions must be asserted before they are compared: npos is the largest size_t, so a
    // missing second record would otherwise pass as coming after the first.
    ASSERT_NE(std::string::npos, first) << log;
    ASSERT_NE(std::string::npos, second) << log;
    EXPECT_LT(first, second);
    EXPECT_TRUE(has(log, "{\"time\":"));
}

TEST_F(VboxManage, RejectsBadCommandLinesAsVirtualBoxDoes) {
    make_vm("vm", false);
    // The lines go wrong in different ways: an unknown command, option or action, a value outside
    // the allowed words, a number that is not one, a missing value (--memory) and a missing
    // required option (createvm without --name). Each has to be turned down before it reaches an
    // object.
    const std::vector<std::vector<std::string>> bad = {
        {"-q", "modifyvm", "vm", "--no-such-option", "1"},
        {"-q", "modifyvm", "vm", "--acpi", "yes"},
        // one session for the line: the first refusal discards what came before
        {"-q", "modifyvm", "vm", "--acpi", "off", "--cpus", "two"},
        {"-q", "modifyvm", "vm", "--cpus", "two"},
        {"-q", "modifyvm", "vm", "--boot1", "cdrom"},
        {"-q", "modifyvm", "vm", "--natpf1", "rule,tcp,127.0.0.1,notaport,,80"},
        {"-q", "modifyvm", "vm", "--memory"},
        {"-q", "storagectl", "vm", "--name", "X", "--add", "firewire"},
        {"-q", "createvm", "--basefolder", "/tmp"},
        {"-q", "startvm", "vm", "--type", "invisible"},
        {"-q", "snapshot", "vm", "snap"},
        {"-q", "controlvm", "vm", "freeze"},
        {"-q", "bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "fast"},
        {"-q", "nosuchcommand"},
    };
    // The shortest line has only two arguments, so args[3] may be read only after args[1] has
    // proved to be "modifyvm"; the order of the two conditions below matters.
    for (const auto& args : bad) {
        RESULT r = vbm(args);
        SCOPED_TRACE(args[1] + " " + args.back());
        // modifyvm's handler fails at its end (exit 1), except for a boot
        // device, which it returns as a syntax error (VBoxManageModifyVM.cpp)
        bool modify = args[1] == "modifyvm" && args[3] != "--boot1";
        EXPECT_EQ(modify ? 1 : 2, r.exit_code) << r.out;
        EXPECT_TRUE(has(r.out, "VBoxManage: error: ")) << r.out;
        // Syntax errors carry no result code, which sets them apart from the failures on missing
        // or busy objects tested next.
        EXPECT_FALSE(has(r.out, "(0x")) << r.out;
    }
    // Besides the printed error, each refused line is recorded in a log of its own under the home,
    // where a caller's wrong options can be found afterwards.
    std::string errors = slurp(home + "/vbox-stub/syntax-errors.jsonl");
    EXPECT_TRUE(has(errors, "\"--no-such-option\"")) << errors;
    EXPECT_TRUE(has(errors, "\"nosuchcommand\"")) << errors;
    // The rejected lines changed nothing.
    EXPECT_EQ("floppy", vm_info("vm", "boot1"));
    // This is the check for "--acpi off --cpus two": the first option was valid by itself, yet it
    // must not be stored.
    EXPECT_EQ("on", vm_info("vm", "acpi"));
}

TEST_F(VboxManage, ReportsMissingAndDuplicateObjectsWithTheirResultCodes) {
    // One release is fixed for the whole table, so the exact error texts do not depend on the
    // default version.
    scenario("version 7.0.20r163906\n");
    make_vm("vm", false);
    struct CASE {
        std::vector<std::string> args;
        const char* text;
    };
    // An argument that starts with SLOT stands for a path under slot and is filled in before the
    // call. The two numeric cases lie above the upper limits: 3000000 MB against 2097152, and 65
    // CPUs against 64. They are readable numbers, so they fail with a result code and not as
    // syntax errors.
    const CASE cases[] = {
        {{"-q", "showvminfo", "ghost", "--machinereadable"},
         "VBoxManage: error: Could not find a registered machine named 'ghost'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox"},
        {{"-q", "unregistervm", "ghost", "--delete"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"-q", "createvm", "--name", "vm", "--basefolder", "SLOT", "--register"},
         "already exists\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"-q", "storagectl", "vm", "--name", "IDE Controller", "--remove"},
         "Could not find a storage controller named 'IDE Controller'"},
        {{"-q", "storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"},
         "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"-q", "bandwidthctl", "vm", "remove", "vm_net"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"-q", "showhdinfo", "SLOT/nothing.vdi"}, "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"-q", "closemedium", "disk", "SLOT/nothing.vdi"}, "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {{"-q", "closemedium", "disk", "SLOT/vm.vdi"}, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {{"-q", "snapshot", "vm", "delete", "nope"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {{"-q", "controlvm", "vm", "pause"}, "Machine 'vm' is not currently running"},
        // Numbers VBoxManage reads, beyond what the machine takes (MachineImpl.cpp).
        {{"-q", "modifyvm", "vm", "--memory", "3000000"},
         "Invalid RAM size: 3000000 MB (must be in range [4, 2097152] MB)\nVBoxManage: error: "
         "Details: code NS_ERROR_INVALID_ARG (0x80070057)"},
        {{"-q", "modifyvm", "vm", "--cpus", "65"},
         "Invalid virtual CPU count: 65 (must be in range [1, 64])\nVBoxManage: error: Details: "
         "code NS_ERROR_INVALID_ARG (0x80070057)"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = c.args;
        // Works on a copy, since the table is const. compare() looks at no more than four
        // characters and copes with shorter arguments; substr(4) is reached only when those four
        // are there. "SLOT/vm.vdi" becomes slot + "/vm.vdi", and a bare "SLOT" becomes slot.
        for (std::string& a : args)
            if (a.compare(0, 4, "SLOT") == 0) a = slot + a.substr(4);
        RESULT r = vbm(args);
        SCOPED_TRACE(args[2]);
        // A failure of an object or its value ends with 1, whereas most syntax errors in the test
        // above end with 2.
        EXPECT_EQ(1, r.exit_code);
        EXPECT_TRUE(has(r.out, c.text)) << r.out;
    }
}

TEST_F(VboxManage, SnapshotListOfAVmWithoutSnapshots) {
    make_vm("vm", false);
    RESULT r = vbm({"-q", "snapshot", "vm", "list"});
    // An empty list is reported with exit status 1 even though nothing went wrong, so a caller has
    // to look at the text to tell it from a real failure.
    EXPECT_EQ("This machine does not have any snapshots\n", r.out);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(
        has(vbm({"-q", "snapshot", "vm", "restorecurrent"}).out, "does not have any snapshots"));
}

// showSnapshots (VBoxManageInfo.cpp): 6.1 gives every description lines of
// its own; 7.0 keeps a one-line description beside its label.
TEST_F(VboxManage, SnapshotListPutsDescriptionsAsTheReleaseDoes) {
    struct CASE {
        const char* version;
        const char* description;
        const char* listed;
    };
    // The line breaks in the expected text carry the test: the description either follows the
    // label on the same line or starts on the next one at the left margin. Under 7.0.20 the break
    // inside "fresh\ninstall" is enough to switch to the second form.
    const CASE cases[] = {
        {"6.1.50r161033", "fresh install", "\n   Description:\nfresh install\n"},
        {"7.0.20r163906", "fresh install", "\n   Description: fresh install\n"},
        {"7.0.20r163906", "fresh\ninstall", "\n   Description:\nfresh\ninstall\n"},
    };
    // One machine serves all the cases, and only the release that lists its snapshots changes.
    make_vm("vm", false);
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.description);
        scenario(std::string("version ") + c.version + "\n");
        ASSERT_EQ(
            0,
            vbm({"-q", "snapshot", "vm", "take", "s", "--description", c.description}).exit_code);
        RESULT r = vbm({"-q", "snapshot", "vm", "list"});
        EXPECT_TRUE(has(r.out, c.listed)) << r.out;
        // Removes the snapshot so that the next list holds one entry only, with the text of its
        // own case.
        ASSERT_EQ(0, vbm({"-q", "snapshot", "vm", "delete", "s"}).exit_code);
    }
}

TEST_F(VboxManage, ShowhdinfoNamesTheVmUsingTheDisk) {
    make_vm("user_vm", false);
    // The UUID is read back from the machine because the test does not choose it.
    std::string uuid = vm_info("user_vm", "UUID");
    RESULT r = vbm({"-q", "showhdinfo", slot + "/user_vm.vdi"});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_TRUE(has(r.out, "In use by VMs:  user_vm (UUID: " + uuid + ")\n")) << r.out;
    // A file VirtualBox does not know is shown, but used by no VM.
    spit(slot + "/loose.vdi", "x");
    // The one byte in this file is no disk image; the call must succeed all the same, without a
    // user and without an error code.
    RESULT loose = vbm({"-q", "showhdinfo", slot + "/loose.vdi"});
    EXPECT_EQ(0, loose.exit_code);
    EXPECT_FALSE(has(loose.out, "(UUID: ")) << loose.out;
    EXPECT_FALSE(has(loose.out, "VBOX_E_")) << loose.out;
    // The same disk gave a normal answer above, so the mismatch text can come only from the
    // scenario. The exit status is not checked here.
    scenario("showhdinfo uuid-mismatch\n");
    EXPECT_TRUE(
        has(vbm({"-q", "showhdinfo", slot + "/user_vm.vdi"}).out, "does not match the value"));
}

// A bandwidth group limits the cards attached to it: 6.1 spells the option
// --nicbandwidthgroup, 7.0 on also --nic-bandwidth-group; a group a card uses
// cannot be removed, and goes with the VM.
TEST_F(VboxManage, NetworkCardJoinsABandwidthGroupThatThenCannotBeRemoved) {
    struct CASE {
        const char* version;
        bool hyphenated;
    };
    for (CASE c :
         {CASE{"6.1.50r161033", false}, CASE{"7.0.20r163906", true}, CASE{"7.1.10r169112", true}}) {
        SCOPED_TRACE(c.version);
        scenario(std::string("version ") + c.version + "\n");
        make_vm("vm", false);
        // An ASSERT, since the rest of the round needs the group.
        ASSERT_EQ(0, vbm({"-q", "bandwidthctl", "vm", "add", "vm_net", "--type", "network",
                          "--limit", "1024G"})
                         .exit_code);
        // The option itself is known to all three releases; only the group is missing. The refusal
        // therefore carries the result code for a missing object and is not a syntax error.
        RESULT unknown = vbm({"-q", "modifyvm", "vm", "--nicbandwidthgroup1", "other"});
        EXPECT_EQ(1, unknown.exit_code);
        EXPECT_TRUE(has(unknown.out, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << unknown.out;
        RESULT hyphen = vbm({"-q", "modifyvm", "vm", "--nic-bandwidth-group1", "vm_net"});
        EXPECT_EQ(c.hyphenated ? 0 : 1, hyphen.exit_code) << hyphen.out;
        // The unhyphenated form must work in each of the releases. Under 6.1 this is the call that
        // attaches the card; under the others the card has already joined the group and is given
        // the same one again.
        EXPECT_EQ(0, vbm({"-q", "modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).exit_code);
        EXPECT_TRUE(has(vbm({"-q", "showvminfo", "vm"}).out, "Bandwidth group: vm_net\n"));
        RESULT in_use = vbm({"-q", "bandwidthctl", "vm", "remove", "vm_net"});
        EXPECT_EQ(1, in_use.exit_code);
        EXPECT_TRUE(has(in_use.out, "The bandwidth group 'vm_net' is still in use")) << in_use.out;
        EXPECT_TRUE(has(in_use.out, "VBOX_E_OBJECT_IN_USE (0x80bb000c)")) << in_use.out;
        // "none" detaches the card, after which the removal that was refused above must succeed.
        EXPECT_EQ(0, vbm({"-q", "modifyvm", "vm", "--nicbandwidthgroup1", "none"}).exit_code);
        EXPECT_TRUE(has(vbm({"-q", "showvminfo", "vm"}).out, "Bandwidth group: none\n"));
        EXPECT_EQ(0, vbm({"-q", "bandwidthctl", "vm", "remove", "vm_net"}).exit_code);
        // The group is created and attached once more so that the machine is deleted while its
        // group is in use. Unregistering must not be stopped by that, and the next round starts
        // again with the same names.
        ASSERT_EQ(0, vbm({"-q", "bandwidthctl", "vm", "add", "vm_net", "--type", "network",
                          "--limit", "1024G"})
                         .exit_code);
        EXPECT_EQ(0, vbm({"-q", "modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).exit_code);
        EXPECT_EQ(0, vbm({"-q", "unregistervm", "vm", "--delete"}).exit_code);
    }
}

TEST_F(VboxManage, UnregisterWithDeleteRemovesSettingsLogsAndOnlyItsOwnDisks) {
    make_vm("vm");
    make_vm("other", false);
    // The log folder is made here because the log file is written straight into it; the machine's
    // own folder already exists from make_vm.
    mkdir((slot + "/vm/Logs").c_str(), 0755);
    spit(slot + "/vm/Logs/VBox.log", "log\n");
    // A disk also attached to another VM must survive.
    spit(slot + "/shared.vdi", "s");
    // Attaches the same disk file to both machines. Once vm is gone, other still uses it, and that
    // is what must keep the file from being deleted.
    for (const char* vm : {"vm", "other"}) {
        ASSERT_EQ(0, vbm({"-q", "storagectl", vm, "--name", "SATA", "--add", "sata", "--controller",
                          "IntelAhci", "--portcount", "1"})
                         .exit_code);
        ASSERT_EQ(0, vbm({"-q", "storageattach", vm, "--storagectl", "SATA", "--port", "0",
                          "--device", "0", "--type", "hdd", "--medium", slot + "/shared.vdi"})
                         .exit_code);
    }
    RESULT r = vbm({"-q", "unregistervm", "vm", "--delete"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    // The whole progress line is expected, as deleting reports its progress even when it is done
    // at once.
    EXPECT_TRUE(has(r.out, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%"));
    EXPECT_FALSE(exists(slot + "/vm/vm.vbox"));
    EXPECT_FALSE(exists(slot + "/vm/Logs/VBox.log"));
    // Only vm used this disk, so it is deleted with the machine, unlike shared.vdi.
    EXPECT_FALSE(exists(slot + "/vm.vdi"));
    EXPECT_TRUE(exists(slot + "/shared.vdi"));
    EXPECT_TRUE(exists(slot + "/vm.img"));  // floppies are only detached
    EXPECT_TRUE(has(vbm({"-q", "showvminfo", "vm"}).out, "VBOX_E_OBJECT_NOT_FOUND"));
    // The floppy is no longer known; closing it by file still deletes it.
    EXPECT_EQ(0, vbm({"-q", "closemedium", "floppy", slot + "/vm.img", "--delete"}).exit_code);
    EXPECT_FALSE(exists(slot + "/vm.img"));
}

TEST_F(VboxManage, RegistervmBringsBackAnUnregisteredVmWithItsMedia) {
    make_vm("vm", false);
    std::string uuid = vm_info("vm", "UUID");
    ASSERT_EQ(0, vbm({"-q", "unregistervm", "vm"}).exit_code);
    // Without --delete the settings file stays on disk, and registervm below reads the machine
    // back from it.
    EXPECT_TRUE(exists(slot + "/vm/vm.vbox"));
    // The disk can still be shown, but it must no longer name a machine as its user.
    EXPECT_FALSE(has(vbm({"-q", "showhdinfo", slot + "/vm.vdi"}).out, "In use by VMs"));
    RESULT r = vbm({"-q", "registervm", slot + "/vm/vm.vbox"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    // The same UUID shows that the machine was restored from its file and not created anew under
    // the old name.
    EXPECT_EQ(uuid, vm_info("vm", "UUID"));
    EXPECT_TRUE(
        has(vbm({"-q", "showhdinfo", slot + "/vm.vdi"}).out, "In use by VMs:  vm (UUID: " + uuid));
    // Two ways to fail: the first file belongs to a machine that is registered by now, the second
    // does not exist.
    EXPECT_TRUE(has(vbm({"-q", "registervm", slot + "/vm/vm.vbox"}).out, "already exists"));
    EXPECT_TRUE(has(vbm({"-q", "registervm", slot + "/none/none.vbox"}).out, "VBOX_E_FILE_ERROR"));
}

// VirtualBox checks a rule only against the adapter's own rules
// (NATEngineImpl.cpp): a busy host port and another VM's rule pass.
TEST_F(VboxManage, PortForwardingRulesConflictOnlyWithinTheirAdapter) {
    make_vm("vm", false);
    make_vm("vm2", false);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the structure, so the port is 0 and the kernel picks a free one.
    // getsockname() then reads back which port it was, with len holding the size of the buffer on
    // the way in.
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string busy = std::to_string(ntohs(sa.sin_port));
    // The socket is still listening during this call, so the port really is taken on the host
    // while the rule is added.
    EXPECT_EQ(0, vbm({"-q", "modifyvm", "vm", "--natpf1", "keldrun,tcp,127.0.0.1," + busy + ",,80"})
                     .exit_code);
    close(fd);
    // The rule is listed as it was given, with the guest address left empty between the two
    // commas.
    EXPECT_EQ("keldrun,tcp,127.0.0.1," + busy + ",,80", vm_info("vm", "Forwarding(0)"));
    // Same host address and port as the rule of vm, but on another machine, so there is no
    // conflict.
    EXPECT_EQ(
        0,
        vbm({"-q", "modifyvm", "vm2", "--natpf1", "r2,tcp,127.0.0.1," + busy + ",,22"}).exit_code);
    // On vm itself the new name r3 does not help, because the host address and port are those of
    // the first rule.
    RESULT same = vbm({"-q", "modifyvm", "vm", "--natpf1", "r3,tcp,127.0.0.1," + busy + ",,22"});
    EXPECT_EQ(1, same.exit_code);
    EXPECT_TRUE(has(same.out, "A NAT rule for this host port and this host IP already exists"))
        << same.out;
    EXPECT_TRUE(has(same.out, "(0x80070057)")) << same.out;
    // The opposite case: other ports, but the name keldrun is already taken on this adapter.
    EXPECT_TRUE(has(vbm({"-q", "modifyvm", "vm", "--natpf1", "keldrun,tcp,,1,,2"}).out,
                    "A NAT rule of this name already exists"));
}

TEST_F(VboxManage, ScriptedFaultsFireForTheirCallsOnly) {
    struct CASE {
        const char* rule;
        std::vector<std::string> args;
        // The length of this list is also the number of calls made; {false, true, true} means
        // three calls of which the first succeeds.
        std::vector<bool> fails;  // per successive call
        const char* text;
    };
    // A rule names a command, optionally with its subject, then the error and optionally when it
    // applies. "list" also hits list extpacks, while "list:extpacks" leaves list hostinfo alone.
    // The error may be a number or a name: VBOX_E_FILE_ERROR is printed as (0x80bb0004). "first 2"
    // ends after two calls, "from-call 2" spares the first, and "from-time 3600" is not reached
    // during the test.
    const CASE cases[] = {
        {"fail list:hostinfo 0x80BB0007 first 2",
         {"-q", "list", "hostinfo"},
         {true, true, false},
         "(0x80bb0007)"},
        {"fail list 0x80080005",
         {"-q", "list", "extpacks"},
         {true, true},
         "CO_E_SERVER_EXEC_FAILURE (0x80080005)"},
        {"fail --version VBOX_E_FILE_ERROR from-call 2",
         {"-q", "--version"},
         {false, true, true},
         "(0x80bb0004)"},
        {"fail list:extpacks 0x80BB0001 first 5", {"-q", "list", "hostinfo"}, {false}, "(0x"},
        {"fail --version 0x80BB0001 from-time 3600", {"-q", "--version"}, {false}, "(0x"},
    };
    int n = 0;
    for (const CASE& c : cases) {
        std::string fresh = root + "/home-" + std::to_string(++n);  // counters start again
        scenario(std::string(c.rule) + "\n");
        for (size_t i = 0; i < c.fails.size(); ++i) {
            // The second argument runs the call on this case's own home. All calls of a case share
            // it, so that the calls counted there add up.
            RESULT r = vbm(c.args, fresh);
            SCOPED_TRACE(std::string(c.rule) + " call " + std::to_string(i + 1));
            EXPECT_EQ(c.fails[i], has(r.out, c.text)) << r.out;
            EXPECT_EQ(c.fails[i] ? 1 : 0, r.exit_code);
        }
    }
    scenario("rpc-unavailable --version\n");
    RESULT rpc = vbm({"-q", "--version"});
    EXPECT_TRUE(has(rpc.out, "RPC_S_SERVER_UNAVAILABLE")) << rpc.out;
    // This failure is printed by name only, without a result code in parentheses, so a caller that
    // searches for "(0x" will not notice it.
    EXPECT_FALSE(has(rpc.out, "(0x")) << rpc.out;
    scenario("hang --version 0.6\n");
    RESULT slow = vbm({"-q", "--version"});
    // Only a lower bound is checked, since a busy host can make the call take longer. After the
    // delay the answer must be the normal one, with nothing added.
    EXPECT_GE(slow.seconds, 0.6);
    EXPECT_EQ("7.2.22r175245\n", slow.out);
}

TEST_F(VboxManage, ABadScenarioLineFailsEveryCallAndSaysWhy) {
    // The first line is valid and the second is not. The guest line has nothing to do with
    // --version, yet the call fails: the whole scenario is read before any command runs. The
    // message counts lines from 1 and quotes the one it could not read.
    scenario("version 7.0.20r1\nguest cpu lots\n");
    RESULT r = vbm({"-q", "--version"});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(has(r.out, "scenario line 2 not understood: guest cpu lots")) << r.out;
}

// A scenario cannot make a release print an error name its err.h lacks.
TEST_F(VboxManage, PowerUpErrorNamesAreOnlyThoseTheReleaseDefines) {
    // The same name can be valid in one release and not in another: VERR_VMX_MSR_VMXON_DISABLED
    // passes for 5.2.44 and is refused for 6.1.50.
    struct CASE {
        const char* version;
        const char* name;
        bool defined;
    } cases[] = {
        {"5.2.44r139111", "VERR_VMX_MSR_VMXON_DISABLED", true},
        {"6.1.50r161033", "VERR_VMX_MSR_VMXON_DISABLED", false},
        {"7.2.22r175245", "VERR_VMX_MSR_LOCKED_OR_DISABLED", false},
        {"7.2.22r175245", "VERR_VMX_MSR_SMX_VMXON_DISABLED", false},
        {"6.1.50r161033", "VERR_VMX_MSR_ALL_VMX_DISABLED", true},
        {"7.1.10r169112", "VERR_SVM_HOST_SVME_NOT_ENABLED", false},
        {"7.2.22r175245", "VERR_SVM_HOST_SVME_NOT_ENABLED", true},
    };
    for (const CASE& c : cases) {
        scenario(std::string("version ") + c.version + "\nstartvm-error " + c.name + "\n");
        // No machine is started. A wrong name is refused as soon as the scenario is read, so even
        // --version shows it.
        RESULT r = vbm({"-q", "--version"});
        EXPECT_EQ(c.defined ? 0 : 1, r.exit_code) << c.version << " " << c.name << ": " << r.out;
        EXPECT_EQ(!c.defined, has(r.out, std::string("defines no ") + c.name))
            << c.version << ": " << r.out;
    }
}

// A scenario's runtime error is one the release raises itself, or a fatal one.
TEST_F(VboxManage, RuntimeErrorsAreOnlyThoseTheReleaseRaises) {
    // An id known to the release is accepted, with or without a number after it; that number must
    // be above zero, so 2.5 passes while 0 and "soon" do not. With "fatal" an id outside the
    // release's list is accepted too, and text may follow, but an id containing a quote is still
    // refused.
    struct CASE {
        const char* version;
        const char* line;
        bool accepted;
    } cases[] = {
        {"7.1.10r169112", "at 1 runtime-error DevATA_FILESTALE", true},
        {"6.1.50r161033", "at 1 runtime-error DevATA_FILESTALE", false},
        {"6.1.50r161033", "at 1 runtime-error DrvVD_DISKFULL 2.5", true},
        {"7.2.22r175245", "at 1 runtime-error DrvVD_DISKFUL", false},
        {"7.2.22r175245", "at 1 runtime-error HostMemoryLow soon", false},
        {"7.2.22r175245", "at 1 runtime-error HostMemoryLow 0", false},
        {"7.2.22r175245", "at 1 runtime-error AnyId fatal Some words", true},
        {"7.2.22r175245", "at 1 runtime-error Bad'Id fatal", false},
    };
    for (const CASE& c : cases) {
        scenario(std::string("version ") + c.version + "\n" + c.line + "\n");
        RESULT r = vbm({"-q", "--version"});
        // Only the exit status is compared; --version again serves to have the scenario read.
        EXPECT_EQ(c.accepted ? 0 : 1, r.exit_code) << c.version << " " << c.line << ": " << r.out;
    }
}

TEST_F(VboxManage, ConcurrentCallsOnOneHomeLoseNoMachine) {
    const int n = 8;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child makes one call and leaves through _exit, which runs no destructors and no
            // exit handlers. It must neither go on with the test nor take down the fixture that
            // the parent still uses.
            RESULT r = vbm({"-q", "createvm", "--name", "vm" + std::to_string(i), "--basefolder",
                            slot, "--register"});
            _exit(r.exit_code);
        }
        kids.push_back(pid);
    }
    // All children must have finished before the list is read, or a machine still being created
    // would look like a lost one.
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // Exit codes alone would not reveal a loss: if two calls read the same list and each wrote
    // back its own version, both could return 0 while one machine disappeared. The quotes around
    // the name make each search match one machine exactly.
    RESULT list = vbm({"-q", "list", "vms"});
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(has(list.out, "\"vm" + std::to_string(i) + "\" {")) << list.out;
}

}  // namespace
