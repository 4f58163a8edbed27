// Critical sections and what waited for their end.
#include "api/critical_section.h"

#include "api/exit_status.h"
#include "api/runtime_exit.h"
#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/suspension.h"
#include "api/verdict.h"

// Counts nested sections and, when the outermost one closes, carries out what arrived meanwhile:
// quit first, then abort, then a deferred suspend.
void begin_critical_section() {
    runtime_state.critical_section_depth.add(1);
}

void end_critical_section() {
    int depth = runtime_state.critical_section_depth - 1;
    // An unmatched end gives -1 and is stored as 0, so the next begin still opens level 1.
    runtime_state.critical_section_depth = depth < 0 ? 0 : depth;
    if (depth > 0) return;
    if (runtime_status.quit_requested) {
        set_end_cause(CAUSE_CLIENT_QUIT);
        runtime_exit(EXIT_OK);
    }
    if (runtime_status.abort_requested) {
        set_end_cause(CAUSE_CLIENT_ABORT);
        runtime_exit(EXIT_ABORTED);
    }
    if (!runtime_state.options.direct_control) return;
    MUTEX_LOCK hold(runtime_state.control_mutex);
    if (!runtime_state.deferred_suspend) return;
    runtime_state.deferred_suspend = false;
    runtime_status.suspended = 1;
    // The resume is applied under this mutex, so waiting with it held would block forever.
    hold.unlock();
    suspend_activities(true);
}
