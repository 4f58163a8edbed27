// The once-a-second supervision of the running VM. It owns the main thread
// from the moment the VM is online until the job ends through the client
// link's exit. Each step of an iteration is its own function so that tests
// can drive them one by one with a fake VBoxManage, a fake client link and
// the test clock. Main thread only.
#pragma once

#include "wrapper/client_link.h"
#include "wrapper/job_state.h"

class VIRTUAL_MACHINE;
struct JOB_DESCRIPTION;
class APP_INIT_DATA;

struct SUPERVISOR {
    VIRTUAL_MACHINE& vm;
    const JOB_DESCRIPTION& description;
    APP_INIT_DATA& init_data;
    JOB_STATE& job;
    CLIENT_LINK& client;
};

// Longest iteration counted as elapsed time; anything beyond (a suspended
// laptop, a clock step) counts as nothing.
constexpr double MAX_COUNTED_STEP = 60;

// Iterations between two reads of the network counters.
constexpr double NET_POLL_ITERATIONS = 600;

// Elapsed seconds between two status-report blocks in the log.
constexpr double STATUS_REPORT_INTERVAL = 6000;

// The steps of one iteration, in order. Each returns the exit it decides on,
// or a JOB_EXIT that does not end the job.
double begin_iteration(SUPERVISOR& s);  // returns the iteration's start time
JOB_EXIT check_quit_or_lost_client(SUPERVISOR& s);
JOB_EXIT check_abort(SUPERVISOR& s);
JOB_EXIT check_vm_stopped(SUPERVISOR& s);
JOB_EXIT check_guest_out_of_memory(SUPERVISOR& s);
JOB_EXIT keep_paused(SUPERVISOR& s);
JOB_EXIT resume_if_paused(SUPERVISOR& s);
JOB_EXIT every_tenth_iteration(SUPERVISOR& s);
// Ends the job a minute after the guest's completion trigger first appeared.
JOB_EXIT scan_completion_trigger(SUPERVISOR& s);
void update_fraction_done(SUPERVISOR& s);
void write_status_report_block(SUPERVISOR& s);
JOB_EXIT checkpoint_if_due(SUPERVISOR& s);
// Queues the periodic trickle-up when it is due, then sends what waits.
void trickle_up_if_due(SUPERVISOR& s);
void apply_changed_preferences(SUPERVISOR& s);
JOB_EXIT check_job_duration(SUPERVISOR& s);
void follow_network_suspension(SUPERVISOR& s);
void poll_network_counters(SUPERVISOR& s);
void report_network_counters(SUPERVISOR& s);
// Sleeps out the rest of the second and adds the elapsed time.
void pace_and_account(SUPERVISOR& s, double start);

// One whole iteration. Returns true when a (fake) exit ended the job.
bool run_iteration(SUPERVISOR& s);

// Iterates until the job ends; with the real runtime it never returns.
void supervise(SUPERVISOR& s);
