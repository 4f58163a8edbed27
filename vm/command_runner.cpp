// The VBoxManage runner: command building, one run, retries, trace files.
#include "vm/command_runner.h"

#include <errno.h>
#include <stdio.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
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

void add_note(std::string& notes, const char* marker, const char* text) {
    if (notes.find(marker) == std::string::npos) notes += text;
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
    int result = executor_slot() ? executor_slot()(argv, output) : spawn_vbm_process(argv, output);
    if (result == 0) return parse_com_result(output);
    if (result == VBM_EXIT_SYNTAX) {
        int code = parse_com_result(output);
        return code ? code : VBM_E_SYNTAX;
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        result = RPC_S_SERVER_UNAVAILABLE;
    }
    return result;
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
        // A hung call already cost one whole bound; running it again would
        // hold off a quit or abort for as many more.
        if (result == 0 || result == ERR_TIMEOUT) break;
        // A refused command line stays refused: running it again cannot help.
        if (result == VBM_E_SYNTAX) break;
        bool transient = false;
        if (result == VBOX_E_INVALID_OBJECT_STATE) {
            add_note(notes, "Another VirtualBox management",
                     "Another VirtualBox management application has locked the session for\n"
                     "this VM. KAVRO cannot properly monitor this VM\n"
                     "and so this job will be aborted.\n\n");
            transient = true;
        } else if (result == CO_E_SERVER_EXEC_FAILURE) {
            add_note(notes, "Unable to communicate with VirtualBox",
                     "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                     "be reinstalled.\n\n");
            transient = true;
        }
        if (transient && retries != 0) delay *= 2;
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
