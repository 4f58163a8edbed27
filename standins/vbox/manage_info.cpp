// Read-only subcommands of the stand-in VBoxManage: --version, list,
// showvminfo and showhdinfo/showmediuminfo, in VirtualBox's own layouts.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "com_error.h"
#include "manage.h"

namespace vboxstub {

// Prints the answers to queries from the registry and scenario that CONTEXT holds, and asks the
// host itself only for things like processor count, memory and whether an image file exists. Each
// cmd_ function checks its arguments, picks a layout and hands the rows to static printers for
// storage, network, VRDE or snapshots. Scenario fields and the configured version choose between
// layouts, so the same registry can print differently. The handlers for list and showvminfo also
// refresh VM states through vm_state, and save the registry when that changed a recorded state.
// They therefore expect the registry to be loaded and the state lock held.
int cmd_version(CONTEXT& ctx) {
    printf("%s\n", ctx.scenario.version.c_str());
    return 0;
}

// Used as a printf format with one %s for the kernel release, so a literal percent sign added to
// this text has to be doubled.
static const char kVboxdrvWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (%s) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n\n"
    "           sudo /sbin/vboxconfig\n\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// Goes to stderr, which keeps the stdout of the command that follows parseable.
void print_vboxdrv_warning() {
    struct utsname un;
    uname(&un);
    fprintf(stderr, kVboxdrvWarning, un.release);
}

static int list_hostinfo(CONTEXT& ctx) {
    const std::string& mode = ctx.scenario.hostinfo;
    // This mode gives no output at all and exit code 1. A mode that matches none of the names
    // tested in this function prints the full report.
    if (mode == "empty") return 1;
    struct utsname un;
    uname(&un);
    // When vboxdrv_missing is set, main has already printed the warning before dispatching, so
    // this test keeps it from appearing twice.
    if (mode == "vboxdrv-warning" && !ctx.scenario.vboxdrv_missing) print_vboxdrv_warning();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    printf("Host Information:\n\nHost time: %s\n", iso_time(wall_seconds()).c_str());
    printf("Processor online count: %ld\n", cpus);
    // Drops just this one line. The online count above and the two core counts below still appear,
    // so a reader of the output has to cope with a partial report.
    if (mode != "no-processor-count") printf("Processor count: %ld\n", cpus);
    printf("Processor online core count: %ld\nProcessor core count: %ld\n", cpus, cpus);
    printf(
        "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
        "Processor supports long mode: yes\nProcessor supports nested paging: yes\n");
    // Processors are numbered from 0, so a host with 4 of them lists Processor#0 to Processor#3.
    for (long i = 0; i < cpus; ++i)
        printf("Processor#%ld speed: 2600 MHz\nProcessor#%ld description: Stand-in CPU @ 2.60GHz\n",
               i, i);
    // The page count is widened before it is multiplied, because the byte total would overflow a
    // 32-bit long. For example, 4194304 pages of 4096 bytes divided by 1048576 print as 16384
    // MByte.
    printf("Memory size: %lld MByte\nMemory available: %lld MByte\n",
           static_cast<long long>(pages) * page / (1024 * 1024),
           static_cast<long long>(avail) * page / (1024 * 1024));
    printf("Operating system: Linux\nOperating system version: %s\n", un.release);
    return 0;
}

// Oracle's pack as each release lists it: renamed in 7.2 listings (7.1 hosts
// still showed the old name), and from 7.2.6 without the remote desktop
// module, which moved into VirtualBox itself.
static int list_extpacks(CONTEXT& ctx) {
    // A missing pack is a normal answer: a count of zero with exit code 0, not an error.
    if (!ctx.scenario.extpack) {
        printf("Extension Packs: 0\n");
        return 0;
    }
    const SCENARIO& sc = ctx.scenario;
    std::string number = version_number(sc.version), revision = version_revision(sc.version);
    // The version tests run from oldest to newest, so each block needs only its upper bound.
    // Version 7.1.12 passes over this block because it is at least 7.0.0, then stops at the next
    // one because it is below 7.2.0. A new layout has to be inserted in that order.
    if (!version_at_least(sc, 7, 0, 0)) {  // VBoxManageList.cpp 6.1.38: no crypto module line
        printf(
            "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:      %s\nRevision:     %s\nEdition:      \n"
            "Description:  Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:  VBoxVRDP\nUsable:       true \nWhy unusable: \n",
            number.c_str(), revision.c_str());
        return 0;
    }
    if (!version_at_least(sc, 7, 2, 0)) {  // VBoxManageList.cpp 7.0.18, 7.1.12
        printf(
            "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
            "Version:        %s\nRevision:       %s\nEdition:        \n"
            "Description:    Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
            "VRDE Module:    VBoxVRDP\nCrypto Module:  VBoxPuelCrypto\nUsable:         true\n"
            "Why unusable:   \n",
            number.c_str(), revision.c_str());
        return 0;
    }
    // One flag switches four fragments together. Version 7.2.4 prints the description with
    // VirtualBox RDP and the encryption features and fills in both module lines. Version 7.2.6
    // prints just the cloud integration and PXE ROM, and both module lines end right after their
    // colon.
    bool vrde = !version_at_least(sc, 7, 2, 6);
    printf(
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
        "Version:        %s\nRevision:       %s\nEdition:\n"
        "Description:    Oracle Cloud Infrastructure integration, %sPXE ROM%s.\n"
        "VRDE Module:%s\nCrypto Module:%s\nUsable:         true\nWhy unusable:\n",
        number.c_str(), revision.c_str(), vrde ? "VirtualBox RDP, " : "",
        vrde ? ", Disk Encryption, full VM encryption" : "", vrde ? "    VBoxVRDP" : "",
        vrde ? "  VBoxPuelCrypto" : "");
    return 0;
}

// The type is the registry's own word (disk, floppy or dvd), not the plural the user typed. No
// state is stored for a medium: it is worked out at each listing from whether the file exists now,
// so deleting an image on the host turns its entry inaccessible.
static void list_media(CONTEXT& ctx, const std::string& type) {
    for (const MEDIUM& md : ctx.reg.media) {
        if (md.type != type) continue;
        printf(
            "UUID:           %s\nParent UUID:    base\nState:          %s\n"
            "Type:           normal (base)\nLocation:       %s\n",
            md.uuid.c_str(), path_exists(md.location) ? "created" : "inaccessible",
            md.location.c_str());
        printf("Storage format: %s\nCapacity:       64 MBytes\nEncryption:     disabled\n\n",
               type == "floppy" ? "RAW" : "VDI");
    }
}

int cmd_list(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("Missing subcommand for \"list\" command.");
    // The loop stops before the last word, so there is always one left to act as the subcommand.
    // With "--long vms" it skips to "vms", while a lone "--long" is itself taken as the subcommand
    // and refused as unknown at the end.
    size_t i = 0;
    while (i + 1 < a.size() && (a[i] == "--long" || a[i] == "-l" || a[i] == "--sorted")) ++i;
    const std::string& what = a[i];
    // Options count only in front of the subcommand: "vms --long" ends here with --long reported
    // as unknown.
    if (i + 1 < a.size()) return unknown_option(a[i + 1]);
    if (what == "hostinfo") return list_hostinfo(ctx);
    if (what == "extpacks") return list_extpacks(ctx);
    if (what == "hdds" || what == "floppies" || what == "dvds") {
        // Translates the plural subcommand into the type word that the registry stores for media.
        list_media(ctx, what == "hdds" ? "disk" : what == "floppies" ? "floppy" : "dvd");
        return 0;
    }
    if (what == "vms" || what == "runningvms") {
        // Gathers changes over the whole loop, so that the registry is written at most once
        // however many machines changed state.
        bool dirty = false;
        for (MACHINE& m : ctx.reg.machines) {
            // Has to be a copy: vm_state may overwrite m.state, and a reference would then compare
            // equal to itself.
            std::string before = m.state;
            // Asked for both subcommands, so a plain "list vms" also brings the recorded states up
            // to date.
            bool online = is_online_state(vm_state(ctx, m));
            dirty |= before != m.state;
            if (what == "vms" || online) printf("\"%s\" {%s}\n", m.name.c_str(), m.uuid.c_str());
        }
        if (dirty) ctx.save();
        return 0;
    }
    return syntax_error("Unknown subcommand \"" + what + "\".");
}

// machinereadable quoting: a backslash before every '"' and '\'.
static std::string mr(const std::string& v) {
    std::string out;
    for (char c : v) {
        // For example, the value a"b becomes "a\"b", and C:\x becomes "C:\\x".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    // The outer quotes are part of the result, so formats that take an mr() value use a bare %s.
    // Formats that write the quotes themselves get the raw value, which suits fixed words such as
    // on and off but not free text.
    return "\"" + out + "\"";
}

static std::string medium_location(CONTEXT& ctx, const std::string& uuid) {
    MEDIUM* md = ctx.reg.medium(uuid);
    // A UUID that finds no medium in the registry reads as "none" instead of being an error.
    return md ? md->location : "none";
}

// Walks the snapshot tree by recursion: each call scans the whole list for snapshots whose parent
// is the given UUID, prints them and descends into each. The first call passes an empty parent to
// find the roots. A snapshot must have a non-empty UUID, since an empty one would match the roots
// again and the recursion would not end.
static void print_snapshots_mr(const MACHINE& m, const std::string& parent,
                               const std::string& prefix) {
    // Counts siblings under this parent, not positions in the list, so children are numbered from
    // 1 whatever lies between them.
    int index = 0;
    for (const SNAPSHOT& s : m.snapshots) {
        if (s.parent != parent) continue;
        // Children are numbered below their parent: SnapshotName-1, SnapshotName-1-1.
        std::string p = parent.empty() ? prefix : prefix + "-" + std::to_string(index + 1);
        printf("SnapshotName%s=%s\nSnapshotUUID%s=%s\n", p.c_str(), mr(s.name).c_str(), p.c_str(),
               mr(s.uuid).c_str());
        // Descending before moving on prints a child's whole subtree ahead of its next sibling.
        // Passing p extends the suffix: below "-1", the second child gets "-1-2".
        print_snapshots_mr(m, s.uuid, p);
        ++index;
    }
}

// Attachments live in one flat list per machine and name their controller, so the inner loop picks
// out those that belong to the controller being printed. That groups each controller's slots under
// its own header lines.
static void print_storage_mr(CONTEXT& ctx, const MACHINE& m) {
    int i = 0;
    for (const CONTROLLER& c : m.controllers) {
        printf("storagecontrollername%d=%s\nstoragecontrollertype%d=\"%s\"\n", i,
               mr(c.name).c_str(), i, c.model.c_str());
        printf("storagecontrollerinstance%d=\"0\"\nstoragecontrollerportcount%d=\"%d\"\n", i, i,
               c.port_count);
        for (const ATTACHMENT& at : m.attachments) {
            if (at.controller != c.name) continue;
            // The key is controller, port and device, such as "SATA-0-0". It goes through mr()
            // like a value, because a controller name is free text that may hold spaces or quotes.
            std::string k =
                c.name + "-" + std::to_string(at.port) + "-" + std::to_string(at.device);
            printf("%s=%s\n", mr(k).c_str(), mr(medium_location(ctx, at.medium_uuid)).c_str());
            // A slot without a medium UUID, as an empty drive has, gets the plain line but no
            // ImageUUID line.
            if (!at.medium_uuid.empty())
                printf("%s=%s\n",
                       mr(c.name + "-ImageUUID-" + std::to_string(at.port) + "-" +
                          std::to_string(at.device))
                           .c_str(),
                       mr(at.medium_uuid).c_str());
        }
        // Advances for controllers without attachments too, so the number is the controller's
        // position in the machine's list.
        ++i;
    }
}

static void print_network_mr(const MACHINE& m) {
    // The last three bytes come from a hash of the machine's UUID, masked to 24 bits to fit six
    // hex digits. The address therefore stays the same from call to call without being stored, and
    // %06X keeps leading zeros.
    printf("natnet1=\"nat\"\nmacaddress1=\"080027%06X\"\n",
           static_cast<unsigned>(std::hash<std::string>()(m.uuid) & 0xffffff));
    printf("cableconnected1=\"%s\"\n", m.setting("cableconnected1", "on").c_str());
    printf("nic1=\"%s\"\nnictype1=\"82540EM\"\nnicspeed1=\"%s\"\n",
           m.setting("nic1", "nat").c_str(), m.setting("nicspeed1", "0").c_str());
    printf("natdnsproxy1=\"%s\"\n", m.setting("natdnsproxy1", "off").c_str());
    for (size_t i = 0; i < m.nat_rules.size(); ++i)
        printf("Forwarding(%zu)=%s\n", i, mr(m.nat_rules[i]).c_str());
    // Just the first adapter takes its values from settings; slots 2 to 8 are reported as absent
    // so that a reader finds all eight keys.
    for (int n = 2; n <= 8; ++n) printf("nic%d=\"none\"\n", n);
}

// As VBoxManageInfo.cpp (6.1 to 7.1) prints it: "vrdeport" is the running
// server's port, -1 while the VM is not running; "vrdeports" the configured
// ones. There is no line for the authentication library or extension pack.
static void print_vrde_mr(const MACHINE& m, bool running) {
    std::string vrde = m.setting("vrde", "off");
    printf("vrde=\"%s\"\n", vrde.c_str());
    // With the server off, the single vrde line is the whole section, and none of the configured
    // ports or properties are shown.
    if (vrde != "on") return;
    std::string ports = m.setting("vrdeport", "3389");
    long first = -1;
    // Takes the first port of the first range: "5000-5010,6000" is cut at the comma to
    // "5000-5010", then at the dash to 5000. A stopped VM skips the parsing altogether. The
    // assignment puts -1 back even if a failed parse has touched the variable.
    if (!running || !parse_long(split(split(ports, ',')[0], '-')[0], first)) first = -1;
    printf("vrdeport=%ld\nvrdeports=%s\n", first, mr(ports).c_str());
    printf("vrdeaddress=%s\n", mr(m.setting("vrdeaddress", "0.0.0.0")).c_str());
    printf("vrdeauthtype=%s\n", mr(m.setting("vrdeauthtype", "null")).c_str());
    // The properties share the general settings map under a key prefix. The 13 passed to substr is
    // the length of "vrdeproperty:", so the two must change together.
    for (const auto& kv : m.settings)
        if (starts_with(kv.first, "vrdeproperty:"))
            printf("vrdeproperty[%s]=%s\n", kv.first.substr(13).c_str(), mr(kv.second).c_str());
}

// Values come from the settings map, with the second argument of setting() printed when a key was
// never set. The state is handed in by the caller, which has already refreshed it, so the VMState
// line and the VRDE section agree with each other.
static void print_machinereadable(CONTEXT& ctx, MACHINE& m, const std::string& state) {
    printf("name=%s\ngroups=\"/\"\nostype=%s\nUUID=\"%s\"\n", mr(m.name).c_str(),
           mr(m.ostype).c_str(), m.uuid.c_str());
    printf("CfgFile=%s\nSnapFldr=%s\nLogFldr=%s\n", mr(m.settings_file).c_str(),
           mr(m.folder() + "/Snapshots").c_str(), mr(m.folder() + "/Logs").c_str());
    // An empty description produces no line at all, unlike the settings below, which fall back to
    // a default.
    if (!m.setting("description").empty())
        printf("description=%s\n", mr(m.setting("description")).c_str());
    printf("hardwareuuid=\"%s\"\nmemory=%s\nvram=%s\ncpuexecutioncap=%s\n", m.uuid.c_str(),
           m.setting("memory", "128").c_str(), m.setting("vram", "8").c_str(),
           m.setting("cpuexecutioncap", "100").c_str());
    printf("chipset=\"piix3\"\nfirmware=\"BIOS\"\ncpus=%s\n", m.setting("cpus", "1").c_str());
    printf("pae=\"%s\"\nlongmode=\"%s\"\n", m.setting("pae", "on").c_str(),
           m.setting("longmode", "on").c_str());
    for (int b = 1; b <= 4; ++b) {
        // Boot slots count from 1, so the first entry is a filler that is never read: slot 1
        // defaults to floppy, 2 to dvd, 3 to disk and 4 to none.
        const char* def[] = {"", "floppy", "dvd", "disk", "none"};
        printf("boot%d=\"%s\"\n", b, m.setting("boot" + std::to_string(b), def[b]).c_str());
    }
    printf("acpi=\"%s\"\nioapic=\"%s\"\n", m.setting("acpi", "on").c_str(),
           m.setting("ioapic", "off").c_str());
    printf("hwvirtex=\"%s\"\n", m.setting("hwvirtex", "on").c_str());
    printf("VMState=\"%s\"\nVMStateChangeTime=\"%s\"\n", state.c_str(),
           iso_time(m.state_time).c_str());
    print_storage_mr(ctx, m);
    print_network_mr(m);
    printf("uart1=%s\nuart2=%s\n", mr(m.setting("uart1", "off")).c_str(),
           mr(m.setting("uart2", "off")).c_str());
    printf("lpt1=%s\nlpt2=%s\n", mr(m.setting("lpt1", "off")).c_str(),
           mr(m.setting("lpt2", "off")).c_str());
    printf("audio=\"%s\"\nclipboard=\"%s\"\ndraganddrop=\"%s\"\n",
           m.setting("audio", "none").c_str(), m.setting("clipboard", "disabled").c_str(),
           m.setting("draganddrop", "disabled").c_str());
    printf("usb=\"%s\"\n", m.setting("usb", "off").c_str());
    print_vrde_mr(m, is_online_state(state));
    // Bandwidth groups are numbered from 0 here, while the shared folders below are numbered from
    // 1.
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BANDWIDTH_GROUP& g = m.bandwidth_groups[i];
        printf("BandwidthGroup%zu=%s,%s,%s\n", i, mr(g.name).c_str(),
               g.type == "network" ? "Network" : "Disk", g.limit.c_str());
    }
    for (size_t i = 0; i < m.shared_folders.size(); ++i)
        printf("SharedFolderNameMachineMapping%zu=%s\nSharedFolderPathMachineMapping%zu=%s\n",
               i + 1, mr(m.shared_folders[i].name).c_str(), i + 1,
               mr(m.shared_folders[i].host_path).c_str());
    // The tree is printed only if the current snapshot can be found. Otherwise both the list and
    // the two closing lines are left out, even if the machine has snapshots.
    if (SNAPSHOT* cur = m.snapshot(m.current_snapshot)) {
        print_snapshots_mr(m, "", "");
        printf("CurrentSnapshotName=%s\nCurrentSnapshotUUID=\"%s\"\n", mr(cur->name).c_str(),
               cur->uuid.c_str());
    }
}

// States without an entry here are returned as they came, as a pointer into the argument. The
// result is valid only as long as the caller's string lives unchanged, so use it at once, as
// print_human does, and do not store it.
static const char* long_state(const std::string& s) {
    if (s == "poweroff") return "powered off";
    if (s == "gurumeditation") return "guru meditation";
    if (s == "livesnapshotting") return "live snapshotting";
    if (s == "deletingsnapshotlive") return "deleting snapshot live";
    if (s == "deletingsnapshotlivepaused") return "deleting snapshot live paused";
    return s.c_str();
}

static void print_human(MACHINE& m, const std::string& state) {
    printf("Name:                        %s\nGroups:                      /\n", m.name.c_str());
    printf("Guest OS:                    %s\nUUID:                        %s\n", m.ostype.c_str(),
           m.uuid.c_str());
    printf("Config file:                 %s\n", m.settings_file.c_str());
    printf("Memory size:                 %sMB\nNumber of CPUs:              %s\n",
           m.setting("memory", "128").c_str(), m.setting("cpus", "1").c_str());
    printf("State:                       %s (since %s)\n", long_state(state),
           iso_time(m.state_time).c_str());
    printf("CPU exec cap:                %s%%\n", m.setting("cpuexecutioncap", "100").c_str());
    // The card's line ends with its bandwidth group (VBoxManageInfo.cpp, 6.1
    // to 7.1); machine-readable output has no key for it.
    std::string group = m.setting("nicbandwidthgroup1");
    if (m.setting("nic1", "nat") != "none")
        printf(
            "%-28s MAC: 080027%06X, Attachment: NAT, Cable connected: %s, Trace: off (file: "
            "none), Type: 82540EM, Reported speed: 0 Mbps, Boot priority: 0, Promisc Policy: "
            "deny, Bandwidth group: %s\n",
            "NIC 1:", static_cast<unsigned>(std::hash<std::string>()(m.uuid) & 0xffffff),
            m.setting("cableconnected1", "on").c_str(), group.empty() ? "none" : group.c_str());
    for (const SHARED_FOLDER& f : m.shared_folders)
        printf("Name: '%s', Host path: '%s' (machine mapping), %s\n", f.name.c_str(),
               f.host_path.c_str(), f.read_only ? "readonly" : "writable");
}

// The VM comes first and options follow it. All options are checked before the VM is looked up, so
// a bad option is reported even when the VM does not exist. "--machinereadable vm1" takes the
// option as the VM's name and then refuses vm1 as an invalid parameter.
int cmd_showvminfo(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("VM name or UUID required");
    bool machine_readable = false;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--machinereadable")
            machine_readable = true;
        else if (a[i] != "--details")
            return unknown_option(a[i]);
    }
    MACHINE* m = find_vm(ctx, a[0]);
    // find_vm has already printed the error, so the exit code is all that is left to give.
    if (!m) return 1;
    std::string before = m->state;
    std::string state = vm_state(ctx, *m);
    // Looking at a VM can move its recorded state, for instance when it has stopped since the last
    // call. Saving here lets the next command start from the state shown now.
    if (m->state != before) ctx.save();
    if (machine_readable)
        print_machinereadable(ctx, *m, state);
    else
        print_human(*m, state);
    return 0;
}

