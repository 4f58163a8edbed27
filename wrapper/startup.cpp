// The start-up sequence of the wrapper, in its fixed order.
#include "wrapper/startup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "api/file_names.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "lib/md5.h"
#include "vm/command_runner.h"
#include "vm/vm_setting_limits.h"
#include "wrapper/busy_vm.h"
#include "wrapper/checkpoint_file.h"
#include "wrapper/give_back.h"
#include "wrapper/guest_handoff.h"
#include "wrapper/job_check.h"
#include "wrapper/job_end_file.h"
#include "wrapper/job_file.h"
#include "wrapper/run_failure.h"
#include "wrapper/shared_files.h"
#include "wrapper/startup_rules.h"
#include "wrapper/watchdog.h"

void apply_options(STARTUP& s, const WRAPPER_OPTIONS& opts) {
    s.opts = opts;
    s.job.trickle_interval = s.opts.trickle_interval;
    s.job.thread_count = s.opts.thread_count;
    s.job.image_index = s.opts.image_index;
    s.vm.register_only = s.opts.register_only;
    s.vm.watcher.query_every_second = s.opts.query_every_second;
}

// What the client's command line held that keldrun cannot use; the job
// goes on without it.
static void log_option_problems(const WRAPPER_OPTIONS& opts) {
    for (const std::string& line : option_log_lines(opts)) log_msg("%s\n", line.c_str());
}

void announce_start(STARTUP& s) {
    log_msg("keldrun (%d.%d.%d): starting\n", WRAPPER_MAJOR, WRAPPER_MINOR, WRAPPER_RELEASE);
    log_option_problems(s.opts);
    // The image's age makes slots started in the same second draw apart.
    struct stat st;
    bool have_image = stat("vm_image.vdi", &st) == 0;
    srand(checkpoint_seed(have_image, have_image ? static_cast<long>(st.st_mtime) : 0,
                          static_cast<long>(time(nullptr))));
    s.job.checkpoint_offset = checkpoint_offset_from_draw(rand());
    log_msg("Feature: Checkpoint interval offset (%d seconds)\n",
            static_cast<int>(s.job.checkpoint_offset));
    if (s.job.trickle_interval > 0) {
        log_msg("Feature: Enabling trickle-ups (Interval: %f)\n", s.job.trickle_interval);
    }
}

JOB_EXIT detect_hypervisor(STARTUP& s) {
    s.vm.init_data = &s.aid;
    int rc = s.vm.initialize();
    if (rc == 0) return JOB_EXIT();
    log_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
    // VBoxManage that cannot even be started is not installed (or not on
    // the PATH); one that runs and fails is a broken installation.
    END_CAUSE cause = rc == ERR_FOPEN ? CAUSE_VIRTUALBOX_MISSING : CAUSE_VIRTUALBOX_UNUSABLE;
    return JOB_EXIT::retry_later("Detection of VM Hypervisor failed.")
        .because(cause, "version check")
        .with_code(rc);
}

void detect_configuration(STARTUP& s, bool standalone) {
    if (!s.vm.virtualbox_version.empty()) {
        log_msg("Detected: VirtualBox %s\n", s.vm.virtualbox_version.c_str());
    }
    std::string app_info = std::string(s.aid.project_dir) + "/app_info.xml";
    if (path_exists(app_info.c_str())) log_msg("Detected: Anonymous Platform Enabled\n");
    if (s.aid.using_sandbox) log_msg("Detected: Sandbox Configuration Enabled\n");
    if (s.aid.vbox_window || standalone) {
        log_msg("Detected: Headless Mode Disabled\n");
        s.vm.headless = false;
    }
}

JOB_EXIT check_configuration(STARTUP& s) {
    if (!s.aid.using_sandbox || !s.aid.vbox_window) return JOB_EXIT();
    char p[256];
    log_msg(
        "Invalid configuration detected.\n%s NOTE: KAVRO cannot be installed as a service and "
        "run VirtualBox in headfull mode at the same time.\n",
        wrapper_log_prefix(p, sizeof(p)));
    return JOB_EXIT::retry_later("Incompatible configuration detected.")
        .because(CAUSE_CONFIGURATION_INVALID);
}

