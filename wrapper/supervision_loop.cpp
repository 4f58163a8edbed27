// The supervision loop, one named step per function.
#include "wrapper/supervision_loop.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "api/app_init_data.h"
#include "api/exit_status.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "wrapper/checkpoint_file.h"
#include "wrapper/give_back.h"
#include "wrapper/guest_failure.h"
#include "wrapper/guest_handoff.h"
#include "wrapper/job_description.h"
#include "wrapper/job_end_file.h"
#include "wrapper/progress_file.h"
#include "wrapper/run_failure.h"
#include "wrapper/trigger_files.h"
#include "wrapper/virtualbox_pause.h"

static const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
static const char* const SHARED_DIR = "shared";

static CLIENT_FLAGS flags(SUPERVISOR& s) {
    return s.client.read_flags();
}

double begin_iteration(SUPERVISOR& s) {
    double start = now_seconds();
    s.job.loop_count += 1;
    s.vm.poll(true);
    return start;
}

JOB_EXIT check_quit_or_lost_client(SUPERVISOR& s) {
    CLIENT_FLAGS f = flags(s);
    if (f.stop_signal) return stop_for_signal(s.vm, f.stop_signal, true);
    if (!f.heartbeat_lost && !f.quit_requested) return JOB_EXIT();
    // A lost client is logged by the runtime as it finds it lost.
    END_CAUSE cause = CAUSE_CLIENT_QUIT;
    if (f.heartbeat_lost) cause = f.client_gone ? CAUSE_CLIENT_GONE : CAUSE_HEARTBEAT_LOST;
    if (!f.heartbeat_lost) {
        log_msg("The KAVRO client asked to quit the job; the VM is kept for its restart.\n");
    }
    return give_job_back(s.vm, nullptr, nullptr).because(cause);
}

JOB_EXIT check_abort(SUPERVISOR& s) {
    if (!flags(s).abort_requested) return JOB_EXIT();
    log_msg("The KAVRO client aborted the job; the VM is removed.\n");
    s.vm.restore_vm_priority();
    record_job_end(s.vm.vm_base_name, EXIT_ABORTED, CAUSE_CLIENT_ABORT);
    s.vm.cleanup();
    s.vm.print_hypervisor_logs(true);
    return JOB_EXIT::finish(EXIT_ABORTED).because(CAUSE_CLIENT_ABORT);
}

// The guest's own report that its job failed outranks every end that would
// count the job a success. vm_stopped: the VM is off and cleaned away, and
// the file is whole; otherwise the VM is removed here.
static JOB_EXIT guest_failure_end(SUPERVISOR& s, bool vm_stopped) {
    const std::string& name = s.description.guest_failure_file;
    if (name.empty() || !s.vm.settings.enable_shared_directory) return JOB_EXIT();
    GUEST_FAILURE g = read_guest_failure(SHARED_DIR, name, vm_stopped);
    if (!g.reported) return JOB_EXIT();
    if (g.usable) {
        log_msg("ERROR: the guest reported that its job failed (shared/%s): status %d%s%s\n",
                name.c_str(), g.status, g.text.empty() ? "" : ": ", g.text.c_str());
    } else {
        log_msg(
            "ERROR: the guest reported that its job failed (shared/%s), but %s; the job ends "
            "with %d.\n",
            name.c_str(), g.problem.c_str(), g.status);
    }
    if (!vm_stopped) {
        s.vm.restore_vm_priority();
        record_job_end(s.vm.vm_base_name, g.status, CAUSE_GUEST_REPORTED_FAILURE);
        s.vm.cleanup();
    }
    s.vm.print_hypervisor_logs(true);
    return JOB_EXIT::finish(g.status).because(CAUSE_GUEST_REPORTED_FAILURE);
}

// The status a stopped VM's guest gives the job through its failure file,
// into status; unchanged when it reports none.
static void guest_failure_status(SUPERVISOR& s, int& status, END_CAUSE& cause) {
    const std::string& name = s.description.guest_failure_file;
    if (name.empty() || !s.vm.settings.enable_shared_directory) return;
    GUEST_FAILURE g = read_guest_failure(SHARED_DIR, name, true);
    if (!g.reported) return;
    status = g.status;
    cause = CAUSE_GUEST_REPORTED_FAILURE;
}

