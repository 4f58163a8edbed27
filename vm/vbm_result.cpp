// Reading and classifying VBoxManage result codes.
#include "vm/vbm_result.h"

#include <stdlib.h>

// Turns the text and start status of one VBoxManage run into a single int, then classifies that
// int. vbm_result_of_run looks for a printed code through parse_com_result and falls back on the
// status; the predicates and vbm_result_note only compare the resulting code with constants. No
// state is kept between calls.
int parse_com_result(const std::string& output) {
    int result = 0;
    size_t open = std::string::npos;
    size_t details = output.find("Details: code ");
    if (details != std::string::npos) {
        size_t line_end = output.find('\n', details);
        open = output.find("(0x", details);
        // A match on a later line is dropped. With no line feed after the details, line_end is
        // npos, the largest size_t, so the match stays.
        if (open > line_end) open = std::string::npos;
    }
    if (open == std::string::npos) open = output.find("(0x");
    if (open != std::string::npos) {
        size_t start = open + 1;
        size_t close = output.find(')', start);
        std::string digits =
            output.substr(start, close == std::string::npos ? close : close - start);
        // strtoul accepts the 0x prefix; the cast through unsigned int keeps the 32-bit pattern,
        // so "(0x80BB0007)" gives -2135228409, equal to VBOX_E_INVALID_OBJECT_STATE.
        result = static_cast<int>(static_cast<unsigned int>(strtoul(digits.c_str(), nullptr, 16)));
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        result = RPC_S_SERVER_UNAVAILABLE;
    }
    return result;
}

int vbm_result_of_run(int start_status, const std::string& output) {
    if (start_status == VBM_RAN) return parse_com_result(output);
    if (start_status == VBM_EXIT_SYNTAX || start_status == VBM_EXIT_FAILURE ||
        start_status == VBM_KILLED) {
        int code = parse_com_result(output);
        // Zero means no usable code was printed, so the exit status decides.
        if (code) return code;
        if (start_status == VBM_EXIT_SYNTAX) return VBM_E_SYNTAX;
        return start_status == VBM_KILLED ? VBM_E_KILLED : VBM_E_FAILED;
    }
    // ERR_FOPEN and ERR_TIMEOUT get here: a hex code in the output is ignored, and only this name
    // overrides them.
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    return start_status;
}

bool is_session_lock_error(int code) {
    return code == VBOX_E_INVALID_OBJECT_STATE;
}

bool is_transient_vbm_result(int code) {
    return code == VBOX_E_INVALID_OBJECT_STATE || code == CO_E_SERVER_EXEC_FAILURE;
}

bool is_final_vbm_result(int code) {
    // VBM_E_KILLED is neither final nor transient.
    return code == ERR_TIMEOUT || code == VBM_E_SYNTAX || code == VBM_E_FAILED;
}

VBM_RESULT_NOTE vbm_result_note(int code) {
    VBM_RESULT_NOTE note;
    if (code == VBOX_E_INVALID_OBJECT_STATE) {
        note.marker = "Another VirtualBox management";
        note.text =
            "Another VirtualBox management application has locked the session for\n"
            "this VM. KAVRO cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
    } else if (code == CO_E_SERVER_EXEC_FAILURE) {
        note.marker = "Unable to communicate with VirtualBox";
        note.text =
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
    }
    return note;
}
