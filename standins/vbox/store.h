// The stand-in's persistent state under VirtualBox's per-user home.
//
// HOME/vbox-stub/registry    registered machines (settings file paths) and media
// HOME/vbox-stub/lock        fcntl lock held by every VBoxManage while it reads
//                            and writes the state
// HOME/vbox-stub/run/<uuid>/ the running VM process: "state" (written by the VM
//                            process only, atomically), "control" (requests
//                            appended by VBoxManage under the lock)
// SLOT/NAME/NAME.vbox        one machine's settings (our own text format)
//
// Callers hold the lock from load to save; nothing here locks by itself.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vboxstub {

struct HOME_PATHS {
    std::string home;  // VBOX_USER_HOME or $HOME/.VirtualBox
    std::string stub() const { return home + "/vbox-stub"; }
    std::string registry() const { return stub() + "/registry"; }
    std::string lock() const { return stub() + "/lock"; }
    std::string counters() const { return stub() + "/counters"; }
    std::string epoch() const { return stub() + "/epoch"; }
    std::string calls() const { return stub() + "/calls.jsonl"; }
    std::string syntax_errors() const { return stub() + "/syntax-errors.jsonl"; }
    std::string scenario() const { return stub() + "/scenario"; }
    std::string run_dir(const std::string& uuid) const { return stub() + "/run/" + uuid; }
    std::string service_log() const { return home + "/VBoxSVC.log"; }
};

// Finds the home from the environment; empty when neither variable is set.
std::string find_home();

struct CONTROLLER {
    std::string name, bus, model;
    std::string hostiocache = "off";
    int port_count = 1;
};

struct ATTACHMENT {
    std::string controller;
    int port = 0, device = 0;
    std::string type;         // hdd, fdd, dvddrive
    std::string medium_uuid;  // empty for an empty drive
    std::string location;     // kept so that registervm brings the media back
};

struct BANDWIDTH_GROUP {
    std::string name, type, limit;
};

struct SHARED_FOLDER {
    std::string name, host_path;
    bool read_only = false, automount = false;
};

struct SNAPSHOT {
    std::string uuid, parent, name, description;
    bool online = false;    // taken of a running VM: restoring it gives "saved"
    double guest_time = 0;  // guest seconds run when it was taken
};

struct MACHINE {
    std::string uuid, name, ostype, settings_file;
    std::string state = "poweroff";  // persistent: poweroff, saved, aborted
    double state_time = 0;
    double saved_guest_time = 0;  // where a start from "saved" resumes
    std::vector<std::pair<std::string, std::string>> settings;  // modifyvm options, in order
    std::vector<std::string> nat_rules;
    std::vector<CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<BANDWIDTH_GROUP> bandwidth_groups;
    std::vector<SHARED_FOLDER> shared_folders;
    std::vector<SNAPSHOT> snapshots;  // in order of taking
    std::string current_snapshot;

    std::string folder() const;  // the directory of the settings file
    std::string setting(const std::string& key, const std::string& fallback = "") const;
    void set(const std::string& key, const std::string& value);
    CONTROLLER* controller(const std::string& name);
    SNAPSHOT* snapshot(const std::string& name_or_uuid);
};

struct MEDIUM {
    std::string uuid, type, location;  // type: disk, floppy, dvd
};

struct REGISTRY {
    std::vector<MACHINE> machines;
    std::vector<MEDIUM> media;

    MACHINE* machine(const std::string& name_or_uuid);
    MEDIUM* medium(const std::string& location_or_uuid);
    // Names of the machines (with their UUIDs) that have the medium attached.
    std::vector<const MACHINE*> users_of(const std::string& medium_uuid) const;
};

int load_registry(const HOME_PATHS& paths, REGISTRY& reg);
int save_registry(const HOME_PATHS& paths, const REGISTRY& reg);
int load_machine(const std::string& settings_file, MACHINE& m);
int save_machine(const MACHINE& m);

// What a running VM process last published.
struct RUN_STATE {
    int pid = 0;
    std::string state;
    long ack = 0;
    double guest_time = 0;
    bool final = false;  // the process has ended (or is about to) in `state`
    std::string error;   // a start failure word, e.g. VERR_VMX_NO_VMX
    std::string vmm;     // the VM's own state as VM.cpp names it, e.g. FATAL_ERROR
    long canceled = 0;   // a request given up, e.g. a snapshot a power-off cancelled
};

int read_run_state(const std::string& run_dir, RUN_STATE& rs);
std::string format_run_state(const RUN_STATE& rs);

// The state VirtualBox would report: the VM process's while it lives, the
// machine's persistent one otherwise. A VM process that vanished without
// saying so leaves the machine "aborted", as a crashed VirtualBox VM does.
// When the run has ended, folds its end into `m` and saves `m`'s settings.
std::string current_state(const HOME_PATHS& paths, MACHINE& m, RUN_STATE* out = nullptr);
bool is_online_state(const std::string& state);

}  // namespace vboxstub