// How a crashed VM crashed, read before clean-up powers it off.
static END_CAUSE crash_cause_of(const VIRTUAL_MACHINE& vm) {
    if (vm.watcher.state() == "gurumeditation") return CAUSE_GURU_MEDITATION;
    if (vm.watcher.stopped_by_fatal_error()) return CAUSE_FATAL_ERROR;
    return CAUSE_VM_CRASHED;
}

// keldrun never saves the VM's state; VirtualBox does when its VM process is
// told to stop (VBoxHeadless saves a running VM on SIGHUP, SIGINT or SIGTERM:
// a logout, a host's shutdown) or someone runs savestate. The guest is not
// done: the VM is kept with its state for the restart, which goes on from it.
static JOB_EXIT saved_outside_keldrun(SUPERVISOR& s) {
    return give_job_back(s.vm,
                         "VirtualBox saved the VM's state and stopped it; keldrun did not. The "
                         "VM is kept with its state for the job's restart.",
                         "VM was saved outside of keldrun.")
        .because(CAUSE_VM_SAVED);
}

JOB_EXIT check_vm_stopped(SUPERVISOR& s) {
    if (s.vm.online()) return JOB_EXIT();
    if (s.vm.log_shows_host_out_of_memory()) {
        return give_job_back(s.vm, "VirtualBox has failed to allocate enough memory to continue.",
                             "VM Hypervisor was unable to allocate enough memory.")
            .because(CAUSE_HOST_OUT_OF_MEMORY);
    }
    if (s.vm.watcher.state() == "saved") return saved_outside_keldrun(s);
    // Clean-up powers off a VM stuck in guru meditation, which ends its crash.
    bool crashed = s.vm.crashed();
    END_CAUSE crash_cause = crash_cause_of(s.vm);
    bool premature = crashed || s.description.job_duration > s.job.elapsed_time;
    unsigned long status = 0;
    if (premature) s.vm.read_vm_exit_status(status);
    int end = !premature ? 0 : status ? static_cast<int>(status) : EXIT_ABORTED;
    END_CAUSE cause = crashed     ? crash_cause
                      : premature ? CAUSE_PREMATURE_SHUTDOWN
                                  : CAUSE_COMPLETED;
    // The end is recorded before clean-up deletes anything, with the status
    // the guest's own failure report gives it.
    if (!crashed) guest_failure_status(s, end, cause);
    record_job_end(s.vm.vm_base_name, end, cause);
    s.vm.cleanup();
    if (!crashed) {
        JOB_EXIT failed = guest_failure_end(s, true);
        if (failed.ends()) return failed;
    }
    if (premature) {
        log_msg("VM Premature Shutdown Detected.\n");
        s.vm.print_hypervisor_logs(true);
        return JOB_EXIT::finish(end).because(cause);
    }
    log_msg("Virtual machine exited.\n");
    s.vm.print_hypervisor_logs(false);
    return JOB_EXIT::finish(0).because(CAUSE_COMPLETED);
}

JOB_EXIT check_guest_out_of_memory(SUPERVISOR& s) {
    if (!s.vm.online() || !s.vm.log_shows_guest_out_of_memory()) return JOB_EXIT();
    log_msg("ERROR: VM reports there is not enough memory to finish the task.\n");
    record_job_end(s.vm.vm_base_name, EXIT_GUEST_OUT_OF_MEMORY, CAUSE_GUEST_OUT_OF_MEMORY);
    s.vm.restore_vm_priority();
    s.vm.print_hypervisor_logs(true);
    s.vm.poweroff();
    return JOB_EXIT::finish(EXIT_GUEST_OUT_OF_MEMORY).because(CAUSE_GUEST_OUT_OF_MEMORY);
}

static JOB_EXIT unmanageable(SUPERVISOR& s, const char* verb, int rc) {
    log_msg("ERROR: VM task failed to %s, rescheduling task for a later time.\n", verb);
    std::string step = last_failed_vbm_step();
    s.vm.poweroff();
    return JOB_EXIT::retry_later(UNMANAGEABLE)
        .because(CAUSE_SESSION_LOCKED, step.c_str())
        .with_code(rc);
}

