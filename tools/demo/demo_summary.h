// The demo's closing summary: how keldrun ended (from the stand-in client's
// summary file and the slot's marker files), the files left in the slot and
// where the log is.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class RUN_OUTCOME {
  public:
    bool known = false;  // the client wrote a summary
    bool ran = false;    // keldrun was started
    int exit_status = -1;
    int signal = 0;
    bool timed_out = false;
    bool interrupted = false;
    bool finish_called = false;
    std::vector<std::string> temporary_exit;  // the request file's lines, if any
    bool finish_seen = false;                 // the log names the status keldrun finished with
    int finish_status = 0;                    // that status, before it became the exit status
};

// Reads the client's summary JSON; known stays false when it is missing.
RUN_OUTCOME read_outcome(const std::string& summary_path);

// Why the job ended as it did, as far as this run's log and the client's
// transcript tell: the client's abort, a premature shutdown, the failure
// that ended it, or how a job finished. "" when they tell nothing more.
std::string outcome_reason(const RUN_OUTCOME& o, const std::string& log,
                           const std::string& transcript);

// One line saying what the outcome means for the job; reason, when not
// empty, replaces the general meaning of the status.
std::string outcome_text(const RUN_OUTCOME& o, const std::string& reason = "");

// The status the demo itself ends with: keldrun's exit status, 128 + the
// signal that killed it, or 1 when it did not run to an end.
int demo_exit_status(const RUN_OUTCOME& o, int client_status);

// Names and sizes of the slot's files, sorted by name, in columns as wide
// as the longest name needs.
std::vector<std::string> slot_listing(const std::string& slot);

// log: this run's part of the slot's log; timeline: the picture's path, or
// "" when none was written; removing: the slot is about to be deleted, so
// neither its files nor their paths are shown.
void print_summary(FILE* out, RUN_OUTCOME o, const std::string& slot, const std::string& log,
                   const std::string& timeline, bool removing = false);
