// VirtualBox's error texts as VBoxManage prints them: a message line and a
// "Details: code NAME (0x80bb0001), component ..., interface ..." line, with
// the code in lower-case hex. Everything goes to standard error.
#pragma once

#include <string>

namespace vboxstub {

enum : unsigned {
    VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001,
    VBOX_E_INVALID_VM_STATE = 0x80BB0002,
    VBOX_E_VM_ERROR = 0x80BB0003,
    VBOX_E_FILE_ERROR = 0x80BB0004,
    VBOX_E_IPRT_ERROR = 0x80BB0005,
    VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007,
    VBOX_E_XML_ERROR = 0x80BB000A,
    VBOX_E_OBJECT_IN_USE = 0x80BB000C,
    NS_ERROR_FAILURE = 0x80004005,
    NS_ERROR_INVALID_ARG = 0x80070057,
    CO_E_SERVER_EXEC_FAILURE = 0x80080005,
    RPC_S_SERVER_UNAVAILABLE = 0x800706BA,
};

// The symbolic name VirtualBox prints for a code, or "" when it has none.
const char* result_code_name(unsigned code);

// Prints the two error lines and returns VBoxManage's exit status for them (1).
int com_error(const std::string& message, unsigned code, const std::string& component,
              const std::string& interface_name);
// The same for an error a progress object reports (a failed start): its
// error names no callee, so the Details line has none (errorprint.cpp).
int progress_error(const std::string& message, unsigned code, const std::string& component,
                   const std::string& interface_name);
// VirtualBox's message for a power-up failure word (VERR_VMX_NO_VMX, ...),
// as startvm prints it and VBox.log quotes it.
std::string power_up_error_text(const std::string& verr);
// The text for a code that has its own way of failing (the service gone).
int scripted_failure(unsigned code, const std::string& subject);
// A command-line mistake: one error line, exit status 2, no result code.
int syntax_error(const std::string& message);
// A handler's own refusal of an option or value it cannot take: the same
// line, but exit status 1, as where the handler sets a failure and goes on
// to its end (modifyvm, VBoxManageModifyVM.cpp).
int refusal(const std::string& message);
// Whether this call printed a syntax error or a refusal.
bool call_was_refused();
// "VBoxManage: error: ..." without details (state complaints of controlvm).
int plain_error(const std::string& message);
// 0%...10%...100% on standard error, as VirtualBox's progress display.
void print_progress();

}  // namespace vboxstub
