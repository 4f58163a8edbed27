// The fork_worker parent's monitor loop.
#include "api/fork_monitor.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/control_messages.h"
#include "api/exit_status.h"
#include "api/runtime_exit.h"
#include "api/runtime_state.h"
#include "api/verdict.h"
#include "lib/clock.h"

namespace {

// The monitor ends the job itself, the worker killed before it could say so.
[[noreturn]] void end_worker(pid_t child, END_CAUSE cause, int status) {
    kill(child, SIGKILL);
    set_end_cause(cause);
    write_verdict_line(EXIT_PATH_PLAIN, status);
    exit(status);
}

void relay_control(pid_t child) {
    SHMEM_BLOCK* block = attached_block();
    if (!block) return;
    handle_heartbeat_msg();
    char text[MSG_TEXT_SIZE];
    if (take_msg(block->control_request, text)) {
        if (strstr(text, "<suspend/>")) kill(child, SIGSTOP);
        if (strstr(text, "<resume/>")) kill(child, SIGCONT);
        if (strstr(text, "<quit/>")) end_worker(child, CAUSE_CLIENT_QUIT, EXIT_OK);
        if (strstr(text, "<abort/>")) end_worker(child, CAUSE_CLIENT_ABORT, EXIT_ABORTED);
    }
    if (client_is_dead()) {
        end_worker(child, runtime_state.client_gone ? CAUSE_CLIENT_GONE : CAUSE_HEARTBEAT_LOST,
                   EXIT_OK);
    }
}

}  // namespace

void monitor_worker(pid_t child) {
    for (;;) {
        sleep_seconds(0.1);
        runtime_state.tick_count.add(1);
        relay_control(child);
        if (runtime_state.tick_count % 10) continue;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) continue;
        // The worker's own exit wrote the job's verdict, unless a signal
        // killed it, which counts as a crash.
        if (WIFEXITED(status)) set_verdict_written_elsewhere();
        set_end_cause(CAUSE_KELDRUN_CRASHED);
        kavro_finish(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_CRASHED);
    }
}
