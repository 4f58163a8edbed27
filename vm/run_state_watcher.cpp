// The run-state watcher; see the header.
#include "vm/run_state_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/log_line.h"
#include "lib/process_helpers.h"
#include "vm/command_runner.h"
#include "vm/vbox_log_lines.h"
#include "vm/vm_output_parsing.h"

namespace {

// A pidfd becomes readable when its process ends (Linux 5.3 and later); -1
// where the kernel has no pidfd_open or refuses it.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool pidfd_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Answers of VirtualBox that may disagree with an end the log announced
// (VBoxSVC learns of it a moment after the VM process) before the log's word
// is dropped for VirtualBox's.
constexpr int LOGGED_END_ASKS = 10;

// The state ends the job: the VM has no process, or one that cannot run on.
bool state_ends_job(const std::string& state, bool fatal_error) {
    return !flags_for_vm_state(fatal_error && state == "paused" ? "gurumeditation" : state).online;
}

}  // namespace

RUN_STATE_WATCHER::~RUN_STATE_WATCHER() {
    if (pidfd_ >= 0) close(pidfd_);
}

bool RUN_STATE_WATCHER::has_vm_process() const {
    return vm_state_has_process(state_);
}

void RUN_STATE_WATCHER::watch(const WATCH_TARGET& target, bool log_state) {
    look(target, false, log_state);
}

void RUN_STATE_WATCHER::query_now(const WATCH_TARGET& target, bool log_state) {
    look(target, true, log_state);
}

void RUN_STATE_WATCHER::look(const WATCH_TARGET& target, bool force_query, bool log_state) {
    read_log();
    check_process(target.vm_pid);
    if (process_ended_) log_msg("Status Report: virtualbox/vboxheadless is no longer running.\n");
    if (force_query || query_due()) query(target);
    report(log_state);
}

void RUN_STATE_WATCHER::vm_started(const std::string& log_path, bool skip_present) {
    log_.follow(log_path, skip_present);
    facts_ = VM_LOG_FACTS();
    // startvm has just said the VM started: a confirmation is due from here.
    last_query_ = monotonic_seconds();
    log_proven_ = false;
    state_lines_seen_ = 0;
    fatal_error_ = false;
    logged_end_.clear();
    said_fatal_ = false;
}

void RUN_STATE_WATCHER::after_command(const std::string& state) {
    // The VM process logs its state lines as it acts, before the command
    // returns: where they are there, they and what follows them (a runtime
    // error that suspended the VM again at once) stand; a log that said
    // nothing leaves the state to the command's outcome.
    long seen = lines_at_command_ >= 0 ? lines_at_command_ : state_lines_seen_;
    lines_at_command_ = -1;
    read_log();
    if (state_lines_seen_ == seen) set_state(state);
}

void RUN_STATE_WATCHER::set_state(const std::string& state) {
    state_ = state;
    // VirtualBox shows a VM stopped by a fatal error as paused, but only a
    // power-off leads on from there: it is a crashed VM whose process runs,
    // as in guru meditation, not one to resume.
    bool fatal = fatal_error_ && state == "paused";
    flags_ = flags_for_vm_state(fatal ? "gurumeditation" : state);
    if (fatal && !said_fatal_) {
        said_fatal_ = true;
        const VBOX_RUNTIME_ERROR& error = facts_.runtime_error();
        std::string why =
            error.fatal ? " VirtualBox said (" + error.id + "): " + error.message : "";
        log_msg(
            "NOTE: VBox.log says the VM stopped with a fatal error (state %s): VirtualBox shows "
            "it as paused, but it cannot run on; keldrun ends it as a crashed VM.%s\n",
            fatal_vmm_state_.c_str(), why.c_str());
    }
}

// A state the log announced: one the VM runs on in is taken at once; one
// that ends the job waits for confirmation.
void RUN_STATE_WATCHER::take_logged_state(const std::string& state) {
    if (!state_ends_job(state, fatal_error_)) {
        logged_end_.clear();
        set_state(state);
        return;
    }
    if (logged_end_ != state) logged_end_disagreements_ = 0;
    logged_end_ = state;
    recheck_ = true;
}

// The one place where an end the log announced is confirmed or dropped,
// after each query (answered: VirtualBox gave a state, now in state_).
void RUN_STATE_WATCHER::confirm_logged_end(bool answered) {
    if (logged_end_.empty()) return;
    if (answered) {
        if (state_ends_job(state_, fatal_error_)) {
            logged_end_.clear();
            return;
        }
        // VirtualBox may not have caught up yet: ask again, for a while.
        if (++logged_end_disagreements_ < LOGGED_END_ASKS) {
            recheck_ = true;
            return;
        }
        if (!said_unconfirmed_) {
            said_unconfirmed_ = true;
            log_msg(
                "NOTE: VBox.log says the VM has stopped, but VirtualBox keeps saying it is "
                "'%s'; keldrun goes by VirtualBox.\n",
                state_.c_str());
        }
        logged_end_.clear();
        return;
    }
    // Unanswered: only the VM process's end bears out an end without it.
    if (process_ended_ && !vm_state_has_process(logged_end_)) {
        set_state(logged_end_);
        logged_end_.clear();
    }
}

