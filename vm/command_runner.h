// The one runner every VBoxManage command goes through.
//
// A command is built as VBM_COMMAND from literal pieces and field values and
// kept as its argument vector, which is what runs. The program is started
// directly, never through a shell, so no value (VM name, path, description,
// job setting) can change what runs: each value always stays inside one
// argument word. The command line the trace and replay files, the error log
// lines and callers' messages show is rendered from the words by text().
//
// Result codes and what they mean live in vm/vbm_result.h.
//
// Seam: set_vbm_executor replaces the process start with a test fake that
// answers recorded outputs. The program path and the timeout bound are
// settable too. Threads: main thread only (the settings are plain globals).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vm/vbm_result.h"

// One VBoxManage command line. lit() takes literal text: blanks outside
// double quotes separate argument words and the double quotes only mark word
// boundaries ("" is an empty word). val() takes a field value, which joins the
// current word whole, whatever characters it holds.
class VBM_COMMAND {
  public:
    VBM_COMMAND& lit(const char* literal);
    VBM_COMMAND& val(const std::string& value);
    VBM_COMMAND& val(int value);
    // Puts "VBoxManage -q" before the words: the program and its quiet switch.
    void add_program_prefix();

    // The argument vector.
    const std::vector<std::string>& words() const { return words_; }
    // The command line as logged: words a literal quoted are shown in double
    // quotes, with the characters a shell still reads there escaped, so that
    // the line could be pasted into a shell; a closing blank is kept.
    std::string text() const;

  private:
    void open_word();

    std::vector<std::string> words_;
    std::vector<bool> quoted_;  // per word: a literal put it in double quotes
    bool in_quotes_ = false;
    bool word_open_ = false;
    bool ends_with_blank_ = false;
};

// Starts argv (argv[0] is the program name), captures standard output and
// standard error together into output, waits for it to end. Returns VBM_RAN,
// VBM_EXIT_FAILURE, VBM_EXIT_SYNTAX, VBM_KILLED, ERR_FOPEN or ERR_TIMEOUT
// (vm/vbm_result.h).
using VBM_EXECUTOR = std::function<int(const std::vector<std::string>& argv, std::string& output)>;

// Replaces the process start; an empty function restores the real one.
void set_vbm_executor(VBM_EXECUTOR executor);
// Program started for "VBoxManage": a name looked up on the PATH or a path.
void set_vbm_program(const std::string& program);
const std::string& vbm_program();
// Seconds a command may run before it is killed; 0 means no bound.
void set_vbm_timeout(double seconds);
double vbm_timeout();

// The real process start: posix_spawnp of vbm_program() with argv, standard
// input from /dev/null, the inherited environment with LC_ALL=vbm_locale()
// and without LANGUAGE.
int spawn_vbm_process(const std::vector<std::string>& argv, std::string& output);

// The locale VBoxManage runs in, chosen once per process: the first of
// C.UTF-8, C.utf8 and en_US.UTF-8 that this host has, else C. Its messages
// stay untranslated English, and some VirtualBox 7.0 hosts print nothing at
// all in the plain C locale.
const std::string& vbm_locale();
// The first candidate that is_available accepts, else "C".
std::string pick_vbm_locale(const std::vector<std::string>& candidates,
                            const std::function<bool(const std::string&)>& is_available);

// Runs the complete command once and turns its printed text into the result.
int vbm_popen(const VBM_COMMAND& command, std::string& output);

// How the runner treats one call: whether a failure is logged, whether any
// failure (not only a transient one) is run again, and whether each run goes
// to the trace and replay files. success_text, when set, is printed text that
// proves the outcome the caller wants even though VBoxManage exited non-zero
// without a code ("has been successfully started.").
struct VBM_CALL {
    bool report_failure;
    bool retry_all;
    bool trace_run;
    const char* success_text = nullptr;
};
// A step the operation needs: every failure is run again, then logged.
constexpr VBM_CALL VBM_CHECKED{true, true, true};
// A step run again only for a transient code (a start, a power-off, a
// restore): its failure is logged.
constexpr VBM_CALL VBM_ONCE{true, false, true};
// A probe or clean-up step whose failure is expected: no error line.
constexpr VBM_CALL VBM_QUIET{false, false, true};
// The once-a-second state query: quiet, and kept out of the trace files.
constexpr VBM_CALL VBM_UNTRACED{false, false, false};

// call, with text that proves its outcome despite a failing exit status.
constexpr VBM_CALL vbm_call_proved_by(VBM_CALL call, const char* success_text) {
    return VBM_CALL{call.report_failure, call.retry_all, call.trace_run, success_text};
}

// Prefixes "VBoxManage -q ", runs with the retry rules, notes and error log
// line; on return command holds the full command line that ran. A run killed
// at the timeout bound is never run again, whatever the call kind.
int run_vbm_command(VBM_COMMAND& command, std::string& output, const char* item, VBM_CALL call);

// The item of the last run_vbm_command whose failure was logged ("" before
// any): the step that decided an end, for the job's verdict.
const std::string& last_failed_vbm_step();
void forget_failed_vbm_step();

// Whether trace_run commands write the trace and replay files (default on).
// A check run by hand outside a slot turns them off.
void set_vbm_trace_files(bool on);

// Appends to "vbox_replay.txt" / "vbox_trace.txt" in the current directory.
void record_replay(const std::string& command);
void record_trace(const std::string& command, const std::string& output, int result);
