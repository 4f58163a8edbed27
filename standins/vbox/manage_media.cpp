// Storage, media, bandwidth groups and shared folders of the stand-in
// VBoxManage: storagectl, storageattach, closemedium, bandwidthctl and
// sharedfolder, with VirtualBox's errors for what is missing or in use.
#include <unistd.h>

#include <cstdio>

#include "com_error.h"
#include "manage.h"

namespace vboxstub {

// What one bus allows. The name is also what a controller stores as its bus, and the two limits
// bound the slots storageattach accepts.
struct BUS {
    const char* name;
    const char* default_model;
    const char* models;  // '|' separated
    int max_ports, devices_per_port;
};

// Ports and devices count from 0: ide has ports 0 and 1 with devices 0 and 1, four slots in all.
// Controllers in saved state refer to these names, and the handlers use find_bus on them without a
// null check, so a name once in use must stay in the table.
static const BUS kBuses[] = {
    {"ide", "PIIX4", "PIIX3|PIIX4|ICH6", 2, 2},
    {"sata", "IntelAhci", "IntelAhci", 30, 1},
    {"scsi", "LsiLogic", "LsiLogic|BusLogic", 16, 1},
    {"sas", "LsiLogicSas", "LsiLogicSas", 255, 1},
    {"floppy", "I82078", "I82078", 1, 2},
    {"usb", "USB", "USB", 8, 1},
    {"pcie", "NVMe", "NVMe", 255, 1},
    {"virtio", "VirtIO", "VirtIO", 255, 1},
};

// "virtio-scsi" names the virtio bus and model too (VBoxManageStorageController.cpp).
static const BUS* find_bus(const std::string& name) {
    for (const BUS& b : kBuses)
        if (iequals(name, b.name)) return &b;
    // Recurses once at most, since "virtio" is in the table. Null means an unknown bus.
    return iequals(name, "virtio-scsi") ? find_bus("virtio") : nullptr;
}

// Ignores case but returns the table's spelling, so "lsilogic" on scsi is stored as "LsiLogic". An
// empty result means that this bus doesn't offer the model.
static std::string model_of(const BUS& bus, const std::string& asked) {
    std::string wanted = iequals(asked, "virtio-scsi") ? "VirtIO" : asked;
    for (const std::string& m : split(bus.models, '|'))
        if (iequals(m, wanted)) return m;
    return "";
}

// The two commands fail differently: storagectl reports a COM error with its code, storageattach
// just one plain line.
static int no_controller(const std::string& name, bool storagectl) {
    if (!storagectl) return plain_error("Could not find a controller named '" + name + "'");
    return com_error("Could not find a storage controller named '" + name + "'",
                     VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine");
}

// Builds the lists without the named controller and saves once at the end, so that controllers and
// attachments change together.
static int remove_controller(CONTEXT& ctx, MACHINE& m, const std::string& name) {
    if (!m.controller(name)) return no_controller(name, true);
    std::vector<CONTROLLER> keep;
    for (const CONTROLLER& c : m.controllers)
        if (c.name != name) keep.push_back(c);
    m.controllers = keep;
    // Removing a controller detaches its devices; the media stay known.
    std::vector<ATTACHMENT> left;
    // Attachments refer to their controller by name; one left behind would point to nothing, or
    // turn up on a later controller of the same name.
    for (const ATTACHMENT& at : m.attachments)
        if (at.controller != name) left.push_back(at);
    m.attachments = left;
    // The comma operator saves first and then yields exit code 0; the handlers below end the same
    // way.
    return ctx.save(), 0;
}

// What VBoxManage prints before refusing a storagectl line: the synopsis of
// the manual, then the error line.
static int storagectl_refused(const std::string& opt) {
    printf(
        "Usage:\n\n"
        "VBoxManage storagectl <uuid | vmname> --name=controller-name [--add= floppy | ide |\n"
        "    pcie | sas | sata | scsi | usb] [--controller= BusLogic | I82078 | ICH6 |\n"
        "    IntelAhci | LSILogic | LSILogicSAS | NVMe | PIIX3 | PIIX4 | USB | VirtIO]\n"
        "    [--bootable= on | off] [--hostiocache= on | off] [--portcount=count]\n"
        "    [--remove] [--rename=new-controller-name]\n\n");
    // Pushes the synopsis out before the error line, so the two keep their order when both streams
    // share one target.
    fflush(stdout);
    return unknown_option(opt);
}

// The options are read before the VM is looked up, so a bad option is reported even for an unknown
// VM. Changes are made in memory and stored by the one save at the end; an early return leaves the
// saved state as it was.
int cmd_storagectl(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("Not enough parameters");
    std::string name, add, model, cache, ports, v;
    bool remove = false;
    // The option table from 4.3 on has only --portcount.
    bool sata_port_count_renamed = version_at_least(ctx.scenario, 4, 3, 0);
    ARG_CURSOR c(a, 1);
    while (c.next()) {
        if (c.opt == "--remove")
            remove = true;
        else if (c.opt == "--bootable") {
            // The value is consumed but has no effect here; were it left in place, the next round
            // would take "on" for an option.
            if (!c.value(v)) return missing_value(c.opt);
        } else if (c.opt != "--name" && c.opt != "--add" && c.opt != "--controller" &&
                   c.opt != "--hostiocache" && c.opt != "--portcount" &&
                   !(c.opt == "--sataportcount" && !sata_port_count_renamed))
            return storagectl_refused(c.opt);
        else if (!c.value(v))
            return missing_value(c.opt);
        else if (c.opt == "--name")
            name = v;
        else if (c.opt == "--add")
            add = v;
        else if (c.opt == "--controller")
            model = v;
        else if (c.opt == "--hostiocache")
            cache = v;
        else
            ports = v;
    }
    if (name.empty()) return syntax_error("Storage controller name not specified");
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    if (settings_locked(ctx, *m)) return 1;
    // Comes before the value checks, so with --remove the other options are parsed but neither
    // checked nor applied.
    if (remove) return remove_controller(ctx, *m, name);
    if (!cache.empty() && cache != "on" && cache != "off")
        return syntax_error("Invalid --hostiocache argument '" + cache + "'");
    // Zero stands for "not given", which works because the check below accepts just 1 to 30.
    long port_count = 0;
    if (!ports.empty() && (!parse_long(ports, port_count) || port_count < 1 || port_count > 30))
        return syntax_error("Invalid --portcount argument '" + ports + "'");
    CONTROLLER* ctl = m->controller(name);
    if (!add.empty()) {
        const BUS* bus = find_bus(add);
        if (!bus) return syntax_error("Invalid --add argument '" + add + "'");
        if (ctl)
            return com_error("Storage controller named '" + name + "' already exists",
                             VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine");
        // A new controller gets the bus's default model, no host cache and two ports, or one where
        // the bus has no more: floppy gets 1, sata 2.
        m->controllers.push_back(CONTROLLER{name, bus->name, bus->default_model, "off",
                                            bus->max_ports < 2 ? bus->max_ports : 2});
        // Taken after push_back, which may move the elements and would leave an earlier pointer
        // dangling.
        ctl = &m->controllers.back();
    } else if (!ctl) {
        return no_controller(name, true);
    }
    const BUS* bus = find_bus(ctl->bus);
    // Checked against the controller's own bus, whether it was just added or existed before. A
    // wrong model returns without saving, so a controller added in the same call isn't kept
    // either.
    if (!model.empty()) {
        std::string known = model_of(*bus, model);
        if (known.empty())
            return com_error(
                "Invalid controller type '" + model + "' for a " + ctl->bus + " controller",
                NS_ERROR_INVALID_ARG, "StorageControllerWrap", "IStorageController");
        ctl->model = known;
    }
    if (!cache.empty()) ctl->hostiocache = cache;
    if (port_count) ctl->port_count = static_cast<int>(port_count);
    return ctx.save(), 0;
}

// Anything but "hdd" and "fdd" becomes "dvd", including an empty type.
static std::string medium_type(const std::string& attach_type) {
    return attach_type == "hdd" ? "disk" : attach_type == "fdd" ? "floppy" : "dvd";
}

struct ATTACH_REQUEST {
    std::string controller, type, medium, setuuid;
    // Port -1 marks a missing --port, which is an error; a missing --device simply means device 0.
    long port = -1, device = 0;
    // Tells a missing --setuuid from one with an empty value, which asks for a fresh UUID.
    bool setuuid_given = false;
};

// Checks just what the command line alone can show. Whether port and device fit the controller is
// left to cmd_storageattach, which knows its bus.
static int parse_attach(const ARGS& a, ATTACH_REQUEST& r) {
    std::string v;
    ARG_CURSOR c(a, 1);
    while (c.next()) {
        static const char* const known[] = {"--storagectl",   "--port",          "--device",
                                            "--type",         "--medium",        "--setuuid",
                                            "--mtype",        "--nonrotational", "--discard",
                                            "--hotpluggable", "--comment",       "--forceunmount"};
        bool ok = false;
        for (const char* k : known) ok |= c.opt == k;
        if (!ok) return unknown_option(c.opt);
        // The one option here without a value; asking for one would swallow the next option.
        if (c.opt == "--forceunmount") continue;
        if (!c.value(v)) return missing_value(c.opt);
        // parse_long stores the number as a side effect of the condition, so a valid --port or
        // --device makes the test false and falls through the rest of the chain. Options such as
        // --mtype or --comment match no branch: their value is consumed and dropped.
        if (c.opt == "--storagectl")
            r.controller = v;
        else if (c.opt == "--port" && !parse_long(v, r.port))
            return syntax_error("Invalid --port argument '" + v + "'");
        else if (c.opt == "--device" && !parse_long(v, r.device))
            return syntax_error("Invalid --device argument '" + v + "'");
        else if (c.opt == "--type")
            r.type = v;
        else if (c.opt == "--medium")
            r.medium = v;
        else if (c.opt == "--setuuid")
            r.setuuid = v, r.setuuid_given = true;
    }
    if (r.controller.empty()) return syntax_error("Storage controller name not specified");
    // Also catches a negative number given on the line, not just the default of -1.
    if (r.port < 0) return syntax_error("Port not specified");
    if (r.medium.empty()) return syntax_error("Medium not specified");
    if (!r.type.empty() && r.type != "hdd" && r.type != "dvddrive" && r.type != "fdd")
        return syntax_error("Invalid --type argument '" + r.type + "'");
    return 0;
}

// Finds or opens the medium, as VirtualBox's OpenMedium does.
static int open_medium(CONTEXT& ctx, const ATTACH_REQUEST& r, std::string& uuid,
                       std::string& location) {
    std::string type = medium_type(r.type);
    if (MEDIUM* md = ctx.reg.medium(r.medium)) {
        // The UUID changes only while no machine uses the medium, because attachments refer to it
        // by UUID; otherwise --setuuid is passed over without an error. The caller has already
        // emptied the target slot, so the attachment being replaced doesn't count as a user.
        if (r.setuuid_given && ctx.reg.users_of(md->uuid).empty())
            md->uuid = r.setuuid.empty() ? new_uuid() : r.setuuid;
        // Copied after the possible change above, so the attachment gets the UUID the medium has
        // now.
        uuid = md->uuid;
        location = md->location;
        return 0;
    }
    // Not known yet, so the argument is taken as a path. It is made absolute because later calls
    // may run in another directory.
    location = absolute_path(r.medium);
    if (!path_exists(location))
        return com_error(
            "Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
            VBOX_E_FILE_ERROR, "MediumWrap", "IMedium");
    // An explicit UUID is used as given; without --setuuid, or with an empty one, a new one is
    // made.
    uuid = r.setuuid_given && !r.setuuid.empty() ? r.setuuid : new_uuid();
    ctx.reg.media.push_back(MEDIUM{uuid, type, location});
    return 0;
}

// Replaces whatever sits in the slot: the old attachment is dropped first, then the new one is
// added unless the medium is "none". As nothing is saved before the end, a failure on the way
// leaves the stored attachment in place.
int cmd_storageattach(CONTEXT& ctx, const ARGS& a) {
    if (a.empty()) return syntax_error("Not enough parameters");
    ATTACH_REQUEST r;
    int rc = parse_attach(a, r);
    if (rc) return rc;
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    // storageattach takes a shared lock (VBoxManageStorageController.cpp): a
    // running VM is no lock error, but a disk on a controller without
    // hot-plugging is refused (MachineImpl.cpp attachDevice, 6.1 to 7.1).
    CONTROLLER* ctl = m->controller(r.controller);
    if (!ctl) return no_controller(r.controller, false);
    const BUS* bus = find_bus(ctl->bus);
    if (ctx.scenario.settings_locked_while_running && r.type == "hdd" && ctl->bus != "sata" &&
        ctl->bus != "usb" && is_online_state(vm_state(ctx, *m)))
        return com_error("Controller '" + ctl->name + "' does not support hot-plugging",
                         VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine");
    // Sata is limited by the controller's own port count, the rest by the bus. A sata controller
    // created with the default 2 ports refuses port 2 until storagectl raises --portcount to 3.
    int ports = ctl->bus == "sata" ? ctl->port_count : bus->max_ports;
    // A negative port can't get here, as parse_attach refuses it, but a negative device can.
    if (r.port >= ports || r.device >= bus->devices_per_port || r.device < 0)
        return com_error("Invalid port or device for a " + ctl->bus + " controller",
                         NS_ERROR_INVALID_ARG, "SessionMachine", "IMachine");
    // A floppy controller implies its type; on the other buses a missing type stays empty and is
    // accepted only for detaching.
    if (r.type.empty()) r.type = ctl->bus == "floppy" ? "fdd" : "";
    if (r.type.empty() && r.medium != "none")
        return syntax_error("Argument --type must be specified");
    // Keeps each attachment except the one at exactly this controller, port and device. For "none"
    // this is the whole job, and detaching an empty slot succeeds too.
    std::vector<ATTACHMENT> kept;
    for (const ATTACHMENT& at : m->attachments)
        if (!(at.controller == ctl->name && at.port == r.port && at.device == r.device))
            kept.push_back(at);
    m->attachments = kept;
    if (r.medium != "none") {
        ATTACHMENT at{ctl->name, static_cast<int>(r.port), static_cast<int>(r.device), r.type, "",
                      ""};
        // "emptydrive" keeps the drive itself, with empty UUID and location.
        if (r.medium != "emptydrive") {
            // Fills the UUID and location of the new attachment, and adds the medium to the
            // registry if it wasn't there.
            rc = open_medium(ctx, r, at.medium_uuid, at.location);
            if (rc) return rc;
        }
        m->attachments.push_back(at);
    }
    return ctx.save(), 0;
}

int cmd_closemedium(CONTEXT& ctx, const ARGS& a) {
    size_t i = 0;
    std::string type = "disk";
    // The leading kind is optional: "closemedium a.vdi" and "closemedium disk a.vdi" both end up
    // with "a.vdi" as the key.
    if (!a.empty() && (a[0] == "disk" || a[0] == "dvd" || a[0] == "floppy")) type = a[i++];
    if (i >= a.size()) return syntax_error("No medium specified");
    std::string key = a[i++];
    bool del = false;
    for (; i < a.size(); ++i) {
        if (a[i] == "--delete")
            del = true;
        else
            return unknown_option(a[i]);
    }
    // A medium the registry doesn't know is still accepted if its file exists, so --delete works
    // on such a file as well.
    MEDIUM* md = ctx.reg.medium(key);
    std::string location = md ? md->location : absolute_path(key);
    if (md) {
        // Must stay ahead of the deletion: a medium that some machine still has attached keeps
        // both its file and its entry.
        size_t users = ctx.reg.users_of(md->uuid).size();
        if (users)
            return com_error("Medium '" + location +
                                 "' cannot be closed because it is still attached to " +
                                 std::to_string(users) + " virtual machines",
                             VBOX_E_OBJECT_IN_USE, "MediumWrap", "IMedium");
    } else if (!path_exists(location)) {
        return com_error(
            "Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
            VBOX_E_FILE_ERROR, "MediumWrap", "IMedium");
    }
    if (del) {
        print_progress();
        unlink(location.c_str());
    }
    // Pointer minus start of the array gives the index, 2 for the third medium. This holds because
    // nothing has changed the vector since md was looked up.
    if (md) ctx.reg.media.erase(ctx.reg.media.begin() + (md - ctx.reg.media.data()));
    return ctx.save(), 0;
}

// VirtualBox limits: a number with an optional k, m, g (bits) or K, M, G (bytes).
static bool valid_limit(const std::string& v) {
    // back() below needs at least one character.
    if (v.empty()) return false;
    std::string digits = v;
    // Strips one unit letter for the check only: "10M" is tested as "10" but stored as "10M".
    if (std::string("kmgKMG").find(v.back()) != std::string::npos) digits.pop_back();
    long n = 0;
    return parse_long(digits, n) && n >= 0;
}

// The pointer goes into the machine's vector, so adding or erasing a group makes it invalid.
static BANDWIDTH_GROUP* find_group(MACHINE& m, const std::string& name) {
    for (BANDWIDTH_GROUP& g : m.bandwidth_groups)
        if (g.name == name) return &g;
    return nullptr;
}

// Starts at index 3, after VM, action and group name. An option not given leaves its string empty;
// whether it was required depends on the action, so the caller decides that.
static int parse_group_options(const ARGS& a, std::string& type, std::string& limit) {
    std::string v;
    ARG_CURSOR c(a, 3);
    while (c.next()) {
        if (c.opt != "--type" && c.opt != "--limit") return unknown_option(c.opt);
        if (!c.value(v)) return missing_value(c.opt);
        if (c.opt == "--type")
            type = v;
        else
            limit = v;
    }
    if (!limit.empty() && !valid_limit(limit)) return syntax_error("Limit is not a valid number");
    if (!type.empty() && type != "disk" && type != "network")
        return syntax_error("Invalid bandwidth group type: " + type);
    return 0;
}

int cmd_bandwidthctl(CONTEXT& ctx, const ARGS& a) {
    if (a.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = a[1];
    // Handled apart because it needs no group name and changes nothing, so it returns without a
    // save.
    if (action == "list") {
        MACHINE* m = find_vm(ctx, a[0]);
        if (!m) return 1;
        for (const BANDWIDTH_GROUP& g : m->bandwidth_groups)
            printf("Name: '%s', Type: %s, Limit: %s\n", g.name.c_str(), g.type.c_str(),
                   g.limit.c_str());
        return 0;
    }
    if (action != "add" && action != "set" && action != "remove")
        return syntax_error("Invalid parameter '" + action + "'");
    if (a.size() < 3) return syntax_error("Not enough parameters");
    std::string type, limit;
    int rc = parse_group_options(a, type, limit);
    if (rc) return rc;
    MACHINE* m = find_vm(ctx, a[0]);
    if (!m) return 1;
    // Null is what "add" needs and an error for "set" and "remove".
    BANDWIDTH_GROUP* g = find_group(*m, a[2]);
    if (action == "add") {
        if (type.empty()) return syntax_error("Type of the bandwidth group not specified");
        if (g)
            return com_error("Bandwidth group named '" + a[2] + "' already exists",
                             VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap", "IBandwidthControl");
        // Without --limit the group gets "0".
        m->bandwidth_groups.push_back(BANDWIDTH_GROUP{a[2], type, limit.empty() ? "0" : limit});
        return ctx.save(), 0;
    }
    if (!g)
        return com_error("Could not find a bandwidth group named '" + a[2] + "'",
                         VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap", "IBandwidthControl");
    if (action == "set") {
        if (limit.empty()) return syntax_error("Limit not specified");
        g->limit = limit;
    } else {
        // A group a network card uses cannot go (BandwidthControlImpl.cpp
        // deleteBandwidthGroup, 6.1 to 7.1); it goes with the VM's settings.
        if (m->setting("nicbandwidthgroup1") == g->name)
            return com_error("The bandwidth group '" + g->name + "' is still in use",
                             VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap", "IBandwidthControl");
        // Erasing leaves g dangling; nothing reads it afterwards.
        m->bandwidth_groups.erase(m->bandwidth_groups.begin() + (g - m->bandwidth_groups.data()));
    }
    return ctx.save(), 0;
}

// Here the action comes first and the VM second, the reverse of bandwidthctl, so the options start
// at index 2.
int cmd_sharedfolder(CONTEXT& ctx, const ARGS& a) {
    if (a.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = a[0];
    if (action != "add" && action != "remove")
        return syntax_error("Invalid parameter '" + action + "'");
    SHARED_FOLDER f;
    std::string v;
    ARG_CURSOR c(a, 2);
    // Flags are tested first because they take no value. --auto-mount-point passes the name check
    // and has its value consumed, but nothing is stored for it.
    while (c.next()) {
        if (c.opt == "--readonly")
            f.read_only = true;
        else if (c.opt == "--automount")
            f.automount = true;
        else if (c.opt == "--transient")
            continue;
        else if (c.opt != "--name" && c.opt != "--hostpath" && c.opt != "--auto-mount-point")
            return unknown_option(c.opt);
        else if (!c.value(v))
            return missing_value(c.opt);
        else if (c.opt == "--name")
            f.name = v;
        else if (c.opt == "--hostpath")
            f.host_path = v;
    }
    if (f.name.empty()) return syntax_error("Shared folder name not specified");
    if (action == "add" && f.host_path.empty())
        return syntax_error("Shared folder path not specified");
    MACHINE* m = find_vm(ctx, a[1]);
    if (!m) return 1;
    // One search serves both actions: a match is an error for "add" and the entry to erase for
    // "remove". Past the loop the name is known to be absent, with the roles swapped.
    for (size_t i = 0; i < m->shared_folders.size(); ++i) {
        if (m->shared_folders[i].name != f.name) continue;
        if (action == "add")
            return com_error("Shared folder named '" + f.name + "' already exists",
                             VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine");
        m->shared_folders.erase(m->shared_folders.begin() + static_cast<long>(i));
        // Returns at once, since the erase has shifted the later elements and the index no longer
        // fits.
        return ctx.save(), 0;
    }
    if (action == "remove")
        return com_error("Could not find a shared folder named '" + f.name + "'",
                         VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine");
    // Only "add" gets this far, and its path was checked above to be non-empty, so there is a
    // first character to test. Whether the directory exists isn't checked.
    if (f.host_path[0] != '/')
        return com_error("Shared folder path '" + f.host_path + "' is not absolute",
                         NS_ERROR_INVALID_ARG, "SessionMachine", "IMachine");
    m->shared_folders.push_back(f);
    return ctx.save(), 0;
}

}  // namespace vboxstub