JOB_EXIT keep_paused(SUPERVISOR& s) {
    if (s.vm.suspended()) return JOB_EXIT();
    int rc = s.vm.pause();
    // Other failures are retried on the next iteration.
    if (rc && is_session_lock_error(rc)) return unmanageable(s, "pause", rc);
    return JOB_EXIT();
}

JOB_EXIT resume_if_paused(SUPERVISOR& s) {
    if (!s.vm.suspended()) return JOB_EXIT();
    int rc = s.vm.resume();
    if (rc && is_session_lock_error(rc)) return unmanageable(s, "resume", rc);
    return JOB_EXIT();
}

JOB_EXIT scan_completion_trigger(SUPERVISOR& s) {
    const char* name = s.description.completion_trigger_file.c_str();
    bool seen_before = s.job.completion_seen_at != 0;
    bool due = completion_trigger_due(SHARED_DIR, name, now_seconds(), s.job.completion_seen_at);
    // A project team must be able to tell this end from a guest shutdown.
    if (!seen_before && s.job.completion_seen_at != 0) {
        log_msg("Completion trigger file '%s' seen; the job ends in %d seconds.\n", name,
                static_cast<int>(COMPLETION_GRACE_SECONDS));
    }
    if (!due) return JOB_EXIT();
    log_msg("Completion trigger file '%s' found; ending the job.\n", name);
    record_job_end(s.vm.vm_base_name, 0, CAUSE_COMPLETED);
    s.vm.cleanup();
    // The same dump follows a failure: a volunteer must not read it as one.
    log_msg(
        "The job succeeded (the guest created '%s'). VirtualBox's logs follow for the "
        "project team; they do not mean that anything failed.\n",
        name);
    s.vm.print_hypervisor_logs(true);
    return JOB_EXIT::finish(0).because(CAUSE_COMPLETED);
}

JOB_EXIT every_tenth_iteration(SUPERVISOR& s) {
    if (s.job.loop_count % 10 != 0) return JOB_EXIT();
    s.job.job_cpu_time = s.vm.measure_vm_cpu_time() + s.job.start_cpu_time;
    queue_job_trickle_triggers(s.description, s.job.trickles, s.job.trigger_warnings);
    JOB_EXIT failed = guest_failure_end(s, false);
    if (failed.ends()) return failed;
    if (s.description.completion_trigger_file.empty()) return JOB_EXIT();
    return scan_completion_trigger(s);
}

void update_fraction_done(SUPERVISOR& s) {
    if (s.description.job_duration != 0) {
        s.job.fraction_done = s.job.elapsed_time / s.description.job_duration;
    } else if (!s.description.fraction_done_filename.empty()) {
        read_progress_file(s.job.fraction_done, s.description);
    }
    if (s.job.fraction_done > 1) s.job.fraction_done = 1;
}

void write_status_report_block(SUPERVISOR& s) {
    JOB_STATE& j = s.job;
    if (j.elapsed_time - j.last_report_time < STATUS_REPORT_INTERVAL) return;
    j.last_report_time = j.elapsed_time;
    if (s.description.job_duration != 0) {
        log_msg("Status Report: Job Duration: '%f'\n", s.description.job_duration);
    }
    if (j.elapsed_time != 0) log_msg("Status Report: Elapsed Time: '%f'\n", j.elapsed_time);
    log_msg("Status Report: CPU Time: '%f'\n", j.job_cpu_time);
    if (s.init_data.global_preferences.daily_xfer_limit_mb != 0) {
        log_msg("Status Report: Network Bytes Sent (Total): '%f'\n", j.bytes_sent);
        log_msg("Status Report: Network Bytes Received (Total): '%f'\n", j.bytes_received);
    }
}

// Closing the checkpoint's critical section carries out a quit or abort that
// arrived during the snapshot by ending the process at once, which would leave
// the VM running and the client without a restart request. Obey them first.
static JOB_EXIT quit_or_abort_first(SUPERVISOR& s) {
    JOB_EXIT e = check_quit_or_lost_client(s);
    return e.ends() ? e : check_abort(s);
}

