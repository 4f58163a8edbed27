// wrapper_main: brings the runtime up, runs start-up and hands over to the
// supervision loop. Every end of the job goes through the runtime's
// kavro_finish or temporary_exit, except the one plain return of 197.
#include "api/runtime.h"
#include "api/runtime_status.h"
#include "wrapper/startup.h"
#include "wrapper/supervision_loop.h"

static void start_runtime(STARTUP& s) {
    RUNTIME_OPTIONS options;
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.process_control = 1;
    options.trickle_ups = s.job.trickle_interval > 0 ? 1 : 0;
    // Without a client the runtime runs standalone; start-up goes on either way.
    runtime_init(options);
    get_init_data(s.aid);
}

int wrapper_main(int argc, char** argv) {
    STARTUP s;
    read_command_line(s, argc, argv);
    start_runtime(s);
    bind_runtime_client_link(s.client);
    int rc = run_startup(s, is_standalone());
    if (rc == EXIT_DURATION_EXCEEDED) return rc;
    runtime_status.prefs_changed = 1;
    SUPERVISOR sup{s.vm, s.aid, s.job, s.client};
    supervise(sup);
    return 0;
}
