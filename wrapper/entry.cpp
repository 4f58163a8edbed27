// wrapper_main: brings the runtime up, runs start-up and hands over to the
// supervision loop. Every end of the job goes through the runtime's
// kavro_finish or temporary_exit, except the one exit with 197 when the
// job's duration was used up before it started.
#include "wrapper/entry.h"

#include <stdlib.h>

#include "api/runtime.h"
#include "api/runtime_exit.h"
#include "api/runtime_status.h"
#include "api/termination_signals.h"
#include "api/verdict.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "wrapper/check_commands.h"
#include "wrapper/startup.h"
#include "wrapper/supervision_loop.h"
#include "wrapper/watchdog.h"

static void start_runtime(STARTUP& s) {
    RUNTIME_OPTIONS options;
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.process_control = 1;
    options.trickle_ups = s.job.trickle_interval > 0 ? 1 : 0;
    // Without a client the runtime runs standalone; start-up goes on either way.
    runtime_init(options);
    // From here on a stop request is obeyed in order; before, a signal ends
    // keldrun while no VM is running.
    catch_termination_signals();
    get_init_data(s.aid);
}

// Tests cannot wait out the 30-minute bound on a hung VBoxManage call; they
// set a shorter one. Read once, before the first call.
static void apply_test_vbm_timeout() {
    double seconds = vbm_timeout_for_tests();
    if (seconds > 0) set_vbm_timeout(seconds);
}

// Nor the 46 s a VM has to name its process.
static void apply_test_pid_wait() {
    if (const char* text = getenv("KELDRUN_TEST_PID_WAIT")) set_vm_pid_wait(atoi(text));
}

// What the verdict line reports of this job.
static void publish_verdict_facts(const STARTUP& s) {
    VERDICT_FACTS f;
    f.vm_state = s.vm.state_for_verdict();
    f.virtualbox = s.vm.virtualbox_version;
    f.elapsed = s.job.elapsed_time;
    f.cpu = s.job.job_cpu_time;
    f.checkpoints = s.job.checkpoints_taken;
    set_verdict_facts(f);
}

int wrapper_main(const WRAPPER_OPTIONS& opts) {
    apply_test_vbm_timeout();
    apply_test_pid_wait();
    STARTUP s;
    apply_options(s, opts);
    start_runtime(s);
    bind_runtime_client_link(s.client);
    s.watchdog = start_watchdog;
    s.client.publish_verdict_facts = [&s] { publish_verdict_facts(s); };
    int rc = run_startup(s, is_standalone());
    if (rc == EXIT_DURATION_EXCEEDED) {
        // Nothing is reported to the client, but the log says why, and the
        // runtime's exit lets go of the slot's lock file.
        log_msg(
            "The job's elapsed time (%f seconds) already exceeds its duration (%f seconds): "
            "nothing is left to run; exiting with %d.\n",
            s.job.elapsed_time, s.description.job_duration, rc);
        publish_verdict_facts(s);
        set_end_cause(CAUSE_DURATION_USED_UP);
        runtime_exit(rc);
    }
    runtime_status.prefs_changed = 1;
    SUPERVISOR sup{s.vm, s.description, s.aid, s.job, s.client};
    supervise(sup);
    return 0;
}
