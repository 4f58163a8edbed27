// runtime_init, the init data and the standalone test; the exits are in
// api/runtime_exit.cpp.
#include "api/runtime.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/diagnostics.h"
#include "api/fork_monitor.h"
#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/shmem.h"
#include "api/status_reports.h"
#include "api/timer_thread.h"
#include "api/verdict.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/process_table.h"

const char* kavro_api_version = "API_VERSION_7.5.0";

namespace {

const int LOCK_RETRY_SECONDS = 35;

APP_INIT_DATA init_data;  // main thread only

char* prefix() {
    static thread_local char buf[256];
    return message_prefix(buf, sizeof buf);
}

void take_lock_or_exit() {
    int rc = runtime_state.lock_file.lock(RUNTIME_LOCK_FILE_NAME);
    if (!rc) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", prefix(), rc,
            LOCK_RETRY_SECONDS);
    sleep_seconds(LOCK_RETRY_SECONDS);
    rc = runtime_state.lock_file.lock(RUNTIME_LOCK_FILE_NAME);
    if (!rc) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", prefix(), rc);
    set_end_cause(CAUSE_LOCK_HELD);
    temporary_exit(600, "Waiting to acquire lock", false);
    // Going on without the lock would put two instances in one slot; an exit
    // with 0 and no finish marker still has the client start the job again.
    runtime_exit(0);
}

// The init data fields the timer thread reads, copied so that a re-read on
// the main thread never races with it.
void publish_init_data() {
    runtime_state.client_pid = init_data.client_pid;
    runtime_state.init_checkpoint_period = init_data.checkpoint_period;
    runtime_state.fraction_done_start = init_data.fraction_done_start;
    runtime_state.fraction_done_end = init_data.fraction_done_end;
}

void attach_block() {
    if (runtime_state.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", prefix());
        return;
    }
    SHMEM_HANDLE* handle = new SHMEM_HANDLE;
    void* block = nullptr;
    int rc = init_data.shm_key != -1 ? attach_shmem(init_data.shm_key, block)
                                     : attach_mmap_file("kavro_mmap_file", block);
    if (rc) {
        delete handle;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n", prefix(),
                -1);
        runtime_state.standalone = true;
        return;
    }
    handle->block = static_cast<SHMEM_BLOCK*>(block);
    runtime_state.shmem = handle;
}

void set_up_bookkeeping() {
    RUNTIME_STATE& s = runtime_state;
    s.initial_cpu_time = init_data.wu_cpu_time;
    s.fraction_done = -1;
    s.seconds_until_checkpoint = checkpoint_period();
    s.last_reported_cpu_time = init_data.wu_cpu_time;
    s.last_checkpoint_cpu_time = init_data.wu_cpu_time;
    if (s.standalone) s.options.watch_heartbeat = 0;
    s.heartbeat_give_up_tick = s.tick_count + HEARTBEAT_GIVE_UP_TICKS;
}

// Steps shared by an ordinary start-up and the fork_worker parent: everything
// up to the timer thread.
int set_up_runtime() {
    if (!diagnostics_initialised()) {
        int rc = init_diagnostics(DIAG_RUNTIME_DEFAULT);
        if (rc) return rc;
    }
    runtime_status.heartbeat_lost = 0;
    runtime_status.suspended = 0;
    runtime_status.quit_requested = 0;
    runtime_status.abort_requested = 0;
    if (runtime_state.options.is_main_program) take_lock_or_exit();
    if (reload_init_data()) {
        runtime_state.standalone = true;
    } else {
        attach_block();
    }
    set_up_bookkeeping();
    return 0;
}

int start_runtime() {
    int rc = set_up_runtime();
    return rc ? rc : start_timer_thread();
}

// The child does the work under an ordinary runtime without the monitoring
// options; the parent sets up all but the timer and stays in the monitor.
int fork_worker() {
    RUNTIME_OPTIONS& o = runtime_state.options;
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        o.is_main_program = o.watch_heartbeat = o.process_control = 0;
        o.fork_worker = o.multi_process = 0;
        return start_runtime();
    }
    o.status_messages = 0;
    int rc = set_up_runtime();
    if (rc) {
        kill(child, SIGKILL);
        return rc;
    }
    monitor_worker(child);
}

}  // namespace

int runtime_init(const RUNTIME_OPTIONS& options) {
    runtime_state.options = options;
    return options.fork_worker ? fork_worker() : start_runtime();
}

int runtime_init_default() {
    RUNTIME_OPTIONS o;
    o.is_main_program = o.watch_heartbeat = o.trickle_ups = o.trickle_downs = 1;
    o.process_control = o.status_messages = o.direct_control = 1;
    if (!diagnostics_initialised()) {
        int rc = init_diagnostics(DIAG_RUNTIME_DEFAULT);
        if (rc) return rc;
    }
    return runtime_init(o);
}

int runtime_init_default_forked() {
    RUNTIME_OPTIONS o;
    o.is_main_program = o.watch_heartbeat = o.trickle_ups = o.trickle_downs = 1;
    o.process_control = o.status_messages = o.direct_control = o.fork_worker = 1;
    if (!diagnostics_initialised()) {
        int rc = init_diagnostics(DIAG_RUNTIME_DEFAULT);
        if (rc) return rc;
    }
    return runtime_init(o);
}

int reload_init_data() {
    free(init_data.project_preferences);
    init_data.project_preferences = nullptr;
    init_data.clear();
    init_data.checkpoint_period = 300;
    FILE* f = path_exists("init_data.xml") ? open_file("init_data.xml", "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n", prefix());
        publish_init_data();
        return ERR_FOPEN;
    }
    int rc = parse_init_data_file(f, init_data);
    fclose(f);
    publish_init_data();
    if (rc) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n", prefix());
    }
    return rc;
}

int get_init_data(APP_INIT_DATA& out) {
    out = init_data;
    return 0;
}

bool is_standalone() {
    return runtime_state.standalone;
}

bool client_found_gone() {
    return runtime_state.client_gone;
}
