// The stand-in VM process (kavro-vbox-vm), started detached by "VBoxManage
// startvm". One instance runs one machine: it writes the machine's
// Logs/VBox.log, publishes its state in HOME/vbox-stub/run/<uuid>/state,
// obeys the requests VBoxManage appends to .../control, burns CPU at the
// scenario's duty cycle (scaled by the execution cap, optionally in child
// processes) and plays the guest: it reads the floppy image, writes into the
// shared folder and powers itself off or crashes as scripted.
// The guest's CPU time is burnt in one emulation thread per virtual CPU, beside
// idle threads of other duties (vm_threads.cpp); the main thread does all the
// rest. The burner children only read the shared duty value.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "scenario.h"
#include "store.h"

namespace vboxstub {

// Shared with the burner children through an anonymous shared mapping.
struct BURN_SHARED {
    std::atomic<int> duty_permille;
    std::atomic<int> quit;
};

// A host condition under which VirtualBox keeps raising a runtime error.
struct HOST_CONDITION {
    std::string id;     // the runtime error's id, e.g. DrvVD_DISKFULL
    double until = -1;  // process time it clears at; -1: never
};

struct VM_PROCESS {
    HOME_PATHS paths;
    SCENARIO sc;
    MACHINE m;
    std::string run_dir, log_path, self_exe;
    double started = 0;              // monotonic time of process start
    double guest_time = 0;           // seconds the guest has run
    bool restoring = false;          // started from a saved state
    std::string state = "starting";  // "restoring" from the start when restoring
    bool powered_up = false;         // past POWERING_ON or LOADING
    long ack = 0;                    // last request handled
    long canceled = 0;               // a request given up (a snapshot cancelled by a power-off)
    std::string error;               // power-up failure word
    int cap = 100;
    bool log_open = false;
    int log_fd = -1;
    std::string log_pending;                  // a buffered log's text not yet written
    std::string vmm_state = "CREATING";       // the VMM's own state name, as VBox.log shows it
    double busy_until = 0;                    // a snapshot operation in progress
    std::vector<std::string> busy_vmm_after;  // the VMM states it passes through at its end
    bool saved = false;                       // a savestate is over: the process ends
    std::string after_busy;                   // the state to return to
    long busy_seq = 0;
    double shutdown_at = 0;  // guest-initiated power off (ACPI button)
    size_t next_event = 0;
    double next_progress = 0;
    std::string floppy_path, shared_path;
    bool floppy_answered = false;
    BURN_SHARED* burn = nullptr;
    std::vector<pid_t> children;
    std::string published;                   // last text written to the state file
    std::vector<HOST_CONDITION> conditions;  // in force now, the first one raised
    std::vector<pthread_t> threads;          // EMTs first, then the others
    int emts = 0;
    std::atomic<int> emt_duty_permille{0};  // each EMT's share of a tick spent burning
    std::atomic<bool> threads_quit{false};

    double elapsed() const;
    void log(const std::string& text);
    void flush_log();
    // The VMM moves to `next` and says so in VBox.log, as VM.cpp does.
    void vmm(const char* next);
    // The guest's backdoor lines (VMMDev.cpp, group DEV_VMM_BACKDOOR), under
    // the release log's cap of 32768 lines per group (ConsoleImpl.cpp
    // creates it with RESTRICT_GROUPS; log.cpp mutes a group at its cap).
    void guest_log(const std::string& text);
    unsigned guest_log_entries = 0;
    void publish(bool final = false);
    void set_state(const std::string& next, const char* console_name);
};

// vm_guest.cpp
void start_burners(VM_PROCESS& vm);
void stop_burners(VM_PROCESS& vm);
void burn_tick(VM_PROCESS& vm, double tick);  // spends one tick, busy for the duty share
double current_duty(const VM_PROCESS& vm);
void check_floppy(VM_PROCESS& vm);
void run_guest_events(VM_PROCESS& vm);
void write_progress(VM_PROCESS& vm);

// vm_threads.cpp
void start_threads(VM_PROCESS& vm);
void stop_threads(VM_PROCESS& vm);

// vm_runtime_errors.cpp
bool runtime_error_known(const SCENARIO& sc, const std::string& id);
void raise_fatal_runtime_error(VM_PROCESS& vm, const std::string& id, const std::string& message);
void start_condition(VM_PROCESS& vm, const std::string& id, double seconds);
void check_conditions(VM_PROCESS& vm);

// vm_dumps.cpp
void write_statistics(VM_PROCESS& vm);
void write_guru_dump(VM_PROCESS& vm);

}  // namespace vboxstub