void RUN_STATE_WATCHER::read_log() {
    if (!log_.following()) return;
    VM_LOG_FOLLOWER::NEWS news = log_.read_new();
    for (const std::string& line : news.lines) apply_log_line(line);
    if (news.replaced && !said_replaced_) {
        said_replaced_ = true;
        log_msg(
            "NOTE: VBox.log was renamed, replaced or cut short while the VM runs; keldrun "
            "reads on in the file the VM writes and asks VirtualBox for the VM's state.\n");
    }
    if (news.replaced) recheck_ = true;
}

void RUN_STATE_WATCHER::apply_log_line(const std::string& line) {
    std::string own = facts_.note_line(line);
    std::string from, to;
    if (!parse_vm_state_line(own, from, to)) {
        if (log_line_mutes_vm_group(own) && !said_muted_) {
            said_muted_ = true;
            log_msg(
                "NOTE: VBox.log has stopped logging the VM's state changes (its VM group is "
                "muted); keldrun asks VirtualBox every %d seconds.\n",
                static_cast<int>(CONFIRM_SECONDS));
        }
        return;
    }
    state_lines_seen_++;
    VMM_STATE_MEANING meaning = machine_state_after(to, state_);
    if (!meaning.known) {
        if (!said_unknown_) {
            said_unknown_ = true;
            log_msg(
                "NOTE: VBox.log names a VM state keldrun does not know ('%s'); asking "
                "VirtualBox.\n",
                to.c_str());
        }
        recheck_ = true;
        return;
    }
    fatal_error_ = vmm_state_is_fatal_error(to);
    if (fatal_error_) fatal_vmm_state_ = to;
    if (!meaning.state.empty()) take_logged_state(meaning.state);
    if (vmm_state_is_final(to)) recheck_ = true;
}

void RUN_STATE_WATCHER::check_process(int pid) {
    if (pid <= 0) return;
    if (pid != pid_) {
        if (pidfd_ >= 0) close(pidfd_);
        pid_ = pid;
        pidfd_ = open_pidfd(pid);
        process_ended_ = false;
    }
    if (process_ended_) return;
    bool ended = pidfd_ >= 0 ? pidfd_readable(pidfd_) : !process_exists(pid);
    if (!ended) return;
    process_ended_ = true;
    recheck_ = true;
}

bool RUN_STATE_WATCHER::query_due() const {
    if (query_every_second || state_.empty() || recheck_ || vm_state_in_passage(state_)) {
        return true;
    }
    double interval = log_proven_ ? PROVEN_CONFIRM_SECONDS : CONFIRM_SECONDS;
    return monotonic_seconds() - last_query_ >= interval;
}

void RUN_STATE_WATCHER::query(const WATCH_TARGET& target) {
    VBM_COMMAND c;
    c.lit("showvminfo \"").val(target.vm_name).lit("\" ").lit("--machinereadable ");
    std::string output, state;
    queries++;
    last_query_ = monotonic_seconds();
    // A failed query leaves the state, and any reason to ask again, as it was.
    if (run_vbm_command(c, output, "VM state", VBM_UNTRACED) != 0 ||
        !parse_vm_state(output, state)) {
        confirm_logged_end(false);
        return;
    }
    bool known_before = !state_.empty();
    bool changed = state != state_;
    // The log proves itself while VirtualBox agrees with what it said; a
    // replaced or muted log proves nothing more.
    log_proven_ =
        known_before && !changed && state_lines_seen_ > 0 && !said_replaced_ && !said_muted_;
    set_state(state);
    // A change learnt by asking is confirmed on the next look, for VirtualBox
    // may not have caught up with the VM process yet, nor with its end.
    recheck_ =
        (changed && known_before && has_vm_process()) || (process_ended_ && has_vm_process());
    confirm_logged_end(true);
    if (state == "running") note_silent_log();
}

// A running VM's log has said so before VirtualBox does: a log without a
// single state line is buffered, silent or elsewhere.
void RUN_STATE_WATCHER::note_silent_log() {
    if (said_silent_ || !log_.following() || state_lines_seen_ > 0) return;
    read_log();  // the line may have come after this look's read
    if (state_lines_seen_ > 0) return;
    said_silent_ = true;
    log_msg(
        "NOTE: VBox.log shows none of the VM's state changes (it is buffered, silent or "
        "elsewhere); keldrun asks VirtualBox every %d seconds, or every second with "
        "--query_every_second.\n",
        static_cast<int>(CONFIRM_SECONDS));
}

void RUN_STATE_WATCHER::report(bool log_state) {
    if (!log_state || state_.empty()) return;
    if (!flags_.known_running_state) {
        log_msg("VM is no longer is a running state. It is in '%s'.\n", state_.c_str());
    }
    if (state_ != logged_state_) {
        log_msg("VM state change detected. (old = '%s', new = '%s')\n", logged_state_.c_str(),
                state_.c_str());
        logged_state_ = state_;
    }
}
