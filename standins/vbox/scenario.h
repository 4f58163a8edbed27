// The scenario a test or a project team scripts for the stand-in: what
// VBoxManage prints, which calls fail or hang, and what the guest does.
// Format (one directive a line, '#' starts a comment) in standins/vbox/README.md.
// The file is named by KELDRUN_VBOX_SCENARIO, else HOME/vbox-stub/scenario;
// no file means a healthy VirtualBox 7.2.22 with a guest that runs until told.
// The version text also selects the release's own texts and option tables.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vboxstub {

// When a fault rule applies: always, to the first N matching calls, from the
// Nth call on, or from T seconds after the home's first call on.
struct FAULT_WHEN {
    enum KIND { ALWAYS, FIRST, FROM_CALL, FROM_TIME } kind = ALWAYS;
    double value = 0;
};

struct FAULT_RULE {
    // REFUSE: an error line without a result code and exit status 1, as a
    // handler that rejects an option or a state; KILLED: ended by SIGKILL.
    enum ACTION { FAIL, RPC_UNAVAILABLE, HANG, REFUSE, KILLED } action = FAIL;
    std::string key;  // "subcommand" or "subcommand:word", e.g. "controlvm:pause"
    unsigned code = 0;
    double seconds = 0;
    FAULT_WHEN when;
};

// A guest action at a guest time (seconds the guest has run, pauses excluded).
struct GUEST_EVENT {
    double at = 0;
    std::string action;  // write, create, log, guestlog, crash, poweroff, runtime-error
    std::string arg;     // file name, crash kind, or runtime error id
    std::string text;    // a runtime error's message (fatal ones)
    double seconds = 0;  // how long a runtime error's condition lasts, 0: for good
    bool fatal = false;
};

struct SCENARIO {
    std::string path;  // where it was read from, empty for none
    std::string version = "7.2.22r175245";
    std::string hostinfo = "normal";  // normal, no-processor-count, empty, vboxdrv-warning
    bool extpack = true;
    bool vboxdrv_missing = false;               // every call starts with the kernel-module warning
    bool settings_locked_while_running = true;  // as in VirtualBox
    bool medium_uuid_mismatch = false;          // showhdinfo: registry and image disagree
    bool logname_warning = false;  // LOGNAME/USER differ from the effective user (7.0.16 on)
    bool c_locale_empty = false;   // the plain C locale makes every call print nothing
    double call_cpu = 0;           // CPU seconds every VBoxManage call burns first
    std::vector<FAULT_RULE> faults;

    double guest_runtime = 0;  // 0: the guest runs until powered off
    double guest_cpu = 0.1;    // duty cycle of one CPU, before the execution cap
    int guest_children = 0;
    int guest_threads = 6;      // threads beside the EMTs
    double online_delay = 0.2;  // seconds spent "starting"
    double log_delay = 0;       // seconds before VBox.log gets its header
    bool no_pid_line = false;
    double log_buffer_bytes = 0;  // VBox.log written in blocks this big (a buffered log), 0: not
    std::string startvm_error;    // VERR_ word: the VM fails to power up
    int startvm_exit = -1;        // >= 0: the VM process ends with it during startup
    std::string progress_file;    // in the shared folder
    double progress_interval = 0;
    double snapshot_seconds = 0.3;
    bool snapshot_uncancelable = false;  // a power-off is refused while it runs
    double restore_seconds = 0.3;
    std::string floppy_reply;
    double rx_rate = 1500, tx_rate = 500;  // bytes per guest second
    // Sizes of the statistics dump at destruction and of a guru meditation's
    // dump in VBox.log; real ones run to tens of KB, depending on the devices.
    size_t statistics_bytes = 48 * 1024;
    size_t guru_dump_bytes = 24 * 1024;
    std::vector<GUEST_EVENT> events;
};

// "7.0.20r163906" -> "7.0.20" and "163906" ("0" without a revision mark).
std::string version_number(const std::string& version);
std::string version_revision(const std::string& version);

// Parses `text`; on a bad line returns -1 and names it in `error`.
int parse_scenario(const std::string& text, SCENARIO& sc, std::string& error);
// Finds and reads the scenario in force for a home.
int load_scenario(const std::string& home_stub_dir, SCENARIO& sc, std::string& error);
// Whether the scenario's VirtualBox is this release or a later one; a version
// text without three numbers counts as the newest.
bool version_at_least(const SCENARIO& sc, int major, int minor, int release);

// Reads a COM result code written as 0x80BB0007 or a VBOX_E_/E_ name.
bool parse_result_code(const std::string& text, unsigned& code);

}  // namespace vboxstub
