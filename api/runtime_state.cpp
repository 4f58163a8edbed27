// The runtime's process-wide state.
#include "api/runtime_state.h"

#include <sys/resource.h>

// Defines the single state record and derives CPU times from it. A sample stores user and system
// seconds, process_cpu_time adds them, and job_cpu_time adds what earlier runs used.
RUNTIME_STATE runtime_state;

void reset_runtime_state() {
    RUNTIME_STATE& s = runtime_state;
    s.options = RUNTIME_OPTIONS();
    s.standalone = false;
    s.shmem = nullptr;
    s.client_pid = 0;
    s.client_gone = false;
    s.init_checkpoint_period = 0;
    s.fraction_done_start = 0;
    s.fraction_done_end = 1;
    s.initial_cpu_time = 0;
    s.last_reported_cpu_time = 0;
    s.last_checkpoint_cpu_time = 0;
    s.fraction_done = -1;
    s.min_checkpoint_period = 0;
    s.seconds_until_checkpoint = 0;
    s.checkpoint_due = false;
    s.cpu_user_seconds = 0;
    s.cpu_system_seconds = 0;
    s.cpu_sampled_on_demand = false;
    s.want_network = 0;
    s.have_network = 1;
    s.bytes_sent = 0;
    s.bytes_received = 0;
    s.tick_count = 0;
    s.running_tick_count = 0;
    s.heartbeat_give_up_tick = 0;
    s.finish_flag = false;
    s.timer_idle = false;
    s.timer_callback = nullptr;
    s.exit_status = 0;
    s.exit_requested = false;
    s.critical_section_depth = 0;
    {
        MUTEX_LOCK hold(s.control_mutex);
        s.deferred_suspend = false;
    }
    s.trickle_up_stage = TRICKLE_UP_NONE;
    s.upload_requests_made = 0;
    s.upload_requests_announced = 0;
    s.have_trickle_down = true;
}

void sample_cpu_usage() {
    struct rusage usage;
    // On failure the previous sample stays in place.
    if (getrusage(RUSAGE_SELF, &usage)) return;
    // Microseconds become a fraction: 2 s and 500000 us give 2.5.
    runtime_state.cpu_user_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    runtime_state.cpu_system_seconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double process_cpu_time() {
    // Otherwise the result is only as fresh as the last sample taken elsewhere.
    if (runtime_state.cpu_sampled_on_demand) sample_cpu_usage();
    return runtime_state.cpu_user_seconds + runtime_state.cpu_system_seconds;
}

// With 100 s from earlier runs and 3 s in this process, the result is 103.
double job_cpu_time() {
    return process_cpu_time() + runtime_state.initial_cpu_time;
}
