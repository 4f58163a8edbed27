// VIRTUAL_MACHINE: the job's one VirtualBox VM and every operation on it.
//
// One instance lives for the whole run of the wrapper; the entry function
// constructs it first, start-up hands it the job description's VM settings,
// and the supervision loop drives it. Every VirtualBox operation is one VBoxManage
// command run through run_vbm_command (vm/command_runner.h); results come from
// the printed text. Operations return 0 or a negative error code, or a COM
// result code printed by VBoxManage (an unsigned 32-bit value stored in an int).
//
// Ownership: the object owns its floppy channel (`floppy`); it points at, but
// does not own, the caller's init data record (`init_data`).
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>

#include "vm/run_state_watcher.h"
#include "vm/vm_settings.h"

class FloppyIO;
class APP_INIT_DATA;

class VIRTUAL_MACHINE {
  public:
    VIRTUAL_MACHINE();
    ~VIRTUAL_MACHINE();
    VIRTUAL_MACHINE(const VIRTUAL_MACHINE&) = delete;
    VIRTUAL_MACHINE& operator=(const VIRTUAL_MACHINE&) = delete;

    // --- Run-time fields, in declaration order ---
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;  // always empty: VBoxManage is on the PATH
    std::string virtualbox_version;
    std::unique_ptr<FloppyIO> floppy;  // null unless creation made the floppy image
    std::string vm_base_name;
    std::string vm_description;
    std::string vm_name;  // name or UUID addressed by every command
    std::string cpu_count;
    // What the job description says of the VM: start-up hands it over before
    // the VM is named and made; nothing here changes it.
    VM_SETTINGS settings;
    std::string disk_image_file;
    std::string floppy_image_file;
    double current_cpu_time = 0;
    // The run state: its one owner, from which the five flags below are read.
    RUN_STATE_WATCHER watcher;
    bool suspended() const { return watcher.flags().suspended; }  // the VM is paused
    bool network_suspended = false;
    int cpu_cap = 0;  // the execution cap the VM has, as keldrun set or knows it; 0 unknown
    bool online() const { return watcher.flags().online; }  // a running-family state
    bool saving() const { return watcher.flags().saving; }
    bool restoring() const { return watcher.flags().restoring; }
    bool crashed() const { return watcher.flags().crashed; }  // aborted or guru meditation
    bool register_only = false;
    int remote_desktop_port = 0;
    bool headless = true;
    int pf_host_port = 0;
    int vm_pid = 0;    // 0 until VBox.log names the VM process
    int vm_nice = -1;  // the nice value asked of its threads, -1: none yet
    // The last start ran the VM, but VBox.log never named its process.
    bool started_without_pid = false;
    // The disk image belongs to whoever put it there, not to a client's slot
    // (a standalone run in a person's directory): clean-up never deletes it.
    bool keep_disk_image = false;

    // The client's init data that initialize and create_vm read (slot, client
    // version, sandbox, host features). The owner points it at its own record
    // before initialize and keeps that record alive; null reads as defaults.
    const APP_INIT_DATA* init_data = nullptr;
    const APP_INIT_DATA& init_data_or_defaults() const;

    // --- Environment detection ---
    int initialize();
    bool check_hypervisor_ready(std::string& message);
    bool vbox_version_above(int major, int minor, int release) const;
    // The installed version is this one or newer; false when it cannot be read.
    bool vbox_version_at_least(int major, int minor, int release) const;
    bool client_version_above(int major, int minor, int release) const;
    bool has_remote_desktop_extpack();

    // --- Creation ---
    int create_vm();

    // --- Registration and clean-up ---
    int run(bool restore_snapshot);
    void cleanup();
    int is_vm_registered();
    bool has_vm_settings_file() const;
    int register_vm();
    bool is_disk_registered();
    // The job's disk image's capacity and the part of it on disk, in MB.
    int disk_image_sizes(double& capacity_mb, double& on_disk_mb);
    std::string disk_info;  // what is_disk_registered was told, for remove_stale_vm
    int remove_stale_vm();
    int unregister_vm(bool delete_media);

    // --- Run control ---
    int start();
    // Refreshes the run state through the watcher (which asks VirtualBox only
    // when it must), the slot copy of VBox.log and the guest log echo.
    void poll(bool log_state);
    // The same, asking VirtualBox now: where keldrun waits on its own command.
    void query_state(bool log_state);
    // What the watcher looks at: this VM's name, log and process.
    WATCH_TARGET watch_target() const;
    int pause();
    int resume();
    int poweroff();
    // The VM's state as keldrun last knew it before its own power-off ended
    // the VM (empty when it did not): what the job's verdict reports.
    std::string state_before_poweroff;
    // The state the verdict reports: the one before keldrun's power-off, or
    // the last one known; empty when none is.
    const std::string& state_for_verdict() const;
    // The nice value of every thread of the VM process: 0 on restore (where
    // the system allows it), 10 on lowering; threads started later are
    // lowered as polls find them. Each says in the log what was done.
    void restore_vm_priority();
    void lower_vm_priority();
    void keep_vm_priority();
    int read_vm_pid();
    // After a start whose VM never named its process: asks VirtualBox for the
    // state and powers the VM off, so that removal finds it stopped.
    void stop_vm_without_pid();
    int read_vm_exit_status(unsigned long& code);

    // --- Snapshots ---
    int take_snapshot(double elapsed_time);
    int delete_previous_snapshot();
    int delete_stale_snapshots(bool delete_active);
    // The snapshot the next checkpoint supersedes: known (with its UUID, or
    // "" for none) once this run created the VM or took one; unknown for a
    // VM kept from an earlier run, whose snapshots are then listed.
    bool previous_snapshot_known = false;
    std::string previous_snapshot_uuid;
    int restore_snapshot();

    // --- Throttles and network statistics ---
    int set_network_limit(int kilobytes);
    int set_cpu_cap(int percent);
    int set_network_cable(bool enabled);
    int read_bytes_received(double& bytes);
    int read_bytes_sent(double& bytes);

    // --- Logs and failure diagnosis ---
    int read_vm_log(std::string& log, bool tail);
    // Brings the slot copy of VBox.log up to date: the dump reads it once the
    // VM has been removed with its log.
    void copy_vm_log();
    int read_service_log(std::string& log, bool tail);
    int read_trace_log(std::string& log, bool tail);
    void print_hypervisor_logs(bool include_error_logs);
    // Echoes the guest's lines the watcher has read since the last echo.
    void report_guest_log_lines();
    // Reads VBox.log's new lines now (the failure tests below read what the
    // watcher has read), echoes the guest's, and brings the slot copy up to date.
    void read_new_log_lines();
    // The tests read every line of this VM process's log read so far.
    bool log_shows_vm_extensions_disabled() const;
    bool log_shows_vm_extensions_not_supported() const;
    bool log_shows_vm_extensions_in_use() const;
    bool log_shows_host_out_of_memory() const;
    bool log_shows_guest_out_of_memory() const;

    // --- Process accounting ---
    double measure_vm_cpu_time();

    // --- Floppy channel ---
    int write_floppy(const std::string& text);
    int read_floppy(std::string& text);

    // --- Free host ports ---
    int pick_remote_desktop_port();
    int pick_port_forwarding_port();
};

// Seconds start() waits for VBox.log to name the VM process (46); tests
// shorten it.
void set_vm_pid_wait(int seconds);

// The slot directory: the current working directory as an absolute path of at
// most 255 characters, or "" when it cannot be read.
std::string current_slot_directory();
// SLOT "/" name, or name alone (relative to the current directory) when the
// slot directory cannot be read.
std::string slot_path(const std::string& name);
