// Every way out of the runtime: kavro_finish, temporary_exit, runtime_exit,
// and the two halves of an exit the timer thread asks for. A unit of its own
// so that the runtime's lower files (control messages, the critical section,
// the timer thread, the fork monitor) depend on it and not on runtime_init.
//
// Threads: the main thread, except runtime_exit_from_signal, which the
// SIGALRM handler calls.
#pragma once

// The lock file that keeps a second instance out of the slot.
extern const char RUNTIME_LOCK_FILE_NAME[];  // "kavro_lockfile"

// The client's request to run the job again after a delay.
extern const char TEMPORARY_EXIT_FILE_NAME[];  // "kavro_temporary_exit"

[[noreturn]] void kavro_finish(int status);
// Writes "kavro_temporary_exit" (delay, then the reason and "notice" when
// given) and exits with 0. Returns only when the request could not be
// written whole: ERR_FOPEN or ERR_WRITE, with a log line saying why and no
// request file left behind. The caller must then not go on as if the job
// were finished.
int temporary_exit(int delay, const char* reason, bool is_notice);
[[noreturn]] void runtime_exit(int status);

// An exit the timer thread asks for is carried out in two halves, so that the
// SIGALRM handler makes only async-signal-safe calls: the timer thread first
// flushes the streams and ends the descendants (multi_process), then the
// handler releases the lock file and ends the process with _exit.
// The status is the one the exit will have, for the verdict line.
void prepare_requested_exit(int status);
[[noreturn]] void runtime_exit_from_signal(int status);
