// SIGTERM, SIGINT and SIGHUP as requests to stop in order: a shutdown, a
// person's Ctrl-C, a closed terminal. The handler only notes the first such
// signal in a lock-free word; the application reads it and stops as on the
// client's quit. A second one while it stops ends the process at once, by
// that signal's default action, so that a person is never stuck with a
// process that ignores them.
//
// Threads: any thread may take the signal; termination_signal() may be read
// from any thread.
#pragma once

// Installs the handler for the three signals. Signals already set to be
// ignored stay ignored.
void catch_termination_signals();

// The first of the three signals caught, 0 while none was.
int termination_signal();

// "SIGTERM", "SIGINT", "SIGHUP", or "signal" for any other.
const char* termination_signal_name(int sig);