JOB_EXIT checkpoint_if_due(SUPERVISOR& s) {
    JOB_STATE& j = s.job;
    // The runtime opens a critical section whenever it says yes, so it is
    // asked only once our own interval has passed: every yes gets a snapshot.
    double due_at =
        s.description.minimum_checkpoint_interval + j.last_checkpoint_time + j.checkpoint_offset;
    if (j.elapsed_time < due_at || !s.client.time_to_checkpoint()) return JOB_EXIT();
    if (j.checkpoint_offset > 0) j.checkpoint_offset = 0;
    int rc = s.vm.take_snapshot(j.elapsed_time);
    if (rc) {
        log_msg("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
                rc);
        std::string step = last_failed_vbm_step();
        JOB_EXIT e = quit_or_abort_first(s);
        if (e.ends()) return e;
        s.vm.poweroff();
        // Close the section the yes opened, in case the exit cannot be requested.
        s.client.checkpoint_completed();
        return JOB_EXIT::retry_later(UNMANAGEABLE)
            .because(CAUSE_CHECKPOINT_FAILED, step.c_str())
            .with_code(rc);
    }
    j.last_checkpoint_time = j.elapsed_time;
    j.last_checkpoint_cpu_time = j.job_cpu_time;
    j.checkpoints_taken += 1;
    log_checkpoint_failure(save_checkpoint(checkpoint_of(j, s.vm)));
    JOB_EXIT e = quit_or_abort_first(s);
    if (e.ends()) return e;
    s.client.checkpoint_completed();
    return JOB_EXIT();
}

void trickle_up_if_due(SUPERVISOR& s) {
    JOB_STATE& j = s.job;
    if (j.trickle_interval != 0 && j.elapsed_time - j.last_trickle_time >= j.trickle_interval) {
        char text[256];
        snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", j.elapsed_time);
        queue_periodic_trickle_up(j.trickles, text);
        j.last_trickle_time = j.elapsed_time;
    }
    // Each second, so that one waiting its turn goes as soon as the client
    // has taken the last.
    send_job_trickle_ups(j.trickles, s.client.send_trickle_up, j.trigger_warnings);
}

// A snapshot waits both for the job's minimum interval and for the client's
// period, which the runtime counts in whole seconds with 300 for none: the
// longer of the two is the interval the job gets.
static double checkpoint_interval_used(const SUPERVISOR& s) {
    int period = static_cast<int>(s.init_data.checkpoint_period);
    if (period <= 0) period = 300;
    // Whole seconds in a double: a job's interval may be beyond any int.
    return std::floor(std::max(s.description.minimum_checkpoint_interval, double(period)));
}

void apply_changed_preferences(SUPERVISOR& s) {
    if (!flags(s).prefs_changed) return;
    s.client.clear_prefs_changed();
    log_msg("Preference change detected\n");
    s.client.reload_init_data(s.init_data);
    apply_throttles(s.init_data, s.vm);
    log_msg("Checkpoint Interval is now %.0f seconds.\n", checkpoint_interval_used(s));
}

// 0, or the error that kept "output" from being written whole (errno says why).
static int write_output_file() {
    FILE* f = fopen("output", "w");
    if (!f) return ERR_FOPEN;
    bool written = fputs("Work Unit completed!\n", f) >= 0;
    // A full disk often shows only when the buffer is written out.
    return fclose(f) == 0 && written ? 0 : ERR_WRITE;
}

JOB_EXIT check_job_duration(SUPERVISOR& s) {
    if (s.description.job_duration == 0 || s.job.elapsed_time <= s.description.job_duration)
        return JOB_EXIT();
    JOB_EXIT failed = guest_failure_end(s, false);
    if (failed.ends()) return failed;
    // Written before clean-up, so that the end recorded then has its status.
    int rc = s.description.enable_vorn_dataformat ? write_output_file() : 0;
    int err = errno;
    // The project reads the job's result from that file: without it the job
    // is not done, and saying so is all that is left.
    if (rc)
        log_msg("ERROR: can't write the file 'output': %s; the job ends with %d.\n", strerror(err),
                rc);
    END_CAUSE cause = rc ? CAUSE_OUTPUT_NOT_WRITTEN : CAUSE_COMPLETED;
    record_job_end(s.vm.vm_base_name, rc ? rc : EXIT_OK, cause);
    s.vm.cleanup();
    return JOB_EXIT::finish(rc ? rc : EXIT_OK).because(cause);
}

