// What a VBoxManage result code means, in one place: the COM codes the
// wrapper acts on, reading a code from what VBoxManage printed, which codes
// are worth running a command again for, and the named results of the run
// operations. Pure, any thread.
//
// A result code is 0 for success, a negative error code of the system's own
// (lib/error_codes.h), or a COM result code that VBoxManage printed as
// "(0x...)", an unsigned 32-bit value stored in an int.
#pragma once

#include <string>

#include "lib/error_codes.h"

// COM result codes VirtualBox prints.
constexpr int VBOX_E_INVALID_OBJECT_STATE = static_cast<int>(0x80BB0007u);  // session locked
constexpr int CO_E_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);     // service unreachable
constexpr int RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);     // service crashed
// The runner's own codes, for failures that print no code. The customer bit
// of the HRESULT layout is set, so VirtualBox can never print them; the low
// part is VBoxManage's exit status (2: a refused command line, 1: a handler
// that printed its error and failed) or marks a run ended by a signal.
constexpr int VBM_E_SYNTAX = static_cast<int>(0xA0000002u);
constexpr int VBM_E_FAILED = static_cast<int>(0xA0000001u);
constexpr int VBM_E_KILLED = static_cast<int>(0xA0000100u);

// What the process start reports back besides the printed text: the program
// ran and exited 0 (VBM_RAN), exited with VBoxManage's syntax-error status
// (VBM_EXIT_SYNTAX) or another non-zero status (VBM_EXIT_FAILURE), was ended
// by a signal (VBM_KILLED), could not be started (ERR_FOPEN), or outlived the
// timeout bound and was killed (ERR_TIMEOUT).
constexpr int VBM_RAN = 0;
constexpr int VBM_EXIT_FAILURE = 1;
constexpr int VBM_EXIT_SYNTAX = 2;
constexpr int VBM_KILLED = 3;

// Named results of VIRTUAL_MACHINE::run besides the codes of the commands it
// ran. The values are those the client has always seen as exit statuses.
constexpr int RUN_REGISTRATION_TIMEOUT = -1000;               // the registration query hung
constexpr int RUN_STOPPED_AFTER_REGISTERING = ERR_FOPEN;      // "--register_only" was asked
constexpr int RUN_ALREADY_RUNNING = ERR_NOT_EXITED;           // an earlier VM would not power off
constexpr int RUN_NEEDS_HW_ACCELERATION = ERR_INVALID_PARAM;  // impossible acceleration setup

// The COM result code VBoxManage printed, 0 when there is none: the one on
// its "Details: code NAME (0x...)" line when there is one (a failed start
// prints the VM process's own "exit code 1 (0x1)" before it), else the first
// "(0x...)". RPC_S_SERVER_UNAVAILABLE whenever output names it.
int parse_com_result(const std::string& output);

// The result of one run from what the process start reported and what the
// program printed. A printed code decides; without one, exit status 0 is
// success, 2 is VBoxManage's syntax error (nothing was changed), any other
// status VBM_E_FAILED and a signal VBM_E_KILLED: many handlers print their
// error and exit 1 with no code.
int vbm_result_of_run(int start_status, const std::string& output);

// True for the result VirtualBox gives when the VM's session is locked.
bool is_session_lock_error(int code);
// The two codes a command is run again for even when its caller does not
// retry failures: a locked session and an unreachable service.
bool is_transient_vbm_result(int code);
// Codes that running the same command again cannot change: a hung call
// already cost one whole bound, a refused command line stays refused, and a
// handler's own refusal (an option or state it rejects) stays too.
bool is_final_vbm_result(int code);

// The explanation added to a failed command's error log line for a transient
// code, once per call; marker is how it is recognised in notes already
// gathered. Null members for any other code.
struct VBM_RESULT_NOTE {
    const char* marker = nullptr;
    const char* text = nullptr;
};
VBM_RESULT_NOTE vbm_result_note(int code);
