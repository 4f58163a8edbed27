// The runtime's process-wide state, in one place: who writes each item is
// noted beside it. The threads are the main thread (the application, the
// SIGALRM handler, critical sections) and the timer thread.
//
// Items set up by runtime_init before the timer thread starts and constant
// afterwards are plain; everything written once the timer thread runs is a
// RELAXED value (or has its own lock), so there are no data races.
#pragma once

#include <atomic>

#include "api/relaxed.h"
#include "api/runtime_options.h"
#include "api/shmem.h"
#include "lib/lock_file.h"
#include "lib/mutex.h"

constexpr int HEARTBEAT_GIVE_UP_TICKS = 300;
constexpr int CLIENT_PID_CHECK_TICKS = 100;

// The trickle-up file's way to the client. Only one file exists, so a new
// message may be written only once the client has taken the last one: its
// notice was emptied from trickle_up, and a second has passed for the client
// to read the file it announced.
enum TRICKLE_UP_STAGE {
    TRICKLE_UP_NONE,       // nothing waiting: a new trickle-up may be written
    TRICKLE_UP_WRITTEN,    // written, its notice not yet accepted
    TRICKLE_UP_ANNOUNCED,  // the notice waits in trickle_up
    TRICKLE_UP_READING,    // the client took the notice and is reading the file
};

class RUNTIME_STATE {
  public:
    // Set up by runtime_init.
    RUNTIME_OPTIONS options;
    bool standalone = false;
    SHMEM_HANDLE* shmem = nullptr;  // null in standalone mode
    LOCK_FILE lock_file;

    // Copies of init data fields the timer thread needs; the record itself
    // belongs to the main thread, which may re-read it at any time.
    RELAXED<int> client_pid;
    // The client's process was found gone (not only silent); timer thread.
    RELAXED<bool> client_gone;
    RELAXED<double> init_checkpoint_period;
    RELAXED<double> fraction_done_start;
    RELAXED<double> fraction_done_end{1};

    // CPU time and checkpoints (seconds). Main thread unless noted.
    RELAXED<double> initial_cpu_time;
    RELAXED<double> last_reported_cpu_time;  // also the timer thread's status message
    RELAXED<double> last_checkpoint_cpu_time;
    RELAXED<double> fraction_done{-1};
    RELAXED<int> min_checkpoint_period;
    RELAXED<int> seconds_until_checkpoint;  // timer counts down, main resets
    RELAXED<bool> checkpoint_due;           // timer sets, main clears
    RELAXED<double> cpu_user_seconds;       // SIGALRM handler, or the reader
    RELAXED<double> cpu_system_seconds;     // SIGALRM handler, or the reader
    RELAXED<bool> cpu_sampled_on_demand;    // no interval timer refreshes them

    // Network use, as the status reports give it.
    RELAXED<int> want_network;
    RELAXED<int> have_network{1};  // timer sets on "<network_available/>"
    RELAXED<double> bytes_sent;
    RELAXED<double> bytes_received;

    // Timer thread.
    RELAXED<int> tick_count;
    RELAXED<int> running_tick_count;
    RELAXED<int> heartbeat_give_up_tick;
    RELAXED<bool> finish_flag;  // main
    RELAXED<bool> timer_idle;   // main or timer
    std::atomic<void (*)()> timer_callback{nullptr};

    // Exits the timer thread asks the main thread to carry out.
    RELAXED<int> exit_status;
    std::atomic<bool> exit_requested{false};  // set after exit_status (release)

    // Critical sections and control messages.
    RELAXED<int> critical_section_depth;  // main
    MUTEX control_mutex;
    RELAXED<bool> deferred_suspend GUARDED_BY(control_mutex);

    // Trickles and uploads. trickle_up_stage is where the one trickle-up file
    // stands (TRICKLE_UP_STAGE): the main thread moves it out of
    // TRICKLE_UP_NONE once the file is complete, the timer thread moves it on
    // from there, so each step has one writer.
    std::atomic<int> trickle_up_stage{0};
    // Upload requests written (main), and how many of them the last accepted
    // notice covered (timer): a request made while a notice is being posted
    // is announced by the next one.
    std::atomic<unsigned> upload_requests_made{0};
    RELAXED<unsigned> upload_requests_announced;
    RELAXED<bool> have_trickle_down{true};  // timer sets, main clears
};

extern RUNTIME_STATE runtime_state;

// Puts every item back to its starting value (tests; no thread may be
// running on the state). The lock file and the handle are left alone.
void reset_runtime_state();

// True when the block is attached; every channel access tests it first.
inline SHMEM_BLOCK* attached_block() {
    return runtime_state.shmem ? runtime_state.shmem->block : nullptr;
}

// Refreshes the CPU usage sample (the SIGALRM handler does so first).
void sample_cpu_usage();
// User plus system seconds of the latest CPU usage sample, taken now when no
// interval timer takes it.
double process_cpu_time();
// Process CPU time plus the CPU time of earlier runs of the job.
double job_cpu_time();
