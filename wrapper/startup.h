// Start-up: the job's options, the VirtualBox checks, the job
// description, VM names, progress restore, VM start with the classification
// of its failures, the wait for the VM to come online and the hand-off to
// the supervision loop. Each phase is a function of its own so that the order
// reads as a list. Main thread only.
#pragma once

#include <functional>

#include "api/app_init_data.h"
#include "api/exit_status.h"
#include "vm/virtual_machine.h"
#include "wrapper/client_link.h"
#include "wrapper/job_description.h"
#include "wrapper/job_state.h"
#include "wrapper/options.h"
#include "wrapper/watchdog.h"

// Everything the entry function owns for the whole run.
struct STARTUP {
    VIRTUAL_MACHINE vm;
    JOB_DESCRIPTION description;  // what vbox_job.xml says; its VM settings go to vm
    APP_INIT_DATA aid;
    JOB_STATE job;
    WRAPPER_OPTIONS opts;
    CLIENT_LINK client;
    // Starts the watchdog before the VM can run: the real start_watchdog in
    // keldrun; empty in unit tests, which must leave no process behind.
    std::function<bool(const WATCHDOG_TARGET&)> watchdog;
};

// Version printed in the banner.
constexpr int WRAPPER_MAJOR = 7;
constexpr int WRAPPER_MINOR = 5;
constexpr int WRAPPER_RELEASE = 26092;

// Seconds the VM has to reach a running state after it was started.
constexpr double ONLINE_TIMEOUT = 300;

// The steps, in the order run_startup takes them. Those that can end the job
// return the exit they decide on, or a JOB_EXIT that does not end the job;
// run_startup carries it out through the client link and, when the exit
// returns (only a fake one does), goes on with the next step. With the real
// runtime no exit comes back: one whose restart request cannot be written
// ends the process unfinished, keeping the VM for the restart.
// Keeps the options main() parsed and hands each to the part it steers.
void apply_options(STARTUP& s, const WRAPPER_OPTIONS& opts);
void announce_start(STARTUP& s);
// A job whose end the slot records is finished again with the recorded
// status, without a VM (one left registered is removed).
JOB_EXIT finish_recorded_end(STARTUP& s, bool standalone);
// Runs "VBoxManage --version": the job is retried later without it.
JOB_EXIT detect_hypervisor(STARTUP& s);
void detect_configuration(STARTUP& s, bool standalone);
JOB_EXIT check_configuration(STARTUP& s);
JOB_EXIT check_version(STARTUP& s);
JOB_EXIT check_ready(STARTUP& s);
JOB_EXIT read_job_description(STARTUP& s, bool standalone);
void log_checkpoint_interval(const STARTUP& s);
// Ends the job when an input named by copy_to_shared is in neither "shared"
// nor the slot directory.
JOB_EXIT prepare_shared_directory(STARTUP& s);
void name_vm(STARTUP& s, bool standalone);
// True when the checkpointed elapsed time already exceeds the job duration.
bool restore_progress(STARTUP& s);
// A stop signal that came during start-up; vm_may_run once the VM started.
JOB_EXIT stop_if_signalled(STARTUP& s, bool vm_may_run);
JOB_EXIT start_vm(STARTUP& s);
void report_vm_process_id(STARTUP& s);
// Polls once a second, and looks for a stop signal before each poll, until
// the VM is usable or ONLINE_TIMEOUT has passed. Like run_startup, it carries
// out the exits its steps decide on; true when one ended the job.
bool wait_until_online(STARTUP& s);
void hand_off_to_guest(STARTUP& s);

// The whole sequence after the runtime is up. Returns 197 in the one case of
// an exhausted duration, 0 once the loop may begin, or -1 when a (fake) exit
// ended the job.
int run_startup(STARTUP& s, bool standalone);