JOB_EXIT check_version(STARTUP& s) {
    if (!is_incompatible_vbox_version(s.vm.virtualbox_version)) return JOB_EXIT();
    log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n");
    return JOB_EXIT::retry_later("Incompatible version of VirtualBox detected; please upgrade.",
                                 true)
        .because(CAUSE_VIRTUALBOX_INCOMPATIBLE);
}

JOB_EXIT check_ready(STARTUP& s) {
    std::string message;
    if (s.vm.check_hypervisor_ready(message)) return JOB_EXIT();
    log_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
    return JOB_EXIT::retry_later(message.c_str()).because(CAUSE_VIRTUALBOX_UNUSABLE, "host info");
}

// What "--check-job" would say, as warnings: the run itself goes on with
// whatever the reader could take. True when the checker read the file, so
// that the reader need not say the same things again in other words.
static bool warn_about_job_file(STARTUP& s, bool standalone) {
    std::string path;
    resolve_filename_string("vbox_job.xml", path);
    JOB_CHECK_INPUT in{path, ".", disk_image_name(standalone, s.job.image_index)};
    in.thread_count = s.job.thread_count;
    std::vector<JOB_FINDING> findings;
    if (check_job_file(in, findings) == JOB_CHECK_UNREADABLE) return false;
    log_job_findings(path, findings);
    return true;
}

// Reads vbox_job.xml and hands the VM its part of what it says.
static int take_job_description(STARTUP& s, bool log_each) {
    int rc = parse_job_file(s.description, log_each);
    s.vm.settings = s.description.vm_settings();
    return rc;
}

JOB_EXIT read_job_description(STARTUP& s, bool standalone) {
    bool warned = warn_about_job_file(s, standalone);
    int rc = take_job_description(s, !warned);
    if (rc == 0) return JOB_EXIT();
    log_msg("can't parse job file: %d\n", rc);
    return JOB_EXIT::finish(rc).because(CAUSE_JOB_FILE_INVALID);
}

void log_checkpoint_interval(const STARTUP& s) {
    log_msg("Detected: Minimum checkpoint interval (%f seconds)\n",
            s.description.minimum_checkpoint_interval);
}

// Failures named one by one; a job file that lists thousands of missing
// files must not fill the slot's log.
constexpr size_t COPY_FAILURES_LOGGED = 20;

