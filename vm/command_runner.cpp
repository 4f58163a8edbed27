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

void append_to_file(const char* name, const std::string& text) {
    FILE* f = open_file(name, "a");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void add_note(std::string& notes, const VBM_RESULT_NOTE& note) {
    if (notes.find(note.marker) == std::string::npos) notes += note.text;
}

}  // namespace

VBM_COMMAND& VBM_COMMAND::lit(const char* literal) {
    for (const char* p = literal; *p; ++p) {
        text += *p;
        if (*p == '"') {
            in_quotes = !in_quotes;
            word_open = true;
        } else if (*p == ' ' && !in_quotes) {
            if (word_open) words.push_back(current);
            current.clear();
            word_open = false;
        } else {
            current += *p;
            word_open = true;
        }
    }
    return *this;
}

VBM_COMMAND& VBM_COMMAND::val(const std::string& value) {
    text += in_quotes ? escape_for_double_quotes(value) : value;
    current += value;
    word_open = true;
    return *this;
}

VBM_COMMAND& VBM_COMMAND::val(int value) {
    return val(std::to_string(value));
}

std::vector<std::string> VBM_COMMAND::arguments() const {
    std::vector<std::string> all = words;
    if (word_open) all.push_back(current);
    return all;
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
    output.clear();
    std::vector<std::string> argv = command.arguments();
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

int run_vbm_command(VBM_COMMAND& command, std::string& output, const char* item,
                    bool report_failure, bool retry_all, bool trace_run) {
    command.text = "VBoxManage -q " + command.text;
    command.words.insert(command.words.begin(), {"VBoxManage", "-q"});
    int result = 0;
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    for (;;) {
        result = vbm_popen(command, output);
        if (trace_run && trace_files_on()) record_trace(command.text, output, result);
        // A hung call run again would hold off a quit or abort for another
        // whole bound.
        if (result == 0 || is_final_vbm_result(result)) break;
        bool transient = is_transient_vbm_result(result);
        if (transient) {
            add_note(notes, vbm_result_note(result));
            if (retries != 0) delay *= 2;
        }
        if (!retry_all && !transient) break;
        if (retries > 4) break;
        ++retries;
        sleep_seconds(delay);
    }
    if (result == VBM_E_SYNTAX) {
        // Always logged, also for steps whose failure is otherwise quiet: the
        // command line itself does not fit this VirtualBox.
        log_msg("ERROR: VBoxManage refused the command line of %s (nothing was changed):\n%s\n",
                item, command.text.c_str());
    }
    if (result != 0 && report_failure) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, result,
                command.text.c_str(), output.c_str());
    }
    return result;
}
