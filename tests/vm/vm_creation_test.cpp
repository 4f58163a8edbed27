// create_vm with the fake VBoxManage: every row's command text, the optional
// rows, the acceleration decision, the floppy image, ports, and what a
// failing row does.
#include <dirent.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "floppyio/floppy_io.h"
#include "lib/error_codes.h"
#include "vm_fixture.h"

namespace {

// Each test changes the job settings, host features or VirtualBox version held in the shared
// fixture, calls create(), and compares the result with three records: the calls the fake
// recorded, the lines of the replay file, and the text written to stderr. The settings must be in
// place before create(), since the command lines are built from them during that call. Tests that
// loop over cases declare a new SCRIPTED_VBOX in each turn, so that its counts cover one creation,
// while vm and aid carry over from case to case.
class Creation : public VmTest {
  protected:
    // The base constructor has already pointed vm.init_data at aid, so a test may still change aid
    // up to the call of create(). The features include vmx and no hypervisor, a host where
    // hardware acceleration stays on. Several expected texts below repeat these values, such as
    // "--cpus 2", "slot#3" and "vm_floppy_3.img".
    Creation() {
        vm.vm_description = "wu_1234_0";
        vm.cpu_count = "2";
        vm.settings.memory_size_mb = "2048";
        vm.settings.os_name = "Linux26";
        vm.disk_image_file = "vm_image.vdi";
        vm.floppy_image_file = "vm_floppy_3.img";
        aid.slot = 3;
        strcpy(aid.host_info.p_features, "fpu vme de pse tsc msr pae vmx sse2");
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
    }
    // captured() replaces log instead of adding to it, so after several creations log holds the
    // text of the last one only. The capture is ended before returning, so a test can read log at
    // once and start another creation.
    int create() {
        capture();
        int rc = vm.create_vm();
        captured();
        return rc;
    }
    // Splits the replay file of the test's directory into lines. Only text ended by a newline
    // counts: "a\nb\n" gives two lines, "a\nb" gives just "a". A missing file reads as empty text
    // and gives no lines, which then fails the comparison with the expected list.
    std::vector<std::string> replay() const {
        std::vector<std::string> lines;
        std::string text = read_text_file("vbox_replay.txt");
        size_t begin = 0, end;
        while ((end = text.find('\n', begin)) != std::string::npos) {
            lines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return lines;
    }
    // Looks at the fixture's own vbox, not at a SCRIPTED_VBOX declared inside a test. The start is
    // given as plain words without the quotes that the replay file shows.
    bool ran(const std::string& start) const { return vbox.count(start) > 0; }
};

// Calls of `v` that begin with `start` and hold `words` somewhere.
int calls_with(const SCRIPTED_VBOX& v, const std::string& start, const std::string& words) {
    // Counts calls, not occurrences: a call that holds the words twice still adds one. rfind with
    // position 0 can match only at the very start, so it is a prefix test, and its bool result is
    // added as 0 or 1.
    int n = 0;
    for (const std::vector<std::string>& c : v.calls) {
        std::string line = SCRIPTED_VBOX::joined(c);
        n += line.rfind(start, 0) == 0 && line.find(words) != std::string::npos;
    }
    return n;
}

// The trailing space matters, because the network options are appended directly and the whole line
// is compared character by character. The first two values come from the constructor's cpu_count
// and memory_size_mb.
const std::string REQUIRED_HEAD =
    "--cpus 2 --memory 2048 --acpi on --ioapic on --boot1 disk --boot2 none --boot3 none "
    "--boot4 none ";
// "--audio-enabled" fits the fixture's default version 7.0.20. A default older than 7.0.6 would
// need "--audio none" here.
const std::string OPTIONAL_LINE =
    "--description \"wu_1234_0\" --usb off --uart1 off --uart2 off --lpt1 off --lpt2 off "
    "--audio-enabled off --clipboard disabled --draganddrop disabled ";

// The bandwidth group first, for the card to be attached to it; what must
// succeed on one command line, what may fail on another.
TEST_F(Creation, PlainJobRunsEveryBaseRowInOrder) {
    EXPECT_EQ(create(), 0);
    const std::string S = slot();
    const std::string M = "VBoxManage -q modifyvm \"kavro_0123456789abcdef\" ";
    // Comparing the whole list also catches an additional row, a missing one or a changed order,
    // which counting single commands would not.
    EXPECT_EQ(replay(),
              (std::vector<std::string>{
                  "VBoxManage -q createvm --name \"kavro_0123456789abcdef\" --basefolder \"" + S +
                      "\" --ostype \"Linux26\" --register",
                  "VBoxManage -q bandwidthctl \"kavro_0123456789abcdef\" add "
                  "\"kavro_0123456789abcdef_net\" --type network --limit 1024G ",
                  M + REQUIRED_HEAD +
                      "--nic1 nat --natdnsproxy1 on --nic-bandwidth-group1 "
                      "kavro_0123456789abcdef_net --cableconnected1 off ",
                  M + OPTIONAL_LINE,
                  "VBoxManage -q storagectl \"kavro_0123456789abcdef\" --name \"Hard Disk "
                  "Controller\" --add \"ide\" --controller \"PIIX4\" --hostiocache off ",
                  "VBoxManage -q storageattach \"kavro_0123456789abcdef\" --storagectl \"Hard "
                  "Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" --medium \"" +
                      S + "/vm_image.vdi\" ",
              }));
    // Call 5 is the storageattach row, after createvm, bandwidthctl, two modifyvm and storagectl.
    // Its word 0 is "storageattach" and "Hard Disk Controller" is one word, which puts --setuuid
    // at 10 and its value at 11.
    EXPECT_EQ(vbox.calls[5][10], "--setuuid");
    EXPECT_EQ(vbox.calls[5][11], "");  // --setuuid "" is an empty argument
    EXPECT_EQ(vm.vm_name, "kavro_0123456789abcdef");
    EXPECT_EQ(vm.cpu_cap, 100);
    EXPECT_NE(log.find(" Create VM. (kavro_0123456789abcdef, slot#3) \n"), std::string::npos);
    EXPECT_NE(log.find(" Setting Memory Size for VM. (2048MB)\n"), std::string::npos);
    EXPECT_NE(log.find(" Disabling Drag and Drop Support for VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Adding virtual disk drive to VM. (vm_image.vdi)\n"), std::string::npos);
    EXPECT_EQ(vm.floppy, nullptr);
}

// The card's group option as each release spells it: 6.1 knows only the
// old one, 7.0 on the hyphenated one beside it; 4.2.0 has no groups.
TEST_F(Creation, NetworkCardJoinsItsBandwidthGroupInTheReleasesSpelling) {
    struct CASE {
        const char* version;
        const char* option;  // "" for none
    };
    const CASE cases[] = {
        {"4.2.0", ""},
        {"6.1.50r161033", "--nicbandwidthgroup1 kavro_0123456789abcdef_net"},
        {"7.0.0r154975", "--nic-bandwidth-group1 kavro_0123456789abcdef_net"},
        {"7.2.22r175245", "--nic-bandwidth-group1 kavro_0123456789abcdef_net"},
    };
    for (const CASE& c : cases) {
        // While it exists this object receives the calls in place of the fixture's vbox. Being
        // local to the loop body, it starts every version with empty counts.
        SCRIPTED_VBOX fresh;
        vm.virtualbox_version = c.version;
        ASSERT_EQ(create(), 0) << c.version;
        // *c.option is the first character of the text, which is zero for "", so the empty option
        // means that neither the group nor its use is expected. Creating a group and joining it
        // must go together.
        EXPECT_EQ(fresh.count("bandwidthctl"), *c.option ? 1 : 0) << c.version;
        // "bandwidth" is part of both spellings, so this proves that just one modifyvm call names
        // a group in either form. The check of c.option below then settles which form it was.
        EXPECT_EQ(calls_with(fresh, "modifyvm", "bandwidth"), *c.option ? 1 : 0) << c.version;
        if (*c.option) {
            EXPECT_EQ(calls_with(fresh, "modifyvm", c.option), 1) << c.version;
        }
    }
}

int open_descriptors() {
    // The count includes the entries "." and ".." and the descriptor that opendir itself uses, so
    // the number means nothing alone. These are the same in each call, and the difference between
    // two calls is what a test may compare.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

TEST_F(Creation, EveryOptionAddsItsRows) {
    // Taken before anything is created, as the baseline for the comparison at the end of the test.
    int descriptors = open_descriptors();
    vm.settings.enable_floppyio = vm.settings.enable_network = vm.settings.enable_remotedesktop =
        true;
    vm.settings.enable_shared_directory = true;
    vm.settings.pf_guest_port = 80;
    // The answer to this query decides whether the --vrde options go into the required modifyvm
    // line, which is why "list extpacks" comes before that line in the expected order.
    vbox.on("list extpacks", vbox_fixture("list-extpacks-oracle-6.0.4.txt"));
    ASSERT_EQ(create(), 0) << log;
    const std::string S = slot();
    const std::string M = "VBoxManage -q modifyvm \"kavro_0123456789abcdef\" ";
    // The ports are chosen at run time, so the expected text below is built from the same fields.
    // Without these two checks a port left at 0 could appear on both sides and pass.
    ASSERT_GT(vm.pf_host_port, 0);
    ASSERT_GT(vm.remote_desktop_port, 0);
    EXPECT_EQ(replay(),
              (std::vector<std::string>{
                  "VBoxManage -q createvm --name \"kavro_0123456789abcdef\" --basefolder \"" + S +
                      "\" --ostype \"Linux26\" --register",
                  "VBoxManage -q bandwidthctl \"kavro_0123456789abcdef\" add "
                  "\"kavro_0123456789abcdef_net\" --type network --limit 1024G ",
                  "VBoxManage -q list extpacks",
                  M + REQUIRED_HEAD +
                      "--nic1 nat --natdnsproxy1 on --nic-bandwidth-group1 "
                      "kavro_0123456789abcdef_net --cableconnected1 on --natpf1 "
                      "\"keldrun,tcp,127.0.0.1," +
                      std::to_string(vm.pf_host_port) +
                      ",,80\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
                      "--vrdeauthtype null --vrdeaddress 127.0.0.1 --vrdeport " +
                      std::to_string(vm.remote_desktop_port) + " ",
                  M + OPTIONAL_LINE,
                  "VBoxManage -q storagectl \"kavro_0123456789abcdef\" --name \"Hard Disk "
                  "Controller\" --add \"ide\" --controller \"PIIX4\" --hostiocache off ",
                  "VBoxManage -q storagectl \"kavro_0123456789abcdef\" --name \"Floppy "
                  "Controller\" --add floppy ",
                  "VBoxManage -q storageattach \"kavro_0123456789abcdef\" --storagectl "
                  "\"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
                  "--medium \"" +
                      S + "/vm_image.vdi\" ",
                  "VBoxManage -q storageattach \"kavro_0123456789abcdef\" --storagectl "
                  "\"Floppy Controller\" --port 0 --device 0 --medium \"" +
                      S + "/vm_floppy_3.img\" ",
                  "VBoxManage -q sharedfolder add \"kavro_0123456789abcdef\" --name "
                  "\"shared\" --hostpath \"" +
                      S + "/shared\"",
              }));
    ASSERT_NE(vm.floppy, nullptr);
    EXPECT_TRUE(vm.floppy->ready());
    struct stat st;
    ASSERT_EQ(stat("vm_floppy_3.img", &st), 0);
    EXPECT_EQ(st.st_size, 28672);
    // The mask drops the file type bits that st_mode also holds. 0600 leaves reading and writing
    // to the owner alone, so the guest's data is closed to other users of the host.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_NE(log.find(" Enabling VM firewall rules.\n"), std::string::npos);
    EXPECT_NE(log.find(" Enabling shared directory for VM.\n"), std::string::npos);
    // The floppy object goes first, so that no descriptor it may hold for the image is mistaken
    // for a leftover socket.
    vm.floppy.reset();
    EXPECT_EQ(open_descriptors(), descriptors);  // no socket left from picking the ports
}

TEST_F(Creation, FloppyImageLeftByAnEarlierRunBecomesPrivateAndEmpty) {
    // An old file of the full size, filled with 'A' and readable by others, shows what creation
    // must actively change: the mode passed when opening a file has no effect on one that already
    // exists, and old bytes stay unless overwritten.
    write_text_file("vm_floppy_3.img", std::string(28672, 'A'));
    chmod("vm_floppy_3.img", 0644);
    vm.settings.enable_floppyio = true;
    ASSERT_EQ(create(), 0);
    struct stat st;
    ASSERT_EQ(stat("vm_floppy_3.img", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    vm.floppy.reset();  // flushes the zeroed image
    // The expected string is built with a length, so it holds 28672 zero bytes. The comparison
    // therefore checks the size as well as the content.
    EXPECT_EQ(read_text_file("vm_floppy_3.img"), std::string(28672, '\0'));
}

TEST_F(Creation, FloppyImageThatCannotBeCreatedStopsWithFwriteFailure) {
    vm.settings.enable_floppyio = true;
    // The directory does not exist, so opening the image for creation fails whatever rights the
    // test runs with.
    vm.floppy_image_file = "no-such-dir/vm_floppy.img";
    EXPECT_EQ(create(), ERR_FWRITE);
    EXPECT_NE(log.find(" Creating virtual floppy image failed.\n"), std::string::npos);
    // The -3 is the floppy object's own error code and appears only in the log. create_vm returns
    // ERR_FWRITE to its caller instead.
    EXPECT_NE(log.find(" Error Code '-3' Error Message 'Error while creating floppy I/O file!'\n"),
              std::string::npos);
    ASSERT_NE(vm.floppy, nullptr);  // kept for its owner to delete
    EXPECT_FALSE(ran("storageattach kavro_0123456789abcdef --storagectl Floppy Controller"));
}

// Before 6.1 VirtualBox could run a 32-bit guest without VT-x/AMD-V.
TEST_F(Creation, AccelerationDecisionBefore61) {
    // Each row gives the host, guest and client, then the outcome. Acceleration counts as
    // unavailable without vmx or svm, under a hypervisor, or after a recorded failure, which the
    // rows honour at release 17 and ignore at 16. With release 16 a single CPU also switches it
    // off. A 32-bit guest then gets "--hwvirtex off" and continues, while a guest whose type ends
    // in "_64" is refused: "vmx", release 16 and one CPU give 0 for Ubuntu and ERR_INVALID_PARAM
    // for Ubuntu_64.
    struct CASE {
        const char* features;
        const char* os;
        int client_release;  // of 7.2.x
        bool extensions_disabled;
        const char* cpus;
        int result;
        bool hwvirtex_off;
        const char* log_line;
    };
    const CASE cases[] = {
        {"fpu vmx sse2", "Linux26", 16, false, "2", 0, false, nullptr},
        {"fpu svm sse2", "Linux26_64", 17, false, "1", 0, false, nullptr},
        {"fpu sse2", "Linux26", 17, false, "2", 0, true,
         " Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
         "acceleration support.\n"},
        {"fpu sse2", "Linux26_64", 17, false, "2", ERR_INVALID_PARAM, false,
         " ERROR: Invalid configuration.  VM type requires acceleration but the current "
         "configuration cannot support it.\n"},
        {"vmx hypervisor", "Ubuntu", 17, false, "2", 0, true,
         " Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"},
        {"vmx", "Ubuntu", 17, true, "2", 0, true,
         " Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
         "acceleration support.\n"},
        {"vmx", "Ubuntu", 16, true, "2", 0, false, nullptr},
        {"vmx", "Ubuntu", 16, false, "1", 0, true,
         " NOTE: Upgrading to KAVRO 7.2.16 or better may re-enable hardware acceleration.\n"},
        {"vmx", "Ubuntu", 17, false, "1", 0, false, nullptr},
        {"vmx", "Ubuntu_64", 16, false, "1", ERR_INVALID_PARAM, false, nullptr},
    };
    vm.virtualbox_version = "6.0.24r139119";
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        // aid and vm outlive the turn, so every field the decision depends on is written again for
        // each case. One left out would keep the value of the row before.
        strcpy(aid.host_info.p_features, c.features);
        vm.settings.os_name = c.os;
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = c.client_release;
        aid.vm_extensions_disabled = c.extensions_disabled;
        vm.cpu_count = c.cpus;
        std::string what = std::string(c.features) + " / " + c.os + " / " + c.cpus;
        EXPECT_EQ(create(), c.result) << what;
        // The longer start picks the required modifyvm line, which begins with --cpus. The switch
        // has to be there, and not in the optional line, whose failure would be passed over.
        EXPECT_EQ(calls_with(fresh, "modifyvm kavro_0123456789abcdef --cpus", "--hwvirtex off"),
                  c.hwvirtex_off ? 1 : 0)
            << what;
        if (c.log_line) {
            EXPECT_NE(log.find(c.log_line), std::string::npos) << what;
        }
        // The refusal must come before the first modifyvm, so the machine gets neither hardware
        // settings nor a disk controller.
        if (c.result == ERR_INVALID_PARAM) {
            EXPECT_EQ(fresh.count("storagectl"), 0) << what;
            EXPECT_EQ(fresh.count("modifyvm"), 0) << what;
        }
    }
}

// From 6.1 power-up forces VT-x/AMD-V on (no raw mode): "--hwvirtex off"
// would change nothing, and a 64-bit guest is not refused for it here.
TEST_F(Creation, AccelerationCannotBeSwitchedOffFrom61) {
    struct CASE {
        const char* version;
        const char* features;
        const char* os;
    };
    // Before 6.1 each of these hosts would have lost acceleration, and the two "_64" guests would
    // have been refused. The same inputs now have to pass.
    const CASE cases[] = {
        {"6.1.0r135406", "fpu sse2", "Linux26"},
        {"7.0.20r163906", "fpu sse2", "Linux26_64"},
        {"7.1.10r169112", "vmx hypervisor", "Ubuntu_64"},
        {"7.2.22r175245", "fpu sse2", "Linux26"},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        vm.virtualbox_version = c.version;
        strcpy(aid.host_info.p_features, c.features);
        vm.settings.os_name = c.os;
        std::string what = std::string(c.version) + " / " + c.features + " / " + c.os;
        EXPECT_EQ(create(), 0) << what;
        // Searching for the bare option name rules out any value, "on" as well as "off".
        EXPECT_EQ(calls_with(fresh, "modifyvm", "--hwvirtex"), 0) << what;
        // Reaching the storage controller shows that creation went on past the decision, in
        // particular for the 64-bit guests.
        EXPECT_EQ(fresh.count("storagectl"), 1) << what;
        EXPECT_NE(log.find(" NOTE: VirtualBox " + std::string(c.version) +
                           " always uses VT-x/AMD-V (it has no mode without)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Invalid configuration"), std::string::npos) << what;
    }
}

// The port count of a SATA controller: VirtualBox 4.3 renamed the option and
// refuses the whole storagectl command for the old name.
TEST_F(Creation, SataPortCountOnlyForExactSpellingsNamedAsTheVersionWants) {
    struct CASE {
        const char* version;
        const char* type;
        const char* option;  // "" for none
    };
    // "sata" and "SATA" count as SATA, but the mixed "Sata" does not and gets no port count. 4.3.0
    // and 4.2.18 lie on either side of the renaming.
    const CASE cases[] = {
        {"7.2.4r170995", "sata", "--portcount"},
        {"7.0.20r163906", "SATA", "--portcount"},
        {"4.3.0r89960", "sata", "--portcount"},
        {"4.2.18r88780", "sata", "--sataportcount"},
        {"4.2.18r88780", "SATA", "--sataportcount"},
        {"7.2.4r170995", "Sata", ""},
        {"7.2.4r170995", "ide", ""},
        {"4.2.18r88780", "scsi", ""},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        vm.virtualbox_version = c.version;
        vm.settings.vm_disk_controller_type = c.type;
        ASSERT_EQ(create(), 0);
        std::string found;
        for (const auto& call : fresh.calls) {
            if (call[0] != "storagectl") continue;
            // Stopping one word early leaves room for the value at i + 1. "portcount" is contained
            // in "--portcount" and "--sataportcount" alike, so a wrong spelling is collected and
            // shown in the failure, not missed.
            for (size_t i = 0; i + 1 < call.size(); ++i)
                if (call[i].find("portcount") != std::string::npos)
                    found = call[i] + " " + call[i + 1];
        }
        EXPECT_EQ(found, *c.option ? std::string(c.option) + " 1" : "")
            << c.version << " " << c.type;
    }
}

// 7.0.6 deprecated --audio; --audio-enabled does not exist before 7.0.
TEST_F(Creation, AudioIsSwitchedOffWithTheOptionTheVersionKnows) {
    for (const char* v : {"7.0.5r155595", "7.0.6r155176", "7.2.4r170995", "6.1.50r161033"}) {
        SCRIPTED_VBOX fresh;
        vm.virtualbox_version = v;
        ASSERT_EQ(create(), 0);
        // strcmp compares the text, so modern is true for 7.0.6 and 7.2.4 only. The two searches
        // cannot match each other's option, since "--audio none" has a space where
        // "--audio-enabled off" has a hyphen.
        bool modern = strcmp(v, "7.0.5r155595") != 0 && strcmp(v, "6.1.50r161033") != 0;
        EXPECT_EQ(calls_with(fresh, "modifyvm", "--audio-enabled off"), modern ? 1 : 0) << v;
        EXPECT_EQ(calls_with(fresh, "modifyvm", "--audio none"), modern ? 0 : 1) << v;
    }
}

// Port forwarding needs a guest port besides enable_network. Without one no rule is written and no
// host port is taken, so pf_host_port stays 0.
TEST_F(Creation, NetworkWithoutGuestPortConnectsTheCableOnly) {
    vm.settings.enable_network = true;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(calls_with(vbox, "modifyvm", "--cableconnected1"), 1);  // not off, then on
    EXPECT_EQ(calls_with(vbox, "modifyvm", "--cableconnected1 on"), 1);
    EXPECT_EQ(calls_with(vbox, "modifyvm", "--natpf1"), 0);
    EXPECT_EQ(vm.pf_host_port, 0);
}

TEST_F(Creation, HeldHostPortIsReplacedByAFreeOne) {
    // The address is zeroed, so the bind asks for port 0 and the system picks a free one, which
    // getsockname then reports. This avoids a fixed number that might be in use on the test host.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    int held_port = ntohs(a.sin_port);
    vm.settings.enable_network = true;
    vm.settings.pf_guest_port = 22;
    vm.pf_host_port = 0;
    // The checkpointed port is kept only when free; creation picks when it is 0.
    ASSERT_EQ(vm.pick_port_forwarding_port(), 0);
    vm.pf_host_port = held_port;
    ASSERT_EQ(vm.pick_port_forwarding_port(), 0);
    EXPECT_NE(vm.pf_host_port, held_port);
    EXPECT_GT(vm.pf_host_port, 0);
    // Closed only after the checks, because the port must still be held while
    // pick_port_forwarding_port() tests it.
    close(held);
}

TEST_F(Creation, RemoteDesktopWithoutExtensionPackIsANote) {
    vm.settings.enable_remotedesktop = true;
    vm.settings.enable_shared_directory = true;
    // An extension pack is listed here, but not the one remote desktop requires, so finding some
    // pack is not enough. The shared folder is a later row, and its call shows that creation
    // carried on.
    vbox.on("list extpacks", vbox_fixture("list-extpacks-vnc-only-6.1.8.txt"));
    EXPECT_EQ(create(), 0);
    EXPECT_NE(log.find(" Required extension pack not installed, remote desktop not enabled.\n"),
              std::string::npos);
    EXPECT_EQ(calls_with(vbox, "modifyvm", "--vrde"), 0);
    EXPECT_EQ(vm.remote_desktop_port, 0);
    EXPECT_EQ(vbox.count("sharedfolder add"), 1);
}

TEST_F(Creation, ValuesFromTheJobStayOneArgument) {
    // Split at the space, this value would become an additional --nic1 option and change the
    // guest's network. The os_name below would end its quotes and start another command if a shell
    // read it.
    vm.settings.memory_size_mb = "2048 --nic1 bridged";
    vm.settings.os_name = "Linux\"; touch pwned; \"";
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(vbox.calls[0][6], "Linux\"; touch pwned; \"");
    // The eight words are createvm, two each for --name, --basefolder and --ostype, and
    // --register. More would mean that the type had been split.
    EXPECT_EQ(vbox.calls[0].size(), 8u);
    const std::vector<std::string>& line = vbox.calls[2];
    // Stops the test before words 4 and 5 are read from a line that is too short.
    ASSERT_GE(line.size(), 6u);
    EXPECT_EQ(line[4], "--memory");
    EXPECT_EQ(line[5], "2048 --nic1 bridged");
    EXPECT_EQ(calls_with(vbox, "modifyvm", "--nic1 bridged"), 1);  // inside that word only
}

TEST_F(Creation, RequiredLineFailureStopsOptionalLineFailureTriesEachAlone) {
    vbox.on("modifyvm kavro_0123456789abcdef --cpus", "error (0x80bb0001)");
    // 0x80BB0001 is larger than the greatest int, so the cast turns it into the negative number
    // that create_vm returns for the code read from the output.
    EXPECT_EQ(create(), static_cast<int>(0x80BB0001u));
    // A failing required line is run six times in all before creation gives up, and neither the
    // optional line nor the storage rows follow.
    EXPECT_EQ(vbox.count("modifyvm kavro_0123456789abcdef --cpus"), 6);
    EXPECT_EQ(vbox.count("modifyvm kavro_0123456789abcdef --description"), 0);
    EXPECT_EQ(vbox.count("storagectl"), 0);
    EXPECT_NE(log.find(" Error in modifyvm (hardware and network) for VM: "), std::string::npos);

    // VirtualBox refuses the optional line as a whole for one setting it
    // refuses; each is then tried alone, and only that one is missing.
    SCRIPTED_VBOX fresh;
    fresh.on("modifyvm kavro_0123456789abcdef --description", "error (0x80004005)");
    fresh.on("modifyvm kavro_0123456789abcdef --usb", "error (0x80004005)");
    EXPECT_EQ(create(), 0);
    // Exactly two also means that neither the failing optional line nor the failing single setting
    // is repeated, unlike the required line above.
    EXPECT_EQ(calls_with(fresh, "modifyvm", "--usb off"), 2);  // in the line, then alone
    for (const char* words :
         {"--uart1 off --uart2 off", "--lpt1 off --lpt2 off", "--audio-enabled off",
          "--clipboard disabled", "--draganddrop disabled"}) {
        // The option must follow the VM name directly, so the full line, which starts with
        // --description, is not counted. The two serial ports share one retry, as do the two
        // parallel ports.
        EXPECT_EQ(fresh.count(std::string("modifyvm kavro_0123456789abcdef ") + words), 1) << words;
    }
    EXPECT_EQ(fresh.count("storageattach"), 1);
    // log comes from the second creation only, so the "Error in" text of the first one cannot
    // disturb this check.
    EXPECT_EQ(log.find("Error in"), std::string::npos);
}

// VirtualBox 7.1 takes the platform from the guest type and refuses a type it
// does not know as a whole command line.
TEST_F(Creation, UnknownGuestTypeIsNamedInTheLog) {
    vm.settings.os_name = "Linux99_64";
    vbox.on("createvm", "VBoxManage: error: Unknown or invalid guest OS type given.\n");
    // The exit status marks the command line as refused, separately from the text scripted above.
    // It applies to whatever call comes next, which is enough here because creation stops at the
    // first.
    vbox.exec_result = VBM_EXIT_SYNTAX;
    EXPECT_EQ(create(), VBM_E_SYNTAX);
    // One call means that a refused command line is not repeated, since the same words would be
    // refused again, and that nothing runs after it.
    EXPECT_EQ(vbox.calls.size(), 1u);
    EXPECT_NE(log.find(" ERROR: VirtualBox does not know the guest OS type 'Linux99_64' (os_name "
                       "of the job).\n"),
              std::string::npos)
        << log;
}

// A refused command line changed nothing: a required row stops creation, an
// optional one still goes on.
TEST_F(Creation, RefusedCommandLineStopsARequiredRowOnly) {
    // storage_calls counts storagectl and storageattach together. A refused storagectl leaves 1,
    // with no repeat and no attach; a refused optional line leaves both to run, which makes 2.
    struct CASE {
        const char* refused;
        int expected;
        int storage_calls;
    };
    const CASE cases[] = {
        {"storagectl", VBM_E_SYNTAX, 1},
        {"modifyvm kavro_0123456789abcdef --description", 0, 2},
    };
    for (const CASE& c : cases) {
        SCRIPTED_VBOX fresh;
        const std::string refused = c.refused;
        fresh.on(refused, "VBoxManage: error: Unknown option: --whatever\n");
        // exec_result would otherwise hold for all calls, so it is set anew for each one: the
        // refused status when the line begins with the chosen words, and 0 for the rest. The
        // lambda refers to fresh and refused, which must both live until create() returns.
        fresh.on_call = [&fresh, &refused](const std::vector<std::string>& args) {
            fresh.exec_result =
                SCRIPTED_VBOX::joined(args).rfind(refused, 0) == 0 ? VBM_EXIT_SYNTAX : 0;
        };
        EXPECT_EQ(create(), c.expected) << c.refused;
        EXPECT_EQ(fresh.count("storage"), c.storage_calls) << c.refused;
        EXPECT_NE(log.find(" ERROR: VBoxManage refused the command line of "), std::string::npos);
    }
}

}  // namespace
