// Diagnostics: where standard error and standard output go, the previous
// run's ".old" copies, a time-stamped trace, log cycling, and the handler that
// turns a fatal signal into a report with a stack trace and EXIT_CRASHED.
//
// Threads: setup_diagnostics runs before the timer thread exists; the
// accessors and trace may be called from any thread afterwards.
// kavro_catch_signal may run on any thread and uses only async-signal-safe
// calls once its text is written.
#pragma once

constexpr int DIAG_KEEP_OLD_STDERR = 0x8;
constexpr int DIAG_KEEP_OLD_STDOUT = 0x10;
constexpr int DIAG_STDERR_TO_FILE = 0x20;
constexpr int DIAG_STDOUT_TO_FILE = 0x40;
constexpr int DIAG_STDERR_TO_NEW_FILE = 0x80;
constexpr int DIAG_STDOUT_TO_NEW_FILE = 0x100;
constexpr int DIAG_TRACE_STDERR = 0x200;
constexpr int DIAG_TRACE_STDOUT = 0x400;
constexpr int DIAG_READ_INIT_DATA = 0x1000;
constexpr int DIAG_HOME_DIR = 0x2000;

// What runtime_init asks for: trace and standard error appended to
// "stderr.txt", unbuffered.
constexpr int DIAG_RUNTIME_DEFAULT = DIAG_TRACE_STDERR | DIAG_STDERR_TO_FILE;

// 0; ERR_INVALID_PARAM when already initialised (the mark stays set) or for
// conflicting flags; ERR_FOPEN when a stream cannot be reopened.
int setup_diagnostics(int flags, const char* stdout_name, const char* stderr_name);
int init_diagnostics(int flags);           // "stdout"/"stderr", plus DIAG_READ_INIT_DATA
int init_graphics_diagnostics(int flags);  // "stdoutgfx"/"stderrgfx"
int finish_diagnostics();
int diagnostics_initialised();

// Prints "[time] TRACE: message" where the flags ask for it; returns the
// bytes printed last, 0 when tracing is off.
int trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Starts a log over (keeping a ".old" copy) once it has grown past its limit.
int rotate_logs();
void set_max_log_sizes(double stdout_limit, double stderr_limit);
int set_symstore(const char* location);

void kavro_catch_signal(int sig);
// The status a fatal signal ends the process with; runtime_exit stores its
// own just before exiting.
void set_fatal_signal_exit_status(int status);
// Marks that the runtime acted on an abort.
void set_aborted_via_client();

const char* diagnostics_client_dir();
const char* diagnostics_symstore();
int diagnostics_proxy_in_use();
const char* diagnostics_proxy_address();
double diagnostics_stderr_bytes();
