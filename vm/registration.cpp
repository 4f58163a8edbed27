// Registration and removal: run brings any state an earlier run left in the
// slot to a registered, powered-off VM of the job's name and starts it;
// cleanup and unregister_vm remove the VM with its snapshots, bandwidth group
// and media (keeping the disk image where it must survive).
#include <stdio.h>
#include <unistd.h>

#include "api/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/vbm_result.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

int run_quiet(VBM_COMMAND c, const char* item) {
    std::string output;
    return run_vbm_command(c, output, item, VBM_QUIET);
}

VBM_COMMAND close_medium(const char* kind, const std::string& path, bool delete_media) {
    VBM_COMMAND c;
    c.lit("closemedium ").lit(kind).lit(" \"").val(path).lit("\" ");
    if (delete_media) c.lit("--delete ");
    return c;
}

int detach_medium(const std::string& vm, const char* controller, const char* item) {
    VBM_COMMAND c;
    c.lit("storageattach \"").val(vm).lit("\" ").lit("--storagectl \"").lit(controller).lit("\" ");
    c.lit("--port 0 --device 0 --medium none ");
    return run_quiet(c, item);
}

void remove_controller(const std::string& vm, const char* controller, const char* item) {
    VBM_COMMAND c;
    c.lit("storagectl \"").val(vm).lit("\" ").lit("--name \"").lit(controller).lit("\" --remove ");
    run_quiet(c, item);
}

// "unregistervm --delete" deletes the images attached only to that VM. A
// stale VM holding the job's images must go without them: a second hard link
// keeps each image's data, and is moved back once the VM is gone. A link
// left by an interrupted removal is settled first.
std::string keep_path(const std::string& image) {
    return image + ".keep";
}

void settle_kept_image(const std::string& image) {
    std::string keep = keep_path(image);
    if (!path_exists(keep.c_str())) return;
    if (path_exists(image.c_str())) {
        unlink(keep.c_str());
    } else {
        rename(keep.c_str(), image.c_str());
    }
}

bool keep_image(const std::string& image) {
    settle_kept_image(image);
    return link(image.c_str(), keep_path(image).c_str()) == 0;
}

// "unregistervm --delete" deletes every hard disk still attached to the VM
// or to its snapshots (handleUnregisterVM, VBoxManageMisc.cpp: cleanup mode
// DetachAllReturnHardDisksOnly, then DeleteConfig with those media;
// MachineImpl.cpp unregister), the project's image among them. An image that
// must survive is detached first, which frees it only once no snapshot holds
// it: the snapshots are deleted before. The disk's controller is the one
// creation made; "IDE Controller", the name older wrappers gave it, is
// removed (which detaches what is on it) only where the disk was not found
// there. Every result is ignored: a half-built VM has less.
void detach_media(const std::string& vm, bool floppy) {
    if (detach_medium(vm, "Hard Disk Controller", "detach virtual disk") != 0)
        remove_controller(vm, "IDE Controller", "deregister storage controller (fixed disk)");
    if (floppy) detach_medium(vm, "Floppy Controller", "detach virtual floppy disk");
}

}  // namespace

int VIRTUAL_MACHINE::is_vm_registered() {
    VBM_COMMAND c;
    c.lit("showvminfo \"").val(vm_base_name).lit("\" ").lit("--machinereadable ");
    std::string output;
    int rc = run_vbm_command(c, output, "registration detection", VBM_QUIET);
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    if (rc == 0 && output.find("name=\"" + vm_base_name + "\"") != std::string::npos) return 0;
    log_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", rc, c.text().c_str(),
            output.c_str());
    return rc;
}

bool VIRTUAL_MACHINE::has_vm_settings_file() const {
    std::string path = current_slot_directory() + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
    return path_exists(path.c_str());
}

int VIRTUAL_MACHINE::register_vm() {
    vm_name = vm_base_name;
    log_msg("Register VM. (%s, slot#%d) \n", vm_name.c_str(), init_data_or_defaults().slot);
    VBM_COMMAND c;
    c.lit("registervm ")
        .lit("\"")
        .val(current_slot_directory() + "/" + vm_name + "/" + vm_name + ".vbox");
    c.lit("\" ");
    std::string output;
    return run_vbm_command(c, output, "register", VBM_CHECKED);
}