void follow_network_suspension(SUPERVISOR& s) {
    if (!s.vm.settings.enable_network) return;
    bool wanted_off = flags(s).network_suspended;
    if (wanted_off && !s.vm.network_suspended) s.vm.set_network_cable(false);
    if (!wanted_off && s.vm.network_suspended) s.vm.set_network_cable(true);
}

static void read_counter(int rc, double value, double& stored, bool& pending) {
    if (rc || value == stored) return;
    stored = value;
    pending = true;
}

void poll_network_counters(SUPERVISOR& s) {
    JOB_STATE& j = s.job;
    if (s.init_data.global_preferences.daily_xfer_limit_mb == 0 || !s.vm.settings.enable_network ||
        s.vm.suspended()) {
        return;
    }
    j.net_poll_countdown -= 1;
    if (j.net_poll_countdown > 0) return;
    j.net_poll_countdown = NET_POLL_ITERATIONS;
    double value = 0;
    int rc = s.vm.read_bytes_sent(value);
    read_counter(rc, value, j.bytes_sent, j.net_report_pending);
    value = 0;
    rc = s.vm.read_bytes_received(value);
    read_counter(rc, value, j.bytes_received, j.net_report_pending);
}

void report_network_counters(SUPERVISOR& s) {
    JOB_STATE& j = s.job;
    if (!j.net_report_pending) return;
    // A full status channel refuses the report; the next iteration tries again.
    if (s.client.report_status_ex(j.job_cpu_time, j.last_checkpoint_cpu_time, j.fraction_done,
                                  s.vm.vm_pid, j.bytes_sent, j.bytes_received) == 0) {
        j.net_report_pending = false;
    }
}

void pace_and_account(SUPERVISOR& s, double start) {
    double step = now_seconds() - start;
    if (step < 0 || step > MAX_COUNTED_STEP) step = 0;
    double pause = 1 - step;
    if (pause > 0) {
        sleep_seconds(pause);
        // A sleep cut short by the runtime's 0.1 s signal may end a few
        // milliseconds early; finish the second so that elapsed time, counted
        // a second per iteration, keeps pace with the wall clock.
        double short_by = start + 1 - now_seconds();
        if (short_by > 0.001 && short_by < 1) sleep_seconds(short_by);
    }
    // Time VirtualBox holds the VM paused is not the job's, nor the second
    // of a resume that may not hold.
    if (flags(s).suspended || s.vm.suspended() || s.job.virtualbox_pause.active) return;
    s.job.elapsed_time += pause > 0 ? 1 : step;
}

// Carries out an exit a step decided on. True when the job is over; with the
// real runtime it does not come back.
static bool run_running_steps(SUPERVISOR& s) {
    if (ended(s.client, follow_virtualbox_pause(s))) return true;
    if (!s.job.virtualbox_pause.active && ended(s.client, resume_if_paused(s))) return true;
    if (ended(s.client, every_tenth_iteration(s))) return true;
    update_fraction_done(s);
    s.client.report_status(s.job.job_cpu_time, s.job.last_checkpoint_cpu_time, s.job.fraction_done);
    write_status_report_block(s);
    if (ended(s.client, checkpoint_if_due(s))) return true;
    trickle_up_if_due(s);
    apply_changed_preferences(s);
    return ended(s.client, check_job_duration(s));
}

bool run_iteration(SUPERVISOR& s) {
    double start = begin_iteration(s);
    // A crash of keldrun's own reports what was known a moment before.
    if (s.client.publish_verdict_facts) s.client.publish_verdict_facts();
    if (ended(s.client, check_quit_or_lost_client(s))) return true;
    if (ended(s.client, check_abort(s))) return true;
    if (ended(s.client, check_vm_stopped(s))) return true;
    if (ended(s.client, check_guest_out_of_memory(s))) return true;
    if (flags(s).suspended) {
        if (ended(s.client, keep_paused(s))) return true;
    } else if (run_running_steps(s)) {
        return true;
    }
    follow_network_suspension(s);
    poll_network_counters(s);
    report_network_counters(s);
    pace_and_account(s, start);
    return false;
}

void supervise(SUPERVISOR& s) {
    while (!run_iteration(s)) {
    }
}
