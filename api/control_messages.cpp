// Heartbeat and control messages, and the client liveness test.
#include "api/control_messages.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/diagnostics.h"
#include "api/message_prefix.h"
#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/suspension.h"
#include "lib/clock.h"
#include "lib/process_helpers.h"
#include "lib/process_table.h"
#include "lib/xml_lines.h"

namespace {

// Turns the client's message texts into shared runtime state. A heartbeat moves the give-up tick
// forward and refreshes the working set sizes and the network flag; a control message sets the
// suspend, quit and abort flags, and under direct_control also stops or continues the job or hands
// an exit back to the caller. The liveness test relies on the client's pid when there is one, and
// otherwise on that give-up tick. A number that is absent, out of range or not finite leaves the
// stored value as it was.
void read_number_after(const char* text, const char* tag, RELAXED<double>& out) {
    const char* at = strstr(text, tag);
    if (!at) return;
    errno = 0;
    double value = strtod(at + strlen(tag), nullptr);
    if (errno == 0 && std::isfinite(value)) out = value;
}

void handle_suspend() REQUIRES(runtime_state.control_mutex) {
    runtime_debug_note("Received suspend message");
    if (!runtime_state.options.direct_control) {
        runtime_status.suspended = 1;
    } else if (runtime_state.critical_section_depth > 0) {
        // The stop waits for end_critical_section(), which finds this mark and sets suspended
        // itself.
        runtime_state.deferred_suspend = true;
    } else {
        runtime_status.suspended = 1;
        runtime_state.deferred_suspend = false;
        suspend_activities(false);
    }
}

void handle_resume() REQUIRES(runtime_state.control_mutex) {
    runtime_debug_note("Received resume message");
    if (runtime_state.options.direct_control) {
        if (runtime_status.suspended && runtime_state.options.multi_process) {
            stop_or_continue_descendants(true);
        }
        // Cancels a suspend still waiting for a critical section to end: after suspend and resume
        // inside one section, end_critical_section() finds no mark and does not stop.
        if (!runtime_status.suspended) runtime_state.deferred_suspend = false;
    }
    runtime_status.suspended = 0;
}

bool acts_now() {
    return runtime_state.options.direct_control && runtime_state.critical_section_depth == 0;
}

}  // namespace

void apply_heartbeat_msg(const char* text) {
    // Cleared first, so a heartbeat without suspend_network lifts an earlier network suspension.
    runtime_status.network_suspended = 0;
    if (strstr(text, "<heartbeat/>")) {
        runtime_state.heartbeat_give_up_tick = runtime_state.tick_count + HEARTBEAT_GIVE_UP_TICKS;
    }
    // The opening bracket is part of the search text, so this cannot match inside "<max_wss>".
    read_number_after(text, "<wss>", runtime_status.wss);
    read_number_after(text, "<max_wss>", runtime_status.max_wss);
    bool network_suspended = false;
    if (find_bool(text, "suspend_network", network_suspended)) {
        runtime_status.network_suspended = network_suspended ? 1 : 0;
    }
}

void handle_heartbeat_msg() {
    SHMEM_BLOCK* block = attached_block();
    char text[MSG_TEXT_SIZE];
    if (block && take_msg(block->heartbeat, text)) apply_heartbeat_msg(text);
}

CONTROL_ACTION apply_control_msg(const char* text) {
    MUTEX_LOCK hold(runtime_state.control_mutex);
    CONTROL_ACTION action;
    if (strstr(text, "<suspend/>")) handle_suspend();
    if (strstr(text, "<resume/>")) handle_resume();
    // Testing the flag as well as the text lets a quit received inside a critical section take
    // effect with a later message applied outside it.
    if (runtime_status.quit_requested || strstr(text, "<quit/>")) {
        runtime_debug_note("Received quit message");
        runtime_status.quit_requested = 1;
        if (acts_now()) action = {true, EXIT_OK, CAUSE_CLIENT_QUIT};
    }
    if (runtime_status.abort_requested || strstr(text, "<abort/>")) {
        runtime_debug_note("Received abort message");
        runtime_status.abort_requested = 1;
        if (acts_now()) {
            set_aborted_via_client();
            // Overwrites a quit's action when both are pending, so the abort status wins.
            action = {true, EXIT_ABORTED, CAUSE_CLIENT_ABORT};
        }
    }
    if (strstr(text, "<reread_app_info/>")) runtime_status.prefs_changed = 1;
    if (strstr(text, "<network_available/>")) runtime_state.have_network = 1;
    return action;
}

bool client_is_dead() {
    char prefix[256];
    int pid = runtime_state.client_pid;
    if (pid) {
        // Between the checked ticks the client counts as alive, and with a pid the heartbeat is
        // not consulted.
        if (runtime_state.tick_count % CLIENT_PID_CHECK_TICKS) return false;
        if (process_exists(pid)) return false;
        runtime_state.client_gone = true;
        fprintf(stderr, "%s KAVRO client no longer exists - exiting\n",
                message_prefix(prefix, sizeof prefix));
        return true;
    }
    // The give-up tick itself still counts as alive: with 400 stored, tick 400 returns false and
    // tick 401 returns true.
    if (runtime_state.tick_count <= runtime_state.heartbeat_give_up_tick) return false;
    fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
            message_prefix(prefix, sizeof prefix));
    return true;
}
