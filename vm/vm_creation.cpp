// create_vm: the job description turned into a registered, configured VM:
// the bandwidth group, then on one command line the hardware, the
// acceleration decision, the network card with its group and
// port-forwarding rule and the remote desktop, on another what the guest can
// do without; disk and floppy, shared folder.
#include <functional>
#include <vector>

#include "api/app_init_data.h"
#include "floppyio/floppy_io.h"
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/vbm_result.h"
#include "vm/virtual_machine.h"

namespace {

// One configuration step: run it; a required step's failure stops creation.
struct STEP {
    VBM_COMMAND command;
    const char* item;
    bool required;
};

int run_step(STEP step) {
    std::string output;
    int rc =
        run_vbm_command(step.command, output, step.item, step.required ? VBM_CHECKED : VBM_QUIET);
    return step.required ? rc : 0;
}

VBM_COMMAND head(const char* subcommand, const std::string& vm) {
    VBM_COMMAND c;
    c.lit(subcommand).val(vm).lit("\" ");
    return c;
}

VBM_COMMAND modifyvm(const std::string& vm) {
    return head("modifyvm \"", vm);
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

// A setting the guest can do without: its log line, its item and its words.
struct OPTIONAL_SETTING {
    const char* message;  // null: none
    const char* item;
    std::function<void(VBM_COMMAND&)> add;
};

// The devices the guest does not get, and the description.
static std::vector<OPTIONAL_SETTING> optional_settings(const VIRTUAL_MACHINE& vm) {
    std::string description = vm.vm_description;
    // 7.0.6 deprecated --audio (it warns that it will be removed); its
    // replacement does not exist before 7.0.
    const char* audio =
        vm.vbox_version_at_least(7, 0, 6) ? "--audio-enabled off " : "--audio none ";
    return {
        {nullptr, "modifydescription",
         [description](VBM_COMMAND& c) { c.lit("--description \"").val(description).lit("\" "); }},
        {"Disabling USB Support for VM.\n", "modifyusb",
         [](VBM_COMMAND& c) { c.lit("--usb off "); }},
        {"Disabling COM Port Support for VM.\n", "modifycom",
         [](VBM_COMMAND& c) { c.lit("--uart1 off --uart2 off "); }},
        {"Disabling LPT Port Support for VM.\n", "modifylpt",
         [](VBM_COMMAND& c) { c.lit("--lpt1 off --lpt2 off "); }},
        {"Disabling Audio Support for VM.\n", "modifyaudio",
         [audio](VBM_COMMAND& c) { c.lit(audio); }},
        {"Disabling Clipboard Support for VM.\n", "modifyclipboard",
         [](VBM_COMMAND& c) { c.lit("--clipboard disabled "); }},
        {"Disabling Drag and Drop Support for VM.\n", "modifydragdrop",
         [](VBM_COMMAND& c) { c.lit("--draganddrop disabled "); }},
    };
}

// VirtualBox applies a modifyvm's options in one session and saves them
// once, and the first option it refuses fails the whole line with nothing
// changed (VBoxManageModifyVM.cpp, 6.1 to 7.1: the option loop stops at a
// failure, SaveSettings only after none). So the optional settings go on one
// line, and only where VirtualBox refuses it each on its own, so that a
// refused one costs only itself.
static void apply_optional_settings(VIRTUAL_MACHINE& vm) {
    std::vector<OPTIONAL_SETTING> settings = optional_settings(vm);
    VBM_COMMAND all = modifyvm(vm.vm_name);
    for (const OPTIONAL_SETTING& s : settings) {
        if (s.message) log_msg("%s", s.message);
        s.add(all);
    }
    std::string output;
    if (run_vbm_command(all, output, "modifyvm (optional settings)", VBM_QUIET) == 0) return;
    for (const OPTIONAL_SETTING& s : settings) {
        VBM_COMMAND one = modifyvm(vm.vm_name);
        s.add(one);
        run_step({one, s.item, false});
    }
}

// The network card's option naming its bandwidth group: 7.0 spelled it with
// hyphens and kept the old spelling (VBoxManageModifyVM.cpp: 6.1.38
// "--nicbandwidthgroup", 7.0.18 and 7.1.12 OPT2("--nic-bandwidth-group",
// "--nicbandwidthgroup")).
static const char* nic_bandwidth_group_option(const VIRTUAL_MACHINE& vm) {
    return vm.vbox_version_at_least(7, 0, 0) ? "--nic-bandwidth-group1 " : "--nicbandwidthgroup1 ";
}

// Whether hardware virtualisation must be switched off (hwvirtex_off).
static int decide_acceleration(VIRTUAL_MACHINE& vm, bool& hwvirtex_off) {
    hwvirtex_off = false;
    const APP_INIT_DATA& aid = vm.init_data_or_defaults();
    const std::string features = aid.host_info.p_features;
    bool disable = false;
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        log_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.\n");
        disable = true;
    }
    if (contains(features, "hypervisor")) {
        log_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
        disable = true;
    }
    if (vm.client_version_above(7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            log_msg(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.\n");
            disable = true;
        }
    } else if (vm.cpu_count == "1") {
        log_msg(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.\n");
        log_msg("NOTE: Upgrading to KAVRO 7.2.16 or better may re-enable hardware acceleration.\n");
        disable = true;
    }
    if (disable && vm.vbox_version_at_least(6, 1, 0)) {
        // 6.1 dropped raw mode: power-up forces VT-x/AMD-V on whatever the
        // VM's settings say (ConsoleImpl2.cpp, ConsoleImplConfigX86.cpp), so
        // switching it off changes nothing and a 64-bit guest is no reason
        // to give up here. Without it the start fails and says so.
        log_msg(
            "NOTE: VirtualBox %s always uses VT-x/AMD-V (it has no mode without); hardware "
            "acceleration stays on, and the VM can start only where the processor provides it.\n",
            vm.virtualbox_version.c_str());
        return 0;
    }
    bool is_64_bit = contains(vm.settings.os_name, "_64");
    if (!is_64_bit && disable) {
        log_msg("Disabling hardware acceleration support for virtualization.\n");
        hwvirtex_off = true;
        return 0;
    }
    if (is_64_bit && disable) {
        log_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.\n");
        return RUN_NEEDS_HW_ACCELERATION;
    }
    return 0;
}

// The disk controller, the floppy controller, the disk.
static int attach_storage(VIRTUAL_MACHINE& vm, const std::string& slot) {
    const std::string& name = vm.vm_name;
    int rc;
    log_msg("Adding storage controller to VM.\n");
    VBM_COMMAND ctl = head("storagectl \"", name);
    ctl.lit("--name \"Hard Disk Controller\" ")
        .lit("--add \"")
        .val(vm.settings.vm_disk_controller_type);
    ctl.lit("\" ").lit("--controller \"").val(vm.settings.vm_disk_controller_model).lit("\" ");
    ctl.lit("--hostiocache off ");
    if (vm.settings.vm_disk_controller_type == "sata" ||
        vm.settings.vm_disk_controller_type == "SATA") {
        // VirtualBox 4.3 renamed the option; it refuses the whole command
        // for the old name.
        ctl.lit(vm.vbox_version_at_least(4, 3, 0) ? "--portcount 1 " : "--sataportcount 1 ");
    }
    if ((rc = run_step({ctl, "add storage controller (fixed disk)", true}))) return rc;
    if (vm.settings.enable_floppyio) {
        VBM_COMMAND fd = head("storagectl \"", name);
        fd.lit("--name \"Floppy Controller\" --add floppy ");
        if ((rc = run_step({fd, "add storage controller (floppy)", true}))) return rc;
    }
    log_msg("Adding virtual disk drive to VM. (%s)\n", vm.disk_image_file.c_str());
    VBM_COMMAND disk = head("storageattach \"", name);
    disk.lit("--storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd ");
    disk.lit("--setuuid \"\" --medium \"").val(slot + "/" + vm.disk_image_file).lit("\" ");
    return run_step({disk, "storage attach (fixed disk)", true});
}

// The bandwidth group that the network throttle sets later; the network card
// is attached to it with the required settings.
static int add_bandwidth_group(VIRTUAL_MACHINE& vm) {
    log_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    VBM_COMMAND c = head("bandwidthctl \"", vm.vm_name);
    c.lit("add \"").val(vm.vm_name).lit("_net\" --type network --limit 1024G").lit(" ");
    return run_step({c, "network throttle group (add)", true});
}

// The floppy image and its drive. The image carries the account's
// authenticator to the guest; FloppyIO creates or truncates it owner-only,
// without touching the process-wide umask that the timer thread shares.
static int attach_floppy(VIRTUAL_MACHINE& vm, const std::string& slot) {
    vm.floppy.reset(new FloppyIO(vm.floppy_image_file.c_str(), 0));
    if (!vm.floppy->ready()) {
        log_msg("Creating virtual floppy image failed.\n");
        log_msg("Error Code '%d' Error Message '%s'\n", vm.floppy->error_code,
                vm.floppy->error_message.c_str());
        return ERR_FWRITE;
    }
    log_msg("Adding virtual floppy disk drive to VM.\n");
    VBM_COMMAND c = head("storageattach \"", vm.vm_name);
    c.lit("--storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"");
    c.val(slot + "/" + vm.floppy_image_file).lit("\" ");
    return run_step({c, "storage attach (floppy disk)", true});
}

// The loopback-only port-forwarding rule's words; its host port picked when
// none was kept.
static int port_forwarding_words(VIRTUAL_MACHINE& vm, VBM_COMMAND& c) {
    if (vm.settings.pf_guest_port == 0) return 0;
    if (vm.pf_host_port == 0) {
        int rc = vm.pick_port_forwarding_port();
        if (rc) return rc;
    }
    log_msg("Enabling VM firewall rules.\n");
    std::string rule = "keldrun,tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",," +
                       std::to_string(vm.settings.pf_guest_port);
    c.lit("--natpf1 \"").val(rule).lit("\" ");
    return 0;
}

// The remote desktop server's words, without credentials, so loopback only.
static int remote_desktop_words(VIRTUAL_MACHINE& vm, VBM_COMMAND& c) {
    log_msg("Enabling remote desktop for VM.\n");
    if (!vm.has_remote_desktop_extpack()) {
        log_msg("Required extension pack not installed, remote desktop not enabled.\n");
        return 0;
    }
    int rc = vm.pick_remote_desktop_port();
    if (rc) return rc;
    c.lit("--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null ");
    c.lit("--vrdeaddress 127.0.0.1 ");
    c.lit("--vrdeport ").val(vm.remote_desktop_port).lit(" ");
    return 0;
}

// Everything the VM cannot run without, on one modifyvm line (see
// apply_optional_settings): hardware, the network card (its cable connected
// at once where the job has network, attached to its bandwidth group), the
// port-forwarding rule and the remote desktop server.
static int apply_required_settings(VIRTUAL_MACHINE& vm, bool hwvirtex_off, bool group) {
    VBM_COMMAND c = modifyvm(vm.vm_name);
    log_msg("Setting CPU Count for VM. (%s)\n", vm.cpu_count.c_str());
    c.lit("--cpus ").val(vm.cpu_count).lit(" ");
    log_msg("Setting Memory Size for VM. (%sMB)\n", vm.settings.memory_size_mb.c_str());
    c.lit("--memory ").val(vm.settings.memory_size_mb).lit(" ");
    log_msg("Setting Chipset Options for VM.\n");
    c.lit("--acpi on --ioapic on ");
    log_msg("Setting Boot Options for VM.\n");
    c.lit("--boot1 disk --boot2 none --boot3 none --boot4 none ");
    if (hwvirtex_off) c.lit("--hwvirtex off ");
    log_msg("Setting Network Configuration for VM.\n");
    c.lit("--nic1 nat --natdnsproxy1 on ");
    // A bandwidth group limits only the cards attached to it
    // (NetworkAdapterImpl.cpp, DrvNetShaper.cpp).
    if (group) c.lit(nic_bandwidth_group_option(vm)).val(vm.vm_name + "_net").lit(" ");
    if (vm.settings.enable_network) {
        log_msg("Enabling network access for VM.\n");
        vm.network_suspended = false;
    }
    c.lit(vm.settings.enable_network ? "--cableconnected1 on " : "--cableconnected1 off ");
    int rc;
    if (vm.settings.enable_network && (rc = port_forwarding_words(vm, c))) return rc;
    if (vm.settings.enable_remotedesktop && (rc = remote_desktop_words(vm, c))) return rc;
    return run_step({c, VM_SETTINGS::REQUIRED_SETTINGS_STEP, true});
}

// The slot's "shared" directory, mounted in the guest as a shared folder.
static int enable_shared_folder(VIRTUAL_MACHINE& vm, const std::string& slot) {
    log_msg("Enabling shared directory for VM.\n");
    VBM_COMMAND c = head("sharedfolder add \"", vm.vm_name);
    c.lit("--name \"shared\" --hostpath \"").val(slot + "/shared").lit("\"");
    return run_step({c, "enable shared dir", true});
}

// VirtualBox 7.1 takes the platform from the guest type and refuses a type it
// does not know (6.1 and 7.0 store any type as given); the fix is in the job
// description, so say which setting.
static void report_unknown_os_type(const std::string& output, const std::string& os_name) {
    if (!contains(output, "Unknown or invalid guest OS type")) return;
    log_msg("ERROR: VirtualBox does not know the guest OS type '%s' (os_name of the job).\n",
            os_name.c_str());
}

int VIRTUAL_MACHINE::create_vm() {
    std::string slot = current_slot_directory();
    vm_name = vm_base_name;
    log_msg("Create VM. (%s, slot#%d) \n", vm_name.c_str(), init_data_or_defaults().slot);
    VBM_COMMAND create;
    create.lit("createvm --name \"").val(vm_name).lit("\" --basefolder \"").val(slot);
    create.lit("\" --ostype \"").val(settings.os_name).lit("\" --register");
    std::string output;
    int rc = run_vbm_command(create, output, "create", VBM_CHECKED);
    report_unknown_os_type(output, settings.os_name);
    if (rc) return rc;
    // A new VM runs at the full execution cap (MachineImpl.cpp, 6.1 to 7.1).
    cpu_cap = 100;
    bool hwvirtex_off = false;
    if ((rc = decide_acceleration(*this, hwvirtex_off))) return rc;
    bool group = vbox_version_above(4, 2, 0);
    if (group && (rc = add_bandwidth_group(*this))) return rc;
    if ((rc = apply_required_settings(*this, hwvirtex_off, group))) return rc;
    apply_optional_settings(*this);
    if ((rc = attach_storage(*this, slot))) return rc;
    if (settings.enable_floppyio && (rc = attach_floppy(*this, slot))) return rc;
    if (settings.enable_shared_directory && (rc = enable_shared_folder(*this, slot))) return rc;
    return 0;
}
