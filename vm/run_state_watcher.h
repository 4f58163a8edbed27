// The VM's run state and its one owner, the watcher.
//
// The state is one value: the machine state as VBoxManage names it
// ("running", "paused", "gurumeditation", ...), empty until first learnt. The
// five flags the supervision loop reads are derived from it; nothing else
// writes them.
//
// Asking VirtualBox ("showvminfo") costs the volunteer a process, a
// connection to VirtualBox's service and a lock on the VM's session, so the
// watcher learns what it can for free and asks only when that says little:
//
// - the VM process writes every state change into VBox.log at once
//   ("Changing the VM state from 'RUNNING' to 'SUSPENDED'"); the new lines
//   are read on every look;
// - the VM process's end is seen at once through a pidfd (or a signal-0
//   probe where the kernel has none);
// - VirtualBox is asked when those say something changed that only it can
//   name (the VM process went away, a final or unknown state line, a
//   replaced log), while the state is one the VM only passes through, on
//   the look after a query that changed the state (to confirm it), and
//   otherwise as a confirming query every CONFIRM_SECONDS (or
//   PROVEN_CONFIRM_SECONDS once the log has proven itself), which also finds
//   what a buffered or silent log never says. query_every_second restores
//   the query on every look.
//
// Only VirtualBox's own words count: a state line that the guest wrote into
// the log (after "VMMDev: Guest Log: " and the like) is not one. And a state
// that ends the job (powered off, saved, aborted, guru meditation, a fatal
// error) is taken from the log only once VirtualBox's answer or the VM
// process's end confirms it: until then the VM keeps the state it had, so a
// failed query never lets the log alone remove a VM that may still run.
//
// keldrun's own commands (startvm, pause, resume) tell the watcher the state
// they put the VM in. Threads: main thread only.
#pragma once

#include <string>

#include "vm/vm_log_facts.h"
#include "vm/vm_log_follower.h"
#include "vm/vm_state_flags.h"

// What the watcher looks at.
struct WATCH_TARGET {
    std::string vm_name;   // as every VBoxManage command addresses it
    std::string log_path;  // the VM's VBox.log
    int vm_pid = 0;        // the VM process, 0 until known
};

class RUN_STATE_WATCHER {
  public:
    // Longest time between two queries while nothing else asks for one: a
    // minute while the log has proven itself (it shows the VM's state changes
    // and VirtualBox's last answer agreed with it), 20 s until it has or once
    // it has not; both well above 10 s, so that an undisturbed job makes at
    // most 0.1 calls a second.
    static constexpr double CONFIRM_SECONDS = 20;
    static constexpr double PROVEN_CONFIRM_SECONDS = 60;

    RUN_STATE_WATCHER() = default;
    ~RUN_STATE_WATCHER();
    RUN_STATE_WATCHER(const RUN_STATE_WATCHER&) = delete;
    RUN_STATE_WATCHER& operator=(const RUN_STATE_WATCHER&) = delete;

    const std::string& state() const { return state_; }
    const VM_STATE_FLAGS& flags() const { return flags_; }
    // A VM process runs: the VM is online, or stuck in guru meditation.
    bool has_vm_process() const;
    // The VM process keldrun watches has ended.
    bool vm_process_ended() const { return process_ended_; }
    // VBox.log's last state line was a fatal error (the VM shows as paused).
    bool stopped_by_fatal_error() const { return fatal_error_; }

    // One look: new log lines and the VM process, then a query if one is due.
    // With log_state, logs leaving the running states and each state change.
    void watch(const WATCH_TARGET& target, bool log_state);
    // The same look, always with a query: for keldrun's own waits on the VM.
    void query_now(const WATCH_TARGET& target, bool log_state);
    // keldrun starts a VM process: its log is followed from its start. The
    // file log_path names before the start is an earlier run's: with
    // skip_present it is never read.
    void vm_started(const std::string& log_path, bool skip_present = false);
    // Reads the log's new lines now, without a query.
    void read_log_now() { read_log(); }
    // What this VM process's log has said so far, every line of it. The
    // echo takes the guest's lines from it; tests play lines into it.
    const VM_LOG_FACTS& log_facts() const { return facts_; }
    VM_LOG_FACTS& log_facts() { return facts_; }
    // keldrun's own command has put the VM in `state`, unless the log has
    // said where it is since before_command() (or, without it, in its new
    // lines).
    void before_command() { lines_at_command_ = state_lines_seen_; }
    void after_command(const std::string& state);

    bool query_every_second = false;
    long queries = 0;  // showvminfo calls made

  private:
    void look(const WATCH_TARGET& target, bool force_query, bool log_state);
    void read_log();
    void apply_log_line(const std::string& line);
    void check_process(int pid);
    bool query_due() const;
    void query(const WATCH_TARGET& target);
    void note_silent_log();
    void set_state(const std::string& state);
    void take_logged_state(const std::string& state);
    void confirm_logged_end(bool answered);
    void report(bool log_state);

    std::string state_;
    VM_STATE_FLAGS flags_;
    std::string logged_state_ = "poweroff";  // the last state the log announced
    bool fatal_error_ = false;               // the log's last state line was FATAL_ERROR(_LS)
    std::string fatal_vmm_state_;            // which of the two
    // A state the log says the job has ended in, awaiting confirmation, and
    // how many answers of VirtualBox have disagreed with it so far.
    std::string logged_end_;
    int logged_end_disagreements_ = 0;

    VM_LOG_FOLLOWER log_;
    VM_LOG_FACTS facts_;
    long state_lines_seen_ = 0;   // in the followed log
    long lines_at_command_ = -1;  // state_lines_seen_ at before_command()
    bool recheck_ = false;        // ask VirtualBox on the next look
    double last_query_ = -1e300;
    bool log_proven_ = false;  // see PROVEN_CONFIRM_SECONDS

    int pid_ = 0;
    int pidfd_ = -1;
    bool process_ended_ = false;

    // Each unusual log is said once.
    bool said_replaced_ = false;
    bool said_unknown_ = false;
    bool said_muted_ = false;
    bool said_silent_ = false;
    bool said_fatal_ = false;
    bool said_unconfirmed_ = false;
};
