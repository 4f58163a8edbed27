// Whose words a VBox.log line holds, and VirtualBox's runtime-error lines.
//
// The VM process writes into one log both its own messages and text that
// others chose: the guest (its backdoor log port, its Additions' name, its
// guest properties) and a remote desktop client (its user name, its USB
// devices). Such text follows a fixed prefix and runs to the end of the line,
// for VirtualBox ends every message with a line feed. keldrun acts only on
// what comes before the first such prefix. Pure functions; threads: any.
#pragma once

#include <string>

// The part of a VBox.log line that VirtualBox wrote itself: the line up to the
// first prefix after which it writes text that others chose, or the whole
// line.
std::string virtualbox_part_of_log_line(const std::string& line);

// "VM: Raising runtime error 'ID' (fFlags=FLAGS)", written before VirtualBox
// acts on the error (VM.cpp). flags is the text after "fFlags=" as printed
// ("0", "0x2", "0x6").
struct RUNTIME_ERROR_RAISED {
    std::string id;
    std::string flags;
};
bool parse_runtime_error_raised(const std::string& own_part, RUNTIME_ERROR_RAISED& out);

// "Console: VM runtime error: fatal=BOOL, errorID=ID message=\"TEXT\""
// (ConsoleImpl.cpp), written once VirtualBox has acted on it.
struct CONSOLE_RUNTIME_ERROR {
    bool fatal = false;
    std::string id;
    std::string message;
};
bool parse_console_runtime_error(const std::string& own_part, CONSOLE_RUNTIME_ERROR& out);
