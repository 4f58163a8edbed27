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
#include "lib/clock.h"

namespace {

// Runs the parent's loop: every 0.1 s tick passes control requests to the child as signals, and
// every tenth tick polls whether it has ended. Quit, abort and a dead client kill the child, then
// leave through plain exit, bypassing kavro_finish and its marker. Without an attached block
// nothing is relayed and the client check is skipped too.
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
            exit(EXIT_OK);
        }
        if (strstr(text, "<abort/>")) {
            kill(child, SIGKILL);
            exit(EXIT_ABORTED);
        }
    }
    if (client_is_dead()) {
        kill(child, SIGKILL);
        exit(EXIT_OK);
    }
}

}  // namespace

void monitor_worker(pid_t child) {
    for (;;) {
        sleep_seconds(0.1);
        runtime_state.tick_count.add(1);
        relay_control(child);
        // Ticks 10, 20, 30 reach waitpid; the others only relay.
        if (runtime_state.tick_count % 10) continue;
        int status = 0;
        // WNOHANG returns 0 while the child runs or is merely stopped, so a suspended child keeps
        // the loop going.
        if (waitpid(child, &status, WNOHANG) != child) continue;
        // A child killed by a signal counts as a crash.
        kavro_finish(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_CRASHED);
    }
}
