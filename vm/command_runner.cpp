// The VBoxManage runner: command building, one run, retries, trace files.
#include "vm/command_runner.h"

#include <errno.h>
#include <stdio.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/vbm_result.h"
#include "vm/vm_output_parsing.h"

namespace {

// Empty until set_vbm_executor fills it, and then vbm_popen starts a real process. Being a local
// static it exists from its first use, whatever the order in which other files' globals are set
// up.
VBM_EXECUTOR& executor_slot() {
    static VBM_EXECUTOR executor;
    return executor;
}

std::string& program_slot() {
    static std::string program = "VBoxManage";
    return program;
}

// Generous enough for a snapshot of a large VM on a slow disk, yet a hung
// VBoxManage cannot hold the job forever.
double timeout_seconds = 1800;

// A file that can't be opened is skipped silently: a missing trace must not change the result of a
// VM command.
void append_to_file(const char* name, const std::string& text) {
    FILE* f = open_file(name, "a");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Retries may meet the same error several times; looking for the marker in the notes so far adds
// its text only once.
void add_note(std::string& notes, const VBM_RESULT_NOTE& note) {
    if (notes.find(note.marker) == std::string::npos) notes += note.text;
}

void log_hung_call(const std::string& text) {
    log_msg("ERROR: VBoxManage was still running after %.0f seconds and has been ended: %s\n",
            vbm_timeout(), text.c_str());
}

}  // namespace

// words_ and quoted_ grow together, as text() reads both by the same index.
void VBM_COMMAND::open_word() {
    if (!word_open_) {
        words_.emplace_back();
        quoted_.push_back(false);
        word_open_ = true;
    }
    ends_with_blank_ = false;
}

// Blanks outside quotes end a word; quote marks are not stored but mark the word as quoted. The
// quote state lasts across calls: lit("--name \""), val("my vm"), lit("\"") gives the two words
// --name and my vm.
VBM_COMMAND& VBM_COMMAND::lit(const char* literal) {
    for (const char* p = literal; *p; ++p) {
        if (*p == ' ' && !in_quotes_) {
            word_open_ = false;
            ends_with_blank_ = true;
            continue;
        }
        open_word();
        if (*p == '"') {
            in_quotes_ = !in_quotes_;
            quoted_.back() = true;
        } else {
            words_.back() += *p;
        }
    }
    return *this;
}

// Taken as it is: blanks or quote marks in the value never split it, and an empty value still
// makes an argument.
VBM_COMMAND& VBM_COMMAND::val(const std::string& value) {
    open_word();
    words_.back() += value;
    return *this;
}

VBM_COMMAND& VBM_COMMAND::val(int value) {
    return val(std::to_string(value));
}

// Changes the command itself, so it may be applied only once per command.
void VBM_COMMAND::add_program_prefix() {
    words_.insert(words_.begin(), {"VBoxManage", "-q"});
    quoted_.insert(quoted_.begin(), {false, false});
}

// For logs and traces only; the run itself uses the word list, so nothing is parsed back from this
// line.
std::string VBM_COMMAND::text() const {
    std::string line;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (i) line += ' ';
        line += quoted_[i] ? '"' + escape_for_double_quotes(words_[i]) + '"' : words_[i];
    }
    if (ends_with_blank_) line += ' ';
    return line;
}

void set_vbm_executor(VBM_EXECUTOR executor) {
    executor_slot() = std::move(executor);
}
void set_vbm_program(const std::string& program) {
    program_slot() = program;
}
const std::string& vbm_program() {
    return program_slot();
}
void set_vbm_timeout(double seconds) {
    timeout_seconds = seconds;
}
double vbm_timeout() {
    return timeout_seconds;
}

int vbm_popen(const VBM_COMMAND& command, std::string& output) {
    // Each retry starts with empty output, so the caller gets that of the last run alone.
    output.clear();
    const std::vector<std::string>& argv = command.words();
    int status = executor_slot() ? executor_slot()(argv, output) : spawn_vbm_process(argv, output);
    return vbm_result_of_run(status, output);
}

static bool& trace_files_on() {
    static bool on = true;
    return on;
}

void set_vbm_trace_files(bool on) {
    trace_files_on() = on;
}

void record_replay(const std::string& command) {
    append_to_file("vbox_replay.txt", command + "\n");
}

void record_trace(const std::string& command, const std::string& output, int result) {
    record_replay(command);
    char prefix[256];
    std::string block = wrapper_log_prefix(prefix, sizeof(prefix));
    block += "\nCommand: " + command + "\nExit Code: " + std::to_string(result) + "\nOutput:\n" +
             output + "\n";
    append_to_file("vbox_trace.txt", block);
}

static std::string last_failed_step;  // main thread only

// A later success does not clear this; it holds until another reported failure or
// forget_failed_vbm_step.
const std::string& last_failed_vbm_step() {
    return last_failed_step;
}

void forget_failed_vbm_step() {
    last_failed_step.clear();
}

// Runs the command until it succeeds, fails for good or has used up its retries. The prefix is
// added to the caller's command, so each call needs a freshly built one.
int run_vbm_command(VBM_COMMAND& command, std::string& output, const char* item, VBM_CALL call) {
    command.add_program_prefix();
    const std::string text = command.text();
    int result = 0;
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    for (;;) {
        result = vbm_popen(command, output);
        // Some calls count as done despite a general failure when the output holds the expected
        // text. This comes before the trace, which therefore records 0.
        if (result == VBM_E_FAILED && call.success_text &&
            output.find(call.success_text) != std::string::npos)
            result = 0;
        if (result == ERR_TIMEOUT) log_hung_call(text);
        if (call.trace_run && trace_files_on()) record_trace(text, output, result);
        // A hung call run again would hold off a quit or abort for another
        // whole bound.
        if (result == 0 || is_final_vbm_result(result)) break;
        bool transient = is_transient_vbm_result(result);
        if (transient) {
            add_note(notes, vbm_result_note(result));
            // Transient errors wait 1, 2, 4, 8 and 16 seconds, 31 in all, before the sixth and
            // last run. Other errors, retried only with retry_all, don't lengthen the wait.
            if (retries != 0) delay *= 2;
        }
        if (!call.retry_all && !transient) break;
        if (retries > 4) break;
        ++retries;
        sleep_seconds(delay);
    }
    if (result == VBM_E_SYNTAX) {
        // Always logged, also for steps whose failure is otherwise quiet: the
        // command line itself does not fit this VirtualBox.
        log_msg("ERROR: VBoxManage refused the command line of %s (nothing was changed):\n%s\n",
                item, text.c_str());
    }
    if (result != 0 && call.report_failure) {
        last_failed_step = item ? item : "";
        // The notes go into the caller's output too, not just into the log.
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, result, text.c_str(),
                output.c_str());
    }
    return result;
}