static bool is_missing(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

// The names of the job's inputs that are neither in shared nor in the slot.
static std::vector<std::string> copy_files_to_shared(STARTUP& s) {
    // A start killed in the middle of a copy left it under the temporary
    // name; the file it was for is still missing and is copied again below.
    if (remove_partial_copy("shared")) {
        log_msg(
            "Removed an incomplete copy that an interrupted start left in the shared "
            "directory.\n");
    }
    std::vector<std::string> missing;
    size_t failures = 0;
    for (const std::string& name : s.description.copy_to_shared) {
        // Never writes through a link the guest may have left in "shared".
        int rc = copy_into_dir_exclusive(name.c_str(), "shared", name.c_str());
        if (rc == 0) {
            log_msg("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else if (rc < 0 && is_missing(name)) {
            missing.push_back(name);
        } else if (rc < 0 && ++failures <= COPY_FAILURES_LOGGED) {
            log_msg("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
    if (failures > COPY_FAILURES_LOGGED) {
        log_msg("failed to copy %zu more files to the shared directory.\n",
                failures - COPY_FAILURES_LOGGED);
    }
    return missing;
}

// The guest would run for hours without its input and its result be wasted:
// the job ends before any VM is made.
static JOB_EXIT end_without_inputs(const std::vector<std::string>& missing) {
    for (size_t i = 0; i < missing.size() && i < COPY_FAILURES_LOGGED; i++) {
        log_msg("ERROR: the job's input file '%s' (copy_to_shared) is not in the slot directory.\n",
                missing[i].c_str());
    }
    if (missing.size() > COPY_FAILURES_LOGGED) {
        log_msg("ERROR: %zu more input files are not in the slot directory.\n",
                missing.size() - COPY_FAILURES_LOGGED);
    }
    log_msg("The job cannot run without its input; it ends with %d (%s).\n", ERR_FILE_MISSING,
            error_text(ERR_FILE_MISSING));
    return JOB_EXIT::finish(ERR_FILE_MISSING).because(CAUSE_INPUT_MISSING);
}

JOB_EXIT prepare_shared_directory(STARTUP& s) {
    if (!s.vm.settings.enable_shared_directory) return JOB_EXIT();
    struct stat st;
    if (lstat("shared", &st) == 0 && !S_ISDIR(st.st_mode)) {
        log_msg("'shared' exists but is not a directory.\n");
    } else if (!is_directory("shared")) {
        int rc = make_dir("shared");
        if (rc) log_msg("couldn't created shared directory: %s.\n", error_text(rc));
    }
    std::vector<std::string> missing = copy_files_to_shared(s);
    return missing.empty() ? JOB_EXIT() : end_without_inputs(missing);
}

// The digest the job's VM is named by. It stays the same over restarts of
// the job: the result name's, or without one the slot directory's, which no
// other job on the host shares while this one lives.
static std::string vm_name_digest(const APP_INIT_DATA& aid, bool say_why) {
    if (aid.result_name_md5[0]) return aid.result_name_md5;
    if (aid.result_name[0]) return md5_of_text(aid.result_name);
    std::string slot = current_slot_directory();
    if (say_why) {
        log_msg("NOTE: No result name was given; the VM is named after the slot directory %s.\n",
                slot.c_str());
    }
    return md5_of_text(slot);
}

static std::string vm_base_name_of(const APP_INIT_DATA& aid, bool standalone, bool say_why) {
    if (standalone) return "kavro_standalone";
    return "kavro_" + vm_name_digest(aid, say_why).substr(0, 16);
}

void name_vm(STARTUP& s, bool standalone) {
    VIRTUAL_MACHINE& vm = s.vm;
    vm.vm_base_name = vm_base_name_of(s.aid, standalone, true);
    if (standalone) {
        vm.vm_description = "standalone";
        vm.keep_disk_image = true;
    } else {
        vm.vm_description = s.aid.result_name;
    }
    vm.vm_name = vm.vm_base_name;
    vm.disk_image_file = disk_image_name(standalone, s.job.image_index);
    if (vm.settings.enable_floppyio)
        vm.floppy_image_file = floppy_image_name(standalone, s.aid.slot);
    vm.cpu_count = cpu_count_text(s.aid.ncpus, s.job.thread_count);
    if (s.job.thread_count == 0 && s.aid.ncpus > VBOX_CPUS_MAX) {
        log_msg(
            "NOTE: The client gives the job %g CPUs; VirtualBox gives a VM at most %d, so the "
            "VM gets %d.\n",
            s.aid.ncpus, VBOX_CPUS_MAX, VBOX_CPUS_MAX);
    }
    if (s.aid.vbox_window && !s.aid.using_sandbox) vm.headless = false;
}

bool restore_progress(STARTUP& s) {
    CHECKPOINT cp = load_checkpoint();
    s.job.elapsed_time = cp.elapsed_time;
    s.job.job_cpu_time = cp.cpu_time;
    // The VM forwards the ports it was created with; without a checkpoint,
    // run reads them back from a VM kept from an earlier run, or picks them.
    s.vm.pf_host_port = cp.pf_host_port;
    s.vm.remote_desktop_port = cp.remote_desktop_port;
    s.job.start_cpu_time = s.job.job_cpu_time;
    // The snapshot restored was taken at this elapsed time. The CPU time is
    // no stand-in: with several busy virtual CPUs it is a multiple of the
    // elapsed time and would hold off the next snapshot by as much.
    s.job.last_checkpoint_time = s.job.elapsed_time;
    s.job.last_checkpoint_cpu_time = s.job.job_cpu_time;
    return s.description.job_duration != 0 && s.job.elapsed_time > s.description.job_duration;
}

// The job is over before it starts: a VM the earlier run left registered
// would stay on the volunteer's machine for good.
static void remove_leftover_vm(STARTUP& s, const char* why) {
    if (s.vm.is_vm_registered() != 0) return;
    log_msg("%s; removing the VM an earlier run left registered.\n", why);
    s.vm.query_state(false);  // power-off acts only on a VM it knows to run
    s.vm.cleanup();
}

static void report_vm_process(STARTUP& s) {
    s.client.report_status_ex(s.job.job_cpu_time, s.job.last_checkpoint_cpu_time,
                              s.job.fraction_done, s.vm.vm_pid, s.job.bytes_sent,
                              s.job.bytes_received);
}

static void write_explanation(const std::string& explanation) {
    if (!explanation.empty()) log_block(explanation);
}

// The step a decision names: the last VBoxManage step whose failure was
// logged, which is the one that failed the start.
static const char* verdict_step(const RUN_FAILURE_DECISION& d) {
    if (!d.names_step || last_failed_vbm_step().empty()) return nullptr;
    return last_failed_vbm_step().c_str();
}

// The VM never ran: nothing to power off, only the client to tell.
static JOB_EXIT reschedule_failed_start(STARTUP& s, const RUN_FAILURE_DECISION& d, int rc) {
    if (s.vm.vm_pid) report_vm_process(s);
    sleep_seconds(5);
    write_explanation(d.explanation);
    return JOB_EXIT::retry_later(d.reason.c_str()).because(d.cause, verdict_step(d)).with_code(rc);
}

static JOB_EXIT end_failed_start(STARTUP& s, const RUN_FAILURE_DECISION& d) {
    record_job_end(s.vm.vm_base_name, d.final_status, d.cause);
    // Clean-up's own steps may fail too; the start's failure decided the end.
    std::string step = verdict_step(d) ? verdict_step(d) : "";
    if (d.cleanup) s.vm.cleanup();
    log_checkpoint_failure(save_checkpoint(checkpoint_of(s.job, s.vm)));
    write_explanation(d.explanation);
    if (d.dump_logs) s.vm.print_hypervisor_logs(true);
    return JOB_EXIT::finish(d.final_status).because(d.cause, step.empty() ? nullptr : step.c_str());
}

// The start failed: VirtualBox's log and the code decide between a retry and
// an end.
static JOB_EXIT exit_after_failed_start(STARTUP& s, int rc) {
    // No poll ran since the failed start: read the VM's log now, or the
    // rows that look for VirtualBox's own words could never match.
    s.vm.read_new_log_lines();
    RUN_FAILURE_LOG log;
    log.vm_extensions_disabled = s.vm.log_shows_vm_extensions_disabled();
    log.vm_extensions_not_supported = s.vm.log_shows_vm_extensions_not_supported();
    log.vm_extensions_in_use = s.vm.log_shows_vm_extensions_in_use();
    log.host_out_of_memory = s.vm.log_shows_host_out_of_memory();
    log.hw_virtualization_required = s.vm.vbox_version_at_least(6, 1, 0);
    log.no_process_id = s.vm.started_without_pid;
    RUN_FAILURE_DECISION d = classify_run_failure(rc, log);
    return d.retry ? reschedule_failed_start(s, d, rc) : end_failed_start(s, d);
}

// "--register_only" stops once the VM is registered; it stays registered for
// whoever asked for it, and that is a success.
static bool registered_only(STARTUP& s, int rc) {
    if (!s.vm.register_only || rc != RUN_STOPPED_AFTER_REGISTERING || s.vm.is_vm_registered() != 0)
        return false;
    log_msg("VM registered; stopping as asked by --register_only.\n");
    return true;
}

// Seconds a start waits for an earlier run's watchdog to finish with the VM:
// longer than its power-off can take (a bounded call, then a bounded wait).
constexpr double EARLIER_WATCHDOG_WAIT = 150;

static void let_earlier_watchdog_finish() {
    wait_for_earlier_watchdog(current_slot_directory(), EARLIER_WATCHDOG_WAIT);
}

// Before the VM can run: should keldrun die from here on, the watchdog
// powers the VM off.
static void start_vm_watchdog(STARTUP& s) {
    std::string slot = current_slot_directory();
    WATCHDOG_TARGET t;
    t.slot = slot;
    t.vm_name = s.vm.vm_base_name;
    t.disk_image = slot + "/" + s.vm.disk_image_file;
    if (s.vm.settings.enable_floppyio) t.floppy_image = slot + "/" + s.vm.floppy_image_file;
    if (!slot.empty() && s.watchdog) s.watchdog(t);
}

JOB_EXIT start_vm(STARTUP& s) {
    // Elapsed time is only ever checkpointed with a snapshot; CPU time alone
    // can stay 0 (an unreadable /proc), and a cold boot would then claim the
    // checkpoint's progress.
    bool restore = s.job.elapsed_time > 0 || s.job.job_cpu_time > 0;
    start_vm_watchdog(s);
    int rc = start_past_busy_vm(s.vm, [&] { return s.vm.run(restore); });
    if (rc == 0) return JOB_EXIT();
    if (registered_only(s, rc)) return JOB_EXIT::finish(0).because(CAUSE_REGISTER_ONLY);
    return exit_after_failed_start(s, rc);
}

void report_vm_process_id(STARTUP& s) {
    log_msg("Reporting VM Process ID to KAVRO.\n");
    report_vm_process(s);
}

JOB_EXIT stop_if_signalled(STARTUP& s, bool vm_may_run) {
    int sig = s.client.read_flags().stop_signal;
    return sig ? stop_for_signal(s.vm, sig, vm_may_run) : JOB_EXIT();
}

// The wait ran out before the VM was usable.
static JOB_EXIT never_online(STARTUP& s, double deadline) {
    if (now_seconds() < deadline) return JOB_EXIT();
    return give_job_back(s.vm, "VM failed to enter an online state within the timeout period.",
                         "VM Hypervisor failed to enter an online state in a timely fashion.")
        .because(CAUSE_VM_NEVER_ONLINE);
}

// Carries out the exit a step decided on. True when the job is over; with the
// real runtime it does not come back.
bool wait_until_online(STARTUP& s) {
    double deadline = now_seconds() + ONLINE_TIMEOUT;
    do {
        if (ended(s.client, stop_if_signalled(s, true))) return true;
        s.vm.poll(false);
        if (s.vm.online() && !s.vm.restoring()) break;
        sleep_seconds(1);
    } while (now_seconds() <= deadline);
    s.vm.lower_vm_priority();
    s.vm.poll(true);
    return ended(s.client, never_online(s, deadline));
}

void hand_off_to_guest(STARTUP& s) {
    send_init_data_to_floppy(s.aid, s.description, s.vm);
    report_port_forward(s.vm, s.client);
    report_remote_desktop(s.vm, s.client);
    log_checkpoint_failure(save_checkpoint(checkpoint_of(s.job, s.vm)));
}

JOB_EXIT finish_recorded_end(STARTUP& s, bool standalone) {
    // A person who runs a job again by hand means a new run; its disk image is
    // never deleted, so nothing is lost there either.
    if (standalone) return JOB_EXIT();
    JOB_END end;
    if (!recorded_job_end(vm_base_name_of(s.aid, standalone, false), end)) return JOB_EXIT();
    log_msg(
        "The job ended with status %d (%s), and keldrun was stopped before it could finish; "
        "finishing it again, without starting its VM.\n",
        end.status, end_cause_name(end.cause));
    // A run stopped early in its clean-up leaves the VM; the names need the job
    // description, which is read without its warnings (the job has ended).
    s.vm.init_data = &s.aid;
    if (s.vm.initialize() == 0) {
        take_job_description(s, false);
        name_vm(s, standalone);
        let_earlier_watchdog_finish();
        remove_leftover_vm(s, "The job has ended");
    }
    return JOB_EXIT::finish(end.status).because(end.cause);
}

int run_startup(STARTUP& s, bool standalone) {
    announce_start(s);
    if (ended(s.client, finish_recorded_end(s, standalone))) return -1;
    if (ended(s.client, detect_hypervisor(s))) return -1;
    detect_configuration(s, standalone);
    if (ended(s.client, check_configuration(s))) return -1;
    if (ended(s.client, check_version(s))) return -1;
    if (ended(s.client, check_ready(s))) return -1;
    if (ended(s.client, read_job_description(s, standalone))) return -1;
    log_checkpoint_interval(s);
    if (ended(s.client, prepare_shared_directory(s))) return -1;
    name_vm(s, standalone);
    let_earlier_watchdog_finish();
    if (restore_progress(s)) {
        remove_leftover_vm(s, "The job's time is used up");
        return EXIT_DURATION_EXCEEDED;
    }
    if (ended(s.client, stop_if_signalled(s, false))) return -1;
    if (ended(s.client, start_vm(s))) return -1;
    report_vm_process_id(s);
    if (wait_until_online(s)) return -1;
    hand_off_to_guest(s);
    return 0;
}
