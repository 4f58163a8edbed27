// Finding VirtualBox: its per-user home, its version, whether it answers
// sensibly, the two version questions and the remote desktop extension pack.
#include <stdlib.h>

#include "api/app_init_data.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

// Settles which VirtualBox home the commands use, records the installed version and answers
// questions from that record. initialize has to come first: it changes VBOX_USER_HOME before it
// starts VBoxManage, which inherits the environment, and stores the version text that the
// vbox_version methods parse on each call. The readiness and extension pack checks run their own
// commands and judge the printed text as well as the result code.
const APP_INIT_DATA& VIRTUAL_MACHINE::init_data_or_defaults() const {
    // Static because a reference is returned, which must stay valid after the call when init_data
    // is null.
    static const APP_INIT_DATA defaults;
    return init_data ? *init_data : defaults;
}

int VIRTUAL_MACHINE::initialize() {
    const APP_INIT_DATA& aid = init_data_or_defaults();
    virtualbox_install_directory.clear();
    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        virtualbox_home_directory = user_home;
    } else {
        virtualbox_home_directory = std::string(home ? home : "") + "/.VirtualBox";
    }
    // A missing HOME is handled like the sandbox. In both cases the project's home also replaces a
    // VBOX_USER_HOME that was already set.
    bool wants_project_home = aid.using_sandbox || !home;
    if (wants_project_home && !aid.project_dir[0]) {
        // Without a project directory the home would be "/virtualbox".
        log_msg("NOTE: No project directory was given; VBOX_USER_HOME is left as it is.\n");
    } else if (wants_project_home) {
        virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
        if (!path_exists(virtualbox_home_directory.c_str())) {
            make_dir(virtualbox_home_directory.c_str());
        }
        // The last argument overwrites an existing value. This must happen before the version
        // command below, or that command would run with the previous home. A failure is only
        // logged and the command still runs.
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            log_msg("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }
    log_msg("VBoxManage runs with LC_ALL=%s.\n", vbm_locale().c_str());
    VBM_COMMAND c;
    c.lit("--version ");
    std::string output;
    int rc = run_vbm_command(c, output, "version check", VBM_CHECKED);
    // The version is taken from the output even when the command failed, so the caller has to look
    // at rc to learn of the failure.
    virtualbox_version = version_from_output(output);
    return rc;
}

bool VIRTUAL_MACHINE::check_hypervisor_ready(std::string& message) {
    VBM_COMMAND c;
    c.lit("list hostinfo ");
    std::string output;
    // The text checks below are independent and a later one overwrites message, so the kernel
    // module hint wins when several apply. If the command fails but its text passes them all, the
    // result is false and message keeps what the caller had in it.
    bool ok = run_vbm_command(c, output, "host info", VBM_CHECKED) == 0;
    if (output.empty()) {
        log_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ok = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        log_msg("WARNING: Communication with VM Hypervisor failed.\n");
        message = "Communication with VM Hypervisor failed.";
        ok = false;
    }
    if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos) {
        log_msg("WARNING: The vboxdrv kernel module is not loaded.\n");
        log_msg("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ok = false;
    }
    return ok;
}

bool VIRTUAL_MACHINE::vbox_version_above(int major, int minor, int release) const {
    int a, b, c;
    // A version that cannot be parsed answers false here and in vbox_version_at_least, so an
    // unknown VirtualBox is treated as too old for whatever is asked.
    if (!parse_version_triple(virtualbox_version, a, b, c)) return false;
    return version_above(a, b, c, major, minor, release);
}

bool VIRTUAL_MACHINE::vbox_version_at_least(int major, int minor, int release) const {
    int a, b, c;
    if (!parse_version_triple(virtualbox_version, a, b, c)) return false;
    // "At least" is asked as "the wanted version is not above the installed one", which makes
    // equal versions pass: 7.2.6 installed satisfies 7, 2, 6.
    return !version_above(major, minor, release, a, b, c);
}

// Compares the client version from the init data, not VirtualBox's, so it does not depend on
// initialize having run.
bool VIRTUAL_MACHINE::client_version_above(int major, int minor, int release) const {
    const APP_INIT_DATA& aid = init_data_or_defaults();
    return version_above(aid.major_version, aid.minor_version, aid.release, major, minor, release);
}

// Whether this VirtualBox can serve a remote desktop. VirtualBox 7.2.6 moved
// the server out of the extension pack into VirtualBox itself; before that it
// needs Oracle's pack with its VBoxVRDP module. 7.1 renamed the pack, yet 7.1
// hosts were seen listing it under the old name, so from 7.1 both count.
bool VIRTUAL_MACHINE::has_remote_desktop_extpack() {
    if (vbox_version_at_least(7, 2, 6)) return true;
    VBM_COMMAND c;
    c.lit("list extpacks");
    std::string output;
    if (run_vbm_command(c, output, "extpack detection", VBM_QUIET) != 0) return false;
    bool old_name = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos;
    bool new_name = output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    // The new name alone counts only from 7.1.0. With an unknown version just the old name is
    // accepted, since vbox_version_at_least then answers false.
    bool named = old_name || (new_name && vbox_version_at_least(7, 1, 0));
    return named && output.find("VBoxVRDP") != std::string::npos;
}
