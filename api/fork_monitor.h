// The parent's side of a fork_worker start-up: runtime_init forks, the child
// does the application's work under an ordinary runtime, and the parent
// stays here, relaying the client's control messages to the child as signals
// and finishing with the child's exit status.
#pragma once

#include <sys/types.h>

// Every 0.1 s: reads the heartbeat and control channels and signals child;
// a quit, an abort or a dead client ends both. Every second: once the child
// has ended, kavro_finish with its status (EXIT_CRASHED for a signal).
[[noreturn]] void monitor_worker(pid_t child);
