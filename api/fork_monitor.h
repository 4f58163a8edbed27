// The fork_worker start-up: the child does the application's work under an
// ordinary runtime, while the parent only relays the client's control
// messages to it as signals and finishes with the child's exit status.
#pragma once

// The runtime set-up steps before the timer thread (diagnostics, lock file,
// init data, shared block, bookkeeping). 0 or the diagnostics error.
int runtime_setup();

// In the child: runtime_init's result with the monitoring options cleared.
// In the parent: never returns unless set-up fails (its error); ERR_FORK
// when no child could be made.
int fork_worker_and_monitor();
