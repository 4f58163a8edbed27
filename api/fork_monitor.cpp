// The fork_worker monitor loop.
#include "api/fork_monitor.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/control_messages.h"
#include "api/diagnostics.h"
#include "api/runtime.h"
#include "api/runtime_state.h"
#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

void relay_control(pid_t child) {
    SHMEM_BLOCK* block = attached_block();
    if (!block) return;
    handle_heartbeat_msg();
    char text[MSG_TEXT_SIZE];
    if (take_msg(block->control_request, text)) {
        if (strstr(text, "<suspend/>")) kill(child, SIGSTOP);
        if (strstr(text, "<resume/>")) kill(child, SIGCONT);
        if (strstr(text, "<quit/>")) {
            kill(child, SIGKILL);
            exit(0);
        }
        if (strstr(text, "<abort/>")) {
            kill(child, SIGKILL);
            exit(194);
        }
    }
    if (client_is_dead()) {
        kill(child, SIGKILL);
        exit(0);
    }
}

[[noreturn]] void monitor(pid_t child) {
    for (;;) {
        sleep_seconds(0.1);
        runtime_state.tick_count.add(1);
        relay_control(child);
        if (runtime_state.tick_count % 10) continue;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) continue;
        // A child killed by a signal counts as a crash.
        kavro_finish(WIFEXITED(status) ? WEXITSTATUS(status) : FATAL_SIGNAL_EXIT_STATUS);
    }
}

}  // namespace

int fork_worker_and_monitor() {
    RUNTIME_OPTIONS& o = runtime_state.options;
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        o.is_main_program = o.watch_heartbeat = o.process_control = 0;
        o.fork_worker = o.multi_process = 0;
        return runtime_init(o);
    }
    o.status_messages = 0;
    int rc = runtime_setup();
    if (rc) {
        kill(child, SIGKILL);
        return rc;
    }
    monitor(child);
}