bool VIRTUAL_MACHINE::is_disk_registered() {
    VBM_COMMAND c;
    c.lit("showhdinfo \"").val(current_slot_directory() + "/" + disk_image_file).lit("\" ");
    std::string& output = disk_info;
    output.clear();
    if (run_vbm_command(c, output, "hdd registration", VBM_QUIET) != 0) return false;
    return output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

int VIRTUAL_MACHINE::disk_image_sizes(double& capacity_mb, double& on_disk_mb) {
    VBM_COMMAND c;
    c.lit("showhdinfo \"").val(current_slot_directory() + "/" + disk_image_file).lit("\" ");
    std::string output;
    int rc = run_vbm_command(c, output, "hdd sizes", VBM_QUIET);
    if (rc != 0) return rc;
    return parse_medium_sizes(output, capacity_mb, on_disk_mb) ? 0 : ERR_NOT_FOUND;
}

int VIRTUAL_MACHINE::remove_stale_vm() {
    std::string slot = current_slot_directory();
    std::string disk = slot + "/" + disk_image_file;
    std::string floppy_image = slot + "/" + floppy_image_file;
    // The answer is_disk_registered had a moment ago is not asked for again.
    std::string output;
    output.swap(disk_info);
    if (output.empty()) {
        VBM_COMMAND c;
        c.lit("showhdinfo \"").val(disk).lit("\" ");
        int rc = run_vbm_command(c, output, "get HDD info", VBM_CHECKED);
        if (rc != 0) return rc;
    }
    std::string uuid;
    if (text_after(output, "(UUID: ", ')', uuid)) {
        vm_name = uuid;
        std::vector<std::string> kept;
        for (const std::string& image : {disk, floppy_image}) {
            if (image == disk || settings.enable_floppyio) {
                if (keep_image(image)) kept.push_back(image);
            }
        }
        int rc = unregister_vm(false);
        for (const std::string& image : kept) settle_kept_image(image);
        return rc;
    }
    run_quiet(close_medium("disk", disk, false), "remove virtual disk");
    if (settings.enable_floppyio) {
        run_quiet(close_medium("floppy", floppy_image, false), "remove virtual floppy disk");
    }
    return 0;
}

// The bandwidth group goes with the VM's settings: "bandwidthctl remove"
// would be refused while the network card uses it (BandwidthControlImpl.cpp,
// "is still in use", 6.1 to 7.1).
int VIRTUAL_MACHINE::unregister_vm(bool delete_media) {
    std::string slot = current_slot_directory();
    std::string disk = slot + "/" + disk_image_file;
    bool delete_disk = delete_media && !keep_disk_image;
    log_msg("Deregistering VM.\n");
    VBM_COMMAND unregister;
    unregister.lit("unregistervm \"").val(vm_name).lit("\" ").lit("--delete ");
    std::string output;
    int rc = -1;
    if (delete_disk) {
        // Its snapshots, bandwidth group and hard disk go with it.
        log_msg("Removing VM from VirtualBox.\n");
        VBM_COMMAND whole = unregister;  // the runner puts the program before the words
        rc = run_vbm_command(whole, output, "delete VM", VBM_QUIET);
    }
    if (rc != 0 && output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) {
        // No such VM: the image, if VirtualBox knows it, is attached to none.
        run_quiet(close_medium("disk", disk, true), "remove virtual disk");
    } else if (rc != 0) {
        // A disk that stays, or a VM that would not go whole: taken apart
        // step by step, the image closed (and deleted) on its own.
        delete_stale_snapshots(true);
        log_msg("Removing storage controller(s) from VM.\n");
        detach_media(vm_name, settings.enable_floppyio);
        log_msg("Removing VM from VirtualBox.\n");
        run_quiet(unregister, "delete VM");
        log_msg("Removing virtual disk drive from VirtualBox.\n");
        run_quiet(close_medium("disk", disk, delete_disk), "remove virtual disk");
    }
    if (settings.enable_floppyio) {
        // Not a hard disk: unregistervm detaches it and leaves it known.
        log_msg("Removing virtual floppy disk from VirtualBox.\n");
        run_quiet(close_medium("floppy", slot + "/" + floppy_image_file, delete_media),
                  "remove virtual floppy disk");
    }
    return 0;
}

// A VM kept from an earlier run forwards the ports chosen when it was
// created. The checkpoint normally holds them; when that run ended before
// writing one, they are read back from the VM itself rather than lost.
static void read_back_ports(VIRTUAL_MACHINE& vm) {
    bool want_pf = vm.settings.pf_guest_port != 0 && vm.pf_host_port == 0;
    bool want_rd = vm.settings.enable_remotedesktop && vm.remote_desktop_port == 0;
    if (!want_pf && !want_rd) return;
    VBM_COMMAND c;
    c.lit("showvminfo \"").val(vm.vm_base_name).lit("\" ").lit("--machinereadable ");
    std::string output;
    if (run_vbm_command(c, output, "VM ports", VBM_QUIET) != 0) return;
    if (want_pf) vm.pf_host_port = parse_forwarded_host_port(output);
    if (want_rd) vm.remote_desktop_port = parse_vrde_port(output);
}

int VIRTUAL_MACHINE::run(bool restore_snapshot_first) {
    int rc = is_vm_registered();
    bool created = false;
    if (rc == ERR_TIMEOUT) return RUN_REGISTRATION_TIMEOUT;
    if (rc == 0) read_back_ports(*this);
    if (rc == ERR_NOT_FOUND) {
        if (has_vm_settings_file()) {
            rc = register_vm();
            if (rc == 0) read_back_ports(*this);
        } else {
            if (is_disk_registered()) {
                rc = remove_stale_vm();
                if (rc) return rc;
            }
            rc = create_vm();
            // A VM made now has no snapshot for the first checkpoint to
            // delete, and is powered off: nothing to ask.
            created = rc == 0;
            if (created) previous_snapshot_known = true;
        }
        if (rc) return rc;
    }
    if (register_only) return RUN_STOPPED_AFTER_REGISTERING;
    vm_name = vm_base_name;
    if (created) {
        watcher.after_command("poweroff");
    } else {
        query_state(false);
    }
    if (watcher.has_vm_process() && poweroff() != 0) return RUN_ALREADY_RUNNING;
    if (restore_snapshot_first) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    return start();
}

void VIRTUAL_MACHINE::cleanup() {
    poweroff();
    unregister_vm(true);
    sleep_seconds(5);
}
