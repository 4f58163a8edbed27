// VM_SETTINGS: what the job description says of the VM VirtualBox builds
// (its guest type, memory, disk controller, devices and the guest's port).
// The wrapper reads it from the job file as part of the job description and
// hands it to VIRTUAL_MACHINE before the VM is made; vm/ reads nothing else
// of the job. A plain value: copied, compared, no behaviour.
#pragma once

#include <string>

struct VM_SETTINGS {
    std::string os_name;  // VirtualBox's guest OS type id
    std::string memory_size_mb;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    int pf_guest_port = 0;  // the guest's port the host forwards to, 0: none

    // The creation step of the settings the VM cannot run without (its CPUs,
    // memory, network card, ...), as a failure's verdict names it.
    static constexpr const char* REQUIRED_SETTINGS_STEP = "modifyvm (hardware and network)";
};