// Derives an ID from the path alone, so asking twice about the same unregistered file shows the
// same UUID although nothing is kept. The fixed 4 and 8 stand where a random UUID carries its
// version and variant.
static std::string path_uuid(const std::string& path) {
    size_t h = std::hash<std::string>()(path);
    // The text is 8-4-4-4-12 digits with four dashes, 36 characters and a terminator. The masks
    // below keep each group at its width, and the shifts by 32 and 48 need a 64-bit size_t.
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(h),
             static_cast<unsigned>(h >> 32) & 0xffff, static_cast<unsigned>(h >> 48) & 0xfff,
             static_cast<unsigned>(h >> 20) & 0xfff,
             static_cast<unsigned long long>(h) & 0xffffffffffffULL);
    return buf;
}

static bool looks_like_uuid(const std::string& s) {
    // The length is tested first, which keeps the four indexes in range. Only the shape is
    // checked, not that the rest are hex digits, so a 36-character file name with dashes in these
    // places counts as a UUID.
    return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

// Serves both known media and images opened just for the query. With registered false, the
// scripted mismatch is ignored and the list of VMs is left out.
static void print_medium(CONTEXT& ctx, const std::string& uuid, const std::string& location,
                         bool registered) {
    bool exists = path_exists(location);
    // A scripted fault: the file is there, but its UUID is said to differ from the registry's. It
    // makes the state inaccessible just as a missing file does, and if both hold, both error texts
    // are printed.
    bool mismatch = registered && ctx.scenario.medium_uuid_mismatch;
    printf("UUID:           %s\nParent UUID:    base\nState:          %s\n", uuid.c_str(),
           exists && !mismatch ? "created" : "inaccessible");
    // The UUID said to be in the image is made up for this message; the second one is the
    // registry's own.
    if (mismatch)
        printf(
            "Access Error:   UUID {%s} of the medium '%s' does not match the value {%s} stored in "
            "the media registry ('%s/VirtualBox.xml')\n",
            new_uuid().c_str(), location.c_str(), uuid.c_str(), ctx.paths.home.c_str());
    if (!exists)
        printf(
            "Access Error:   Could not open the medium '%s'.\nVD: error VERR_FILE_NOT_FOUND "
            "opening image file '%s' (VERR_FILE_NOT_FOUND)\n",
            location.c_str(), location.c_str());
    printf(
        "Type:           normal (base)\nLocation:       %s\nStorage format: VDI\n"
        "Format variant: dynamic default\nCapacity:       64 MBytes\nSize on disk:   2 MBytes\n"
        "Encryption:     disabled\n",
        location.c_str());
    if (!registered) return;
    std::string users;
    // Joins the users with commas, and the line is dropped when no VM uses the medium.
    for (const MACHINE* m : ctx.reg.users_of(uuid))
        users += (users.empty() ? "" : ", ") + m->name + " (UUID: " + m->uuid + ")";
    if (!users.empty()) printf("In use by VMs:  %s\n", users.c_str());
}

int cmd_showhdinfo(CONTEXT& ctx, const ARGS& a, bool typed) {
    size_t i = 0;
    // Only showmediuminfo takes a leading kind word; for showhdinfo, "disk" would be the medium's
    // name. The word is skipped, not compared with the medium's real type.
    if (typed && !a.empty() && (a[0] == "disk" || a[0] == "dvd" || a[0] == "floppy")) i = 1;
    if (i >= a.size()) return syntax_error("Medium name or UUID required");
    if (i + 1 < a.size()) return unknown_option(a[i + 1]);
    const std::string& key = a[i];
    if (MEDIUM* md = ctx.reg.medium(key)) {
        print_medium(ctx, md->uuid, md->location, true);
        return 0;
    }
    // Tested after the registry and before the file system: a key shaped like a UUID that is not
    // registered gets the UUID error and is not tried as a path.
    if (looks_like_uuid(key))
        return com_error("Could not find an open hard disk with UUID {" + key + "}",
                         VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox");
    std::string abs = absolute_path(key);
    if (!path_exists(abs))
        return com_error("Could not find file for the medium '" + abs + "' (VERR_FILE_NOT_FOUND)",
                         VBOX_E_FILE_ERROR, "MediumWrap", "IMedium");
    // VirtualBox opens an unknown image just for the query: shown, not kept.
    print_medium(ctx, path_uuid(abs), abs, false);
    return 0;
}

}  // namespace vboxstub
