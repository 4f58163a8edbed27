// Suspending the job's activities.
#include "api/suspension.h"

#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "lib/clock.h"
#include "lib/process_table.h"

// Stops the descendants before holding the caller. Waiting on the timer thread would block the
// message that resumes the job.
void suspend_activities(bool wait) {
    if (runtime_state.options.multi_process) stop_or_continue_descendants(false);
    while (wait && runtime_status.suspended) sleep_seconds(1);
}
