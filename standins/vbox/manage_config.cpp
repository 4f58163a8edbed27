// Machine bookkeeping of the stand-in VBoxManage: createvm, registervm,
// unregistervm and modifyvm. Every change is validated whole before the
// machine is saved, as VirtualBox discards a session's changes on error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_error.h"
#include "manage.h"
#include "vm/guest_os_types.h"

namespace vboxstub {

// The type ids of each release's own list (Global.cpp), kept with keldrun's
// check and held to the source by its test. VirtualBox looks an id up
// without case and stores a known one as its list spells it
// (MachineImpl.cpp: init, setOSTypeId); an unknown one is stored as given.
static std::string stored_ostype(const std::string& id) {
    const GUEST_OS_TYPE* t = find_guest_os_type(id);
    return t ? t->id : id;
}

// createvm from 7.1 looks a given type up for its platform and refuses an
// unknown one with RTMsgErrorExit(RTEXITCODE_FAILURE); an empty one takes
// the host's platform (VBoxManageMisc.cpp 7.1.12). 6.1 and 7.0 store any
// type as given (VirtualBoxImpl.cpp createMachine). 7.2's list is taken to
// be 7.1.12's: no 7.2 source is at hand.
static bool createvm_refuses_ostype(CONTEXT& ctx, const std::string& id) {
    // All three conditions must hold, so a 7.0 release never refuses here, whatever the id. The
    // caller passes the type before stored_ostype has respelled it.
    return version_at_least(ctx.scenario, 7, 1, 0) && !id.empty() && !find_guest_os_type(id);
}

// With HOME=/home/u this gives "/home/u/VirtualBox VMs". Only an unset HOME falls back to /tmp.
static std::string default_machine_folder() {
    const char* home = getenv("HOME");
    return std::string(home ? home : "/tmp") + "/VirtualBox VMs";
}

// Checks the whole command line before it writes anything, then writes the settings file and, with
// --register, the registry. Without --register the machine exists only as its .vbox file, which
// registervm can take in later.
int cmd_createvm(CONTEXT& ctx, const ARGS& a) {
    std::string name, base, ostype = "Other", uuid, v;
    bool reg = false;
    // Starts at 0 because createvm has no VM name in front of its options; modifyvm starts its
    // cursor at 1 for that reason.
    ARG_CURSOR c(a, 0);
    while (c.next()) {
        // The order of the tests matters. The two flags come first so that they don't swallow the
        // next argument as a value, and unknown names are turned away before a value is asked for.
        // The value of --groups is read and then dropped. When an option is repeated, the last
        // value wins.
        if (c.opt == "--register")
            reg = true;
        else if (c.opt == "--default")
            continue;
        else if (c.opt != "--name" && c.opt != "--basefolder" && c.opt != "--ostype" &&
                 c.opt != "--uuid" && c.opt != "--groups")
            return unknown_option(c.opt);
        else if (!c.value(v))
            return missing_value(c.opt);
        else if (c.opt == "--name")
            name = v;
        else if (c.opt == "--basefolder")
            base = v;
        else if (c.opt == "--ostype")
            ostype = v;
        else if (c.opt == "--uuid")
            uuid = v;
    }
    // Catches a missing --name as well as an empty one; the name is needed below for both the
    // folder and the file.
    if (name.empty()) return syntax_error("Parameter --name is required");
    if (createvm_refuses_ostype(ctx, ostype))
        return plain_error("Unknown or invalid guest OS type given.");
    MACHINE m;
    m.name = name;
    m.ostype = stored_ostype(ostype);
    m.uuid = uuid.empty() ? new_uuid() : uuid;
    // The folder and the file both take the machine's name: base /data and name vm1 give
    // /data/vm1/vm1.vbox.
    m.settings_file = absolute_path(base.empty() ? default_machine_folder() : base) + "/" + name +
                      "/" + name + ".vbox";
    m.state_time = wall_seconds();
    // Tested before save_machine, so that an existing machine's settings are not replaced by a new
    // machine of the same name and folder.
    if (path_exists(m.settings_file))
        return com_error("Machine settings file '" + m.settings_file + "' already exists",
                         VBOX_E_FILE_ERROR, "MachineWrap", "IMachine");
    // The UUID matters only when the machine enters the registry; without --register the same test
    // is left to registervm. It stands before save_machine so that a refusal leaves no settings
    // file behind.
    if (reg && ctx.reg.machine(m.uuid))
        return com_error("A machine with UUID {" + m.uuid + "} is already registered",
                         VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox");
    if (save_machine(m) != 0)
        return com_error("Could not create the machine settings file '" + m.settings_file + "'",
                         VBOX_E_FILE_ERROR, "MachineWrap", "IMachine");
    // The settings file is already written at this point, so a registry entry is never added for a
    // machine whose file could not be made.
    if (reg) {
        ctx.reg.machines.push_back(m);
        ctx.save();
        ctx.service_log("Registered machine '" + name + "' {" + m.uuid + "}");
    }
    printf("Virtual machine '%s' is created%s.\nUUID: %s\nSettings file: '%s'\n", name.c_str(),
           reg ? " and registered" : "", m.uuid.c_str(), m.settings_file.c_str());
    return 0;
}

// Turns an attachment's type into the registry's word for a medium: hdd becomes disk, fdd becomes
// floppy, and any other type counts as dvd.
static std::string media_type(const std::string& attachment_type) {
    return attachment_type == "hdd" ? "disk" : attachment_type == "fdd" ? "floppy" : "dvd";
}

// Reads a machine back from its settings file and adds it to the registry together with its media.
// The file itself is not changed, and nothing is added until every check has passed.
int cmd_registervm(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("Incorrect number of parameters");
    if (a.size() > 1) return unknown_option(a[1]);
    std::string path = absolute_path(a[0]);
    MACHINE m;
    int rc = load_machine(path, m);
    // load_machine's -1 is reported as a file that can't be opened, and any other non-zero result
    // as a file that can't be understood, so the two cases carry different result codes.
    if (rc == -1)
        return com_error(
            "Runtime error opening '" + path + "' for reading: -102 (File not found.).",
            VBOX_E_FILE_ERROR, "MachineWrap", "IMachine");
    if (rc != 0)
        return com_error("Could not load the settings file '" + path + "'", VBOX_E_XML_ERROR,
                         "MachineWrap", "IMachine");
    // Only the UUID decides whether a machine is a duplicate; one with the same name and another
    // UUID is accepted here.
    if (ctx.reg.machine(m.uuid))
        return com_error("Cannot register the machine '" + m.name +
                             "' because a machine with UUID {" + m.uuid + "} already exists",
                         VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox");
    // The machine's own media come back with it, as from VirtualBox's per-VM media registry.
    for (const ATTACHMENT& at : m.attachments)
        if (!at.medium_uuid.empty() && !ctx.reg.medium(at.medium_uuid))
            ctx.reg.media.push_back(MEDIUM{at.medium_uuid, media_type(at.type), at.location});
    // Media and machine are both in the registry before the single save, so the saved registry
    // does not hold one without the other.
    ctx.reg.machines.push_back(m);
    ctx.save();
    ctx.service_log("Registered machine '" + m.name + "' {" + m.uuid + "}");
    return 0;
}

// Removes media no remaining machine uses; with delete_disks also their files
// (hard disks only: VirtualBox leaves floppy and DVD images alone).
static void release_media(CONTEXT& ctx, const MACHINE& gone, bool delete_disks) {
    // The caller must have taken the machine out of the registry first. Otherwise users_of would
    // still count it as a user and none of its media would be released.
    for (const ATTACHMENT& at : gone.attachments) {
        // An attachment without a medium has nothing to release, and a medium that another
        // registered machine uses keeps both its entry and its file.
        if (at.medium_uuid.empty() || !ctx.reg.users_of(at.medium_uuid).empty()) continue;
        for (size_t i = 0; i < ctx.reg.media.size(); ++i) {
            if (ctx.reg.media[i].uuid != at.medium_uuid) continue;
            // Must come before the erase, because the path is read from the entry that is about to
            // go.
            if (delete_disks && at.type == "hdd") unlink(ctx.reg.media[i].location.c_str());
            ctx.reg.media.erase(ctx.reg.media.begin() + static_cast<long>(i));
            // The erase shifts the later entries down, so the scan ends here. If the same medium
            // is attached twice, the second attachment finds no entry and does nothing.
            break;
        }
    }
}

// Failed removals are ignored, since a machine that never ran may have no logs or snapshots. The
// contents go before the directories because rmdir takes only empty ones.
static void delete_machine_files(const MACHINE& m) {
    unlink(m.settings_file.c_str());
    unlink((m.settings_file + "-prev").c_str());
    std::string logs = m.folder() + "/Logs";
    for (const char* f :
         {"VBox.log", "VBox.log.1", "VBox.log.2", "VBox.log.3", "VBoxHardening.log"})
        unlink((logs + "/" + f).c_str());
    // A file not in the list above keeps Logs in place, and with it the machine's folder.
    // Snapshots, by contrast, is removed with whatever it holds.
    rmdir(logs.c_str());
    remove_tree(m.folder() + "/Snapshots");
    rmdir(m.folder().c_str());  // only when nothing else is left in it
}

// Works in a fixed order: take the machine out of the registry, release its media, delete its
// files if asked, then save. A refusal comes before the first of these steps and changes nothing.
int cmd_unregistervm(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("VM name required");
    bool del = false;
    // Options are checked before the VM is looked up, so a bad option is reported even when the VM
    // does not exist.
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--delete" || a[i] == "--delete-all")
            del = true;
        else
            return unknown_option(a[i]);
    }
    MACHINE* found = find_vm(ctx, a[0]);
    if (!found) return 1;
    if (is_online_state(vm_state(ctx, *found)))
        return com_error("Cannot unregister the machine '" + found->name + "' while it is locked",
                         VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
    // A copy is needed because the erase on the next line moves or destroys what found points at,
    // while the media, the files and the log line still need the machine's data.
    MACHINE m = *found;
    // Turns the pointer into an index, so found must point into ctx.reg.machines itself: a pointer
    // two elements past data() erases the third machine.
    ctx.reg.machines.erase(ctx.reg.machines.begin() + (found - ctx.reg.machines.data()));
    release_media(ctx, m, del);
    if (del) {
        print_progress();
        delete_machine_files(m);  // its run directory stays: tests read what the guest saw
    }
    ctx.save();
    ctx.service_log("Unregistered machine '" + m.name + "' {" + m.uuid + "}");
    return 0;
}

// ---- modifyvm ----

enum OPT_KIND { ON_OFF, NUMBER, TEXT, CHOICE, PORT_PAIR, NAT_RULE, OSTYPE, PROPERTY, BW_GROUP };

// One row of modifyvm's option table. Several names may share a key, as --vrdeport and --vrde-port
// do, and then write the same setting. The limits are used for NUMBER rows only, and the choices
// for CHOICE rows only.
struct MODIFY_OPTION {
    const char* name;
    const char* key;  // stored under this name
    OPT_KIND kind;
    const char* choices;  // '|' separated for CHOICE
    long min, max;
    int since = 0;  // first release that knows the option, as major*10000+minor*100+release
};

// CHOICE words are written in lower case because apply_option stores the value lowered, whatever
// case was typed. A new spelling of an old option needs its own row with the old key and the
// release that brought it.
static const MODIFY_OPTION kModify[] = {
    {"--name", "name", TEXT, "", 0, 0},
    {"--description", "description", TEXT, "", 0, 0},
    {"--ostype", "ostype", OSTYPE, "", 0, 0},
    {"--cpus", "cpus", NUMBER, "", 1, 64},
    {"--memory", "memory", NUMBER, "", 4, 2097152},
    {"--vram", "vram", NUMBER, "", 0, 256},
    {"--cpuexecutioncap", "cpuexecutioncap", NUMBER, "", 1, 100},
    {"--acpi", "acpi", ON_OFF, "", 0, 0},
    {"--ioapic", "ioapic", ON_OFF, "", 0, 0},
    {"--pae", "pae", ON_OFF, "", 0, 0},
    {"--longmode", "longmode", ON_OFF, "", 0, 0},
    {"--hpet", "hpet", ON_OFF, "", 0, 0},
    {"--hwvirtex", "hwvirtex", ON_OFF, "", 0, 0},
    {"--nestedpaging", "nestedpaging", ON_OFF, "", 0, 0},
    {"--largepages", "largepages", ON_OFF, "", 0, 0},
    {"--vtxvpid", "vtxvpid", ON_OFF, "", 0, 0},
    {"--vtxux", "vtxux", ON_OFF, "", 0, 0},
    {"--x2apic", "x2apic", ON_OFF, "", 0, 0},
    {"--nested-hw-virt", "nested-hw-virt", ON_OFF, "", 0, 0},
    {"--rtcuseutc", "rtcuseutc", ON_OFF, "", 0, 0},
    {"--usb", "usb", ON_OFF, "", 0, 0},
    {"--usbehci", "usbehci", ON_OFF, "", 0, 0},
    {"--usbxhci", "usbxhci", ON_OFF, "", 0, 0},
    {"--accelerate3d", "accelerate3d", ON_OFF, "", 0, 0},
    {"--boot1", "boot1", CHOICE, "none|floppy|dvd|disk|net", 0, 0},
    {"--boot2", "boot2", CHOICE, "none|floppy|dvd|disk|net", 0, 0},
    {"--boot3", "boot3", CHOICE, "none|floppy|dvd|disk|net", 0, 0},
    {"--boot4", "boot4", CHOICE, "none|floppy|dvd|disk|net", 0, 0},
    {"--chipset", "chipset", CHOICE, "piix3|ich9", 0, 0},
    {"--firmware", "firmware", CHOICE, "bios|efi|efi32|efi64", 0, 0},
    {"--graphicscontroller", "graphicscontroller", CHOICE, "none|vboxvga|vmsvga|vboxsvga", 0, 0},
    {"--nic1", "nic1", CHOICE, "none|null|nat|bridged|intnet|hostonly|generic|natnetwork", 0, 0},
    {"--nictype1", "nictype1", CHOICE, "am79c970a|am79c973|82540em|82543gc|82545em|virtio", 0, 0},
    {"--nicspeed1", "nicspeed1", NUMBER, "", 0, 100000000},
    {"--cableconnected1", "cableconnected1", ON_OFF, "", 0, 0},
    {"--natdnsproxy1", "natdnsproxy1", ON_OFF, "", 0, 0},
    {"--natdnshostresolver1", "natdnshostresolver1", ON_OFF, "", 0, 0},
    {"--macaddress1", "macaddress1", TEXT, "", 0, 0},
    {"--natpf1", "natpf1", NAT_RULE, "", 0, 0},
    // the card's bandwidth group; 7.0 added the hyphenated spelling and kept
    // the old one (VBoxManageModifyVM.cpp 6.1.38, 7.0.18, 7.1.12)
    {"--nicbandwidthgroup1", "nicbandwidthgroup1", BW_GROUP, "", 0, 0},
    {"--nic-bandwidth-group1", "nicbandwidthgroup1", BW_GROUP, "", 0, 0, 70000},
    {"--uart1", "uart1", PORT_PAIR, "", 0, 0},
    {"--uart2", "uart2", PORT_PAIR, "", 0, 0},
    {"--lpt1", "lpt1", PORT_PAIR, "", 0, 0},
    {"--lpt2", "lpt2", PORT_PAIR, "", 0, 0},
    {"--audio", "audio", CHOICE, "none|null|dsound|oss|alsa|pulse|coreaudio|default", 0, 0},
    // 7.0.6 added these and deprecated --audio
    {"--audio-driver", "audio", CHOICE, "none|null|dsound|oss|alsa|pulse|coreaudio|default", 0, 0,
     70006},
    {"--audio-enabled", "audio-enabled", ON_OFF, "", 0, 0, 70006},
    {"--clipboard", "clipboard", CHOICE, "disabled|hosttoguest|guesttohost|bidirectional", 0, 0},
    {"--clipboard-mode", "clipboard", CHOICE, "disabled|hosttoguest|guesttohost|bidirectional", 0,
     0},
    {"--draganddrop", "draganddrop", CHOICE, "disabled|hosttoguest|guesttohost|bidirectional", 0,
     0},
    // the hyphenated spelling is 7.0's (VBoxManageModifyVM.cpp)
    {"--drag-and-drop", "draganddrop", CHOICE, "disabled|hosttoguest|guesttohost|bidirectional", 0,
     0, 70000},
    {"--vrde", "vrde", ON_OFF, "", 0, 0},
    {"--vrdeport", "vrdeport", TEXT, "", 0, 0},
    {"--vrdeaddress", "vrdeaddress", TEXT, "", 0, 0},
    {"--vrdeauthtype", "vrdeauthtype", CHOICE, "null|external|guest", 0, 0},
    {"--vrdeauthlibrary", "vrdeauthlibrary", TEXT, "", 0, 0},
    {"--vrdeextpack", "vrdeextpack", TEXT, "", 0, 0},
    {"--vrdeproperty", "vrdeproperty", PROPERTY, "", 0, 0},
    {"--vrdemulticon", "vrdemulticon", ON_OFF, "", 0, 0},
    {"--vrdereusecon", "vrdereusecon", ON_OFF, "", 0, 0},
    // 7.0 spelled the remote desktop options with hyphens; the old ones stay.
    {"--vrde-port", "vrdeport", TEXT, "", 0, 0, 70000},
    {"--vrde-address", "vrdeaddress", TEXT, "", 0, 0, 70000},
    {"--vrde-auth-type", "vrdeauthtype", CHOICE, "null|external|guest", 0, 0, 70000},
    {"--vrde-auth-library", "vrdeauthlibrary", TEXT, "", 0, 0, 70000},
    {"--vrde-extpack", "vrdeextpack", TEXT, "", 0, 0, 70000},
};

// Returns null for a name not in the table and also for one the scenario's release is too old to
// know, so the caller reports both as unknown. A since of 70006 splits into 7, 0 and 6; the
// default 0 asks for at least 0.0.0.
static const MODIFY_OPTION* modify_option(const SCENARIO& sc, const std::string& name) {
    for (const MODIFY_OPTION& o : kModify)
        if (name == o.name)
            return version_at_least(sc, o.since / 10000, o.since / 100 % 100, o.since % 100)
                       ? &o
                       : nullptr;
    return nullptr;
}

// Yields the syntax status 2, which cmd_modifyvm turns into 1 for options other than the boot
// devices.
static int invalid_argument(const std::string& opt, const std::string& value) {
    return syntax_error("Invalid " + opt + " argument '" + value + "'");
}

// A value VBoxManage reads as an unsigned 32-bit number but the machine
// refuses: Machine::setMemorySize and setCPUCount (MachineImpl.cpp) name the
// range, with E_INVALIDARG; other options keep the stand-in's own text.
static int setter_refusal(const MODIFY_OPTION& o, const std::string& value, long n) {
    // For --memory 2 the message reads "Invalid RAM size: 2 MB (must be in range [4, 2097152]
    // MB)".
    std::string range = "[" + std::to_string(o.min) + ", " + std::to_string(o.max) + "]";
    // The key is a C string, so one side is made a std::string; a plain == would compare addresses
    // instead of text.
    if (o.key == std::string("memory"))
        return com_error(
            "Invalid RAM size: " + std::to_string(n) + " MB (must be in range " + range + " MB)",
            NS_ERROR_INVALID_ARG, "MachineWrap", "IMachine");
    if (o.key == std::string("cpus"))
        return com_error(
            "Invalid virtual CPU count: " + std::to_string(n) + " (must be in range " + range + ")",
            NS_ERROR_INVALID_ARG, "MachineWrap", "IMachine");
    return invalid_argument(o.name, value);
}

static bool in_choices(const std::string& value, const char* choices) {
    for (const std::string& c : split(choices, '|'))
        if (iequals(c, value)) return true;
    return false;
}

// For "5000,5010-5012" the numbers 5000, 5010 and 5012 are each checked against 0 to 65535. The
// word "default" is accepted only as the whole value.
static bool valid_port_list(const std::string& v) {
    if (v == "default") return true;
    for (const std::string& part : split(v, ','))
        for (const std::string& p : split(part, '-')) {
            long n = 0;
            if (!parse_long(p, n) || n < 0 || n > 65535) return false;
        }
    return true;
}

struct NAT_RULE_FIELDS {
    std::string name, proto, host_ip, guest_ip;
    long host_port = 0, guest_port = 0;
};

static bool parse_nat_rule(const std::string& text, NAT_RULE_FIELDS& r) {
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 6) return false;
    r.name = f[0];
    r.proto = lower(f[1]);
    r.host_ip = f[2];
    r.guest_ip = f[4];
    return (r.proto == "tcp" || r.proto == "udp") && parse_long(f[3], r.host_port) &&
           parse_long(f[5], r.guest_port) && r.host_port > 0 && r.host_port < 65536 &&
           r.guest_port > 0 && r.guest_port < 65536;
}

// Port, protocol and host address must all agree, so tcp and udp rules can share port 2222.
// Addresses are compared as text, and a stored rule that doesn't parse counts as no conflict.
static bool rule_uses_port(const std::string& rule, const NAT_RULE_FIELDS& r) {
    NAT_RULE_FIELDS o;
    return parse_nat_rule(rule, o) && o.host_port == r.host_port && o.proto == r.proto &&
           o.host_ip == r.host_ip;
}

static int nat_conflict() {
    return com_error("A NAT rule for this host port and this host IP already exists",
                     NS_ERROR_INVALID_ARG, "NATEngineWrap", "INATEngine");
}

static int add_nat_rule(MACHINE& m, const std::string& text) {
    NAT_RULE_FIELDS r;
    if (!parse_nat_rule(text, r)) return invalid_argument("--natpf1", text);
    // A rule without a name gets one from its parts, such as tcp_2222_22. This happens before the
    // loop so that the made-up name is also checked for duplicates.
    if (r.name.empty())
        r.name = r.proto + "_" + std::to_string(r.host_port) + "_" + std::to_string(r.guest_port);
    for (const std::string& old : m.nat_rules) {
        // The name is compared before the port, so repeating a stored rule exactly gives the name
        // error and not the port conflict.
        if (split(old, ',')[0] == r.name)
            return com_error("A NAT rule of this name already exists", NS_ERROR_INVALID_ARG,
                             "NATEngineWrap", "INATEngine");
        if (rule_uses_port(old, r)) return nat_conflict();
    }
    // Only the adapter's own rules are checked (NATEngineImpl.cpp addRedirect,
    // 6.1 to 7.1): another VM's rule or a busy host port is no error here.
    std::vector<std::string> f = split(text, ',');
    // Only the name is replaced; the other fields are stored as typed. A protocol given as TCP
    // stays in capitals, which does no harm to later comparisons because parse_nat_rule lowers it
    // on each read.
    f[0] = r.name;
    m.nat_rules.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
    return 0;
}

static int delete_nat_rule(MACHINE& m, const std::string& name) {
    for (size_t i = 0; i < m.nat_rules.size(); ++i)
        if (split(m.nat_rules[i], ',')[0] == name) {
            // Returning at once is enough, since add_nat_rule lets no second rule of the same name
            // in.
            m.nat_rules.erase(m.nat_rules.begin() + static_cast<long>(i));
            return 0;
        }
    return com_error("A NAT rule of this name does not exist", NS_ERROR_INVALID_ARG,
                     "NATEngineWrap", "INATEngine");
}

// Takes the option's value or values from the cursor, checks them and changes m, which is the
// caller's working copy. Returns 0 or the exit status of the error already printed.
static int apply_option(CONTEXT& ctx, MACHINE& m, const MODIFY_OPTION& o, ARG_CURSOR& c) {
    std::string v;
    if (!c.value(v)) return missing_value(o.name);
    long n = 0;
    switch (o.kind) {
        case ON_OFF:
            if (v != "on" && v != "off") return invalid_argument(o.name, v);
            break;
        case NUMBER:
            // Two ranges apply in turn. For --memory, -1 or abc is no unsigned 32-bit number and
            // fails here as a bad argument, while 2 passes and is then refused by the next line
            // with the machine's own message.
            if (!parse_long(v, n) || n < 0 || n > 4294967295L) return invalid_argument(o.name, v);
            if (n < o.min || n > o.max) return setter_refusal(o, v, n);
            break;
        case CHOICE:
            if (!in_choices(v, o.choices)) return invalid_argument(o.name, v);
            // 6.1's --audio knows no "default" (VBoxManageModifyVM.cpp 6.1.38)
            if (o.name == std::string("--audio") && iequals(v, "default") &&
                !version_at_least(ctx.scenario, 7, 0, 0))
                return invalid_argument(o.name, v);
            // Choices match in any case but are stored in lower case, so NAT is kept as nat.
            v = lower(v);
            break;
        case OSTYPE:  // Machine::setOSTypeId stores an unknown type as given (6.1 to 7.1)
            m.ostype = stored_ostype(v);
            return 0;
        case PORT_PAIR: {  // "off", or an I/O base and an IRQ
            // "off" stands alone; any other value must be followed by a second one, and the two
            // are stored as one text with a space between them. "0x3F8" and "4" become "0x3F8 4".
            if (v == "off") break;
            std::string irq;
            if (!c.value(irq)) return missing_value(o.name);
            v += " " + irq;
            break;
        }
        case NAT_RULE: {
            // The word "delete" in place of a rule means that the next argument is the name of the
            // rule to remove.
            if (v != "delete") return add_nat_rule(m, v);
            std::string name;
            if (!c.value(name)) return missing_value(o.name);
            return delete_nat_rule(m, name);
        }
        case BW_GROUP: {  // "none" detaches; another name must be a group of the VM
            // "none" is accepted in any case, but a group's name must match exactly.
            bool known = iequals(v, "none");
            for (const BANDWIDTH_GROUP& g : m.bandwidth_groups) known |= g.name == v;
            if (!known)
                return com_error("Could not find a bandwidth group named '" + v + "'",
                                 VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap",
                                 "IBandwidthControl");
            // Detaching is stored as an empty string under the option's key.
            m.set(o.key, iequals(v, "none") ? "" : v);
            return 0;
        }
        case PROPERTY: {
            // Splits at the first "=", so "A=b=c" sets property A to "b=c". An empty value is
            // allowed, an empty name is not. Each property gets its own key and so doesn't replace
            // the others.
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return invalid_argument(o.name, v);
            m.set(std::string("vrdeproperty:") + v.substr(0, eq), v.substr(eq + 1));
            return 0;
        }
        case TEXT:
            if (o.key == std::string("vrdeport") && !valid_port_list(v))
                return invalid_argument(o.name, v);
            // The name is a field of the machine and not an entry made with set(), so this case
            // returns before the common store below.
            if (o.key == std::string("name")) {
                if (v.empty()) return invalid_argument(o.name, v);
                m.name = v;
                return 0;
            }
            break;
    }
    // Common end for the kinds that broke out of the switch. The value is kept as text, and a
    // later option with the same key overwrites it.
    m.set(o.key, v);
    return 0;
}

int cmd_modifyvm(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("Not enough parameters");
    MACHINE* found = find_vm(ctx, a[0]);
    if (!found) return 1;
    if (settings_locked(ctx, *found)) return 1;
    // The options work on this copy. If the third one fails, the first two are dropped with it and
    // the registry still holds the old settings.
    MACHINE m = *found;
    ARG_CURSOR c(a, 1);
    while (c.next()) {
        const MODIFY_OPTION* o = modify_option(ctx.scenario, c.opt);
        // modifyvm's handler notes a failure and returns RTEXITCODE_FAILURE at
        // its end for an unknown option or a bad value (VBoxManageModifyVM.cpp,
        // 6.1 to 7.1); only a bad boot device returns the syntax status.
        if (!o) return (unknown_option(c.opt), 1);
        // Only a warning: the option is still applied, under the same key that --audio-driver
        // uses.
        if (c.opt == "--audio" && version_at_least(ctx.scenario, 7, 0, 6))
            fprintf(stderr,
                    "Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                    "instead!\n");
        int rc = apply_option(ctx, m, *o, c);
        // So "--cpus abc" ends with status 1, while "--boot1 abc" keeps 2. The first failure ends
        // the call, and later options are not looked at.
        if (rc == 2 && !starts_with(o->name, "--boot")) rc = 1;
        if (rc) return rc;
    }
    *found = m;
    // Reached only when every option was accepted, so one save covers them all.
    ctx.save();
    return 0;
}

}  // namespace vboxstub
