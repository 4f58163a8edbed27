// The verdict line: the one statement, at the end of every run in a slot, of
// how the run ended. A slot's stderr.txt holds the runs of a job one after
// another, so the last verdict line in it is the job's. The runtime writes
// the line as the process leaves (runtime_exit, the exit the timer thread
// asks for, the fatal-signal handler); only its own closing lines may follow.
//
// The line, exactly (one line, no log prefix, fields in this order):
//
//   keldrun verdict: outcome=<success|failure|aborted|rescheduled|quit>
//   cause=<cause> status=<0..255> code=<int> vm=<state|none>
//   virtualbox=<version|none> elapsed=<s> cpu=<s> checkpoints=<n>[ step="<name>"]
//
// (shown folded: it is one line, the fields separated by one blank.)
// - cause: a name of api/end_cause.h;
// - status: the 8-bit exit status the client sees; code: the status keldrun
//   asked for before the cut to 8 bits, or the result code that decided a
//   retry (0 when none did);
// - vm: the VM state as VBoxManage names it, the last one known before
//   keldrun's own power-off; virtualbox: the version as "VBoxManage --version"
//   prints it;
// - elapsed, cpu: the job's seconds over all its runs, as reported to the
//   client, in whole seconds; checkpoints: snapshots taken in this run;
// - step: only when a VBoxManage step decided the end, that step's name.
// A value holding a blank, '"' or '\', or an empty one, is written between
// double quotes with '"' and '\' escaped by a backslash; step is always
// quoted. Control characters in a value are written as blanks.
#pragma once

#include <string>

#include "api/end_cause.h"

enum VERDICT_OUTCOME {
    OUTCOME_SUCCESS,
    OUTCOME_FAILURE,
    OUTCOME_ABORTED,
    OUTCOME_RESCHEDULED,
    OUTCOME_QUIT,
};
const char* verdict_outcome_name(VERDICT_OUTCOME outcome);

// How the process leaves: kavro_finish, temporary_exit, or a plain exit
// (runtime_exit alone, which the client reads as a quit when the status is 0).
enum EXIT_PATH { EXIT_PATH_FINISH, EXIT_PATH_TEMPORARY, EXIT_PATH_PLAIN };

VERDICT_OUTCOME verdict_outcome(EXIT_PATH path, int status, END_CAUSE cause);

struct VERDICT {
    VERDICT_OUTCOME outcome = OUTCOME_FAILURE;
    END_CAUSE cause = CAUSE_UNKNOWN;
    int status = 0;
    long long code = 0;
    std::string vm;          // empty: none
    std::string virtualbox;  // empty: none
    double elapsed = 0;
    double cpu = 0;
    int checkpoints = 0;
    std::string step;  // empty: no step decided the end
};

// The whole line, with its newline.
std::string format_verdict_line(const VERDICT& v);
// One value as the line writes it (quoted and escaped where needed).
std::string verdict_value(const std::string& value);

// What the application knows of the job. Set by the main thread whenever it
// changes (once a second at most); read when the process leaves.
struct VERDICT_FACTS {
    std::string vm_state;
    std::string virtualbox;
    double elapsed = 0;
    double cpu = 0;
    int checkpoints = 0;
};
void set_verdict_facts(const VERDICT_FACTS& facts);

// The cause of the end now under way. step: the VBoxManage step that decided
// it, or null. has_code/code: keldrun's own result code when it differs from
// the exit status (a retry's deciding code, a finish code beyond 8 bits).
void set_end_cause(END_CAUSE cause, const char* step = nullptr);
void set_end_code(long long code);
END_CAUSE pending_end_cause();

// Writes the line for an exit with status along path to standard error as
// one write: the slot's stderr.txt once diagnostics redirected it, otherwise
// keldrun's own standard error. Not for signal handlers.
void write_verdict_line(EXIT_PATH path, int status);

// An exit the timer thread asks for ends in the SIGALRM handler: the line is
// made beforehand, and the handler only writes it.
void prepare_verdict_line(EXIT_PATH path, int status);
void write_prepared_verdict_line();  // async-signal-safe

// The fatal-signal handler's line, cause keldrun-crashed, with the facts last
// set; async-signal-safe.
void write_crash_verdict_line(int status);
// The line of a process that a second stop signal ends by that signal: a
// quit, cause signal, status 128 + sig as a shell shows it; async-signal-safe.
void write_stop_signal_verdict_line(int sig);

// Another process of the job (the fork_worker's worker) has written the
// verdict: this one's exit writes none.
void set_verdict_written_elsewhere();

// Forgets cause, code, facts and any prepared line (tests).
void reset_verdict_state();
