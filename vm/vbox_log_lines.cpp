// Whose words a VBox.log line holds; see the header.
#include "vm/vbox_log_lines.h"

#include <cstring>

namespace {

// Every prefix after which VirtualBox 6.1 to 7.1 logs text it did not choose,
// up to the line's end. Where each comes from:
const char* const OTHERS_TEXT_PREFIXES[] = {
    // VMMDev.cpp: whatever the guest writes to its backdoor log port, one
    // line per line feed it writes (also the BIOS's and EFI's own lines).
    "VMMDev: Guest Log: ",
    // VMMDev.cpp, ReportGuestInfo2: the name string the guest's Additions
    // report, logged as they sent it, and again when it is not a version.
    "VMMDev: Guest Additions information report: Version ",
    "VMMDev: ReportGuestInfo2: Ignoring unparsable version name bits: ",
    // ConsoleImpl.cpp, on a guest reset: the name of a guest property, which
    // the guest may have set.
    "RESET: Could not delete transient property \"",
    // ConsoleImpl.cpp: a remote desktop client's user and domain names, and
    // the names of the USB devices it offers.
    "AUTH: User: [",
    "Remote USB: ",
};

}  // namespace

std::string virtualbox_part_of_log_line(const std::string& line) {
    size_t first = std::string::npos;
    for (const char* prefix : OTHERS_TEXT_PREFIXES) {
        size_t at = line.find(prefix);
        if (at < first) first = at;
    }
    return first == std::string::npos ? line : line.substr(0, first);
}

bool parse_runtime_error_raised(const std::string& own, RUNTIME_ERROR_RAISED& out) {
    static const std::string head = "VM: Raising runtime error '";
    static const std::string middle = "' (fFlags=";
    size_t at = own.find(head);
    if (at == std::string::npos) return false;
    size_t id_begin = at + head.size();
    size_t id_end = own.find(middle, id_begin);
    if (id_end == std::string::npos || id_end == id_begin) return false;
    size_t flags_begin = id_end + middle.size();
    size_t flags_end = own.find(')', flags_begin);
    if (flags_end == std::string::npos || flags_end == flags_begin) return false;
    out.id = own.substr(id_begin, id_end - id_begin);
    out.flags = own.substr(flags_begin, flags_end - flags_begin);
    return true;
}

bool parse_console_runtime_error(const std::string& own, CONSOLE_RUNTIME_ERROR& out) {
    static const std::string head = "Console: VM runtime error: fatal=";
    static const std::string id_key = ", errorID=";
    static const std::string message_key = " message=\"";
    size_t at = own.find(head);
    if (at == std::string::npos) return false;
    size_t fatal_begin = at + head.size();
    size_t id_at = own.find(id_key, fatal_begin);
    if (id_at == std::string::npos) return false;
    std::string fatal = own.substr(fatal_begin, id_at - fatal_begin);
    if (fatal != "true" && fatal != "false") return false;
    size_t id_begin = id_at + id_key.size();
    size_t message_at = own.find(message_key, id_begin);
    if (message_at == std::string::npos || message_at == id_begin) return false;
    out.fatal = fatal == "true";
    out.id = own.substr(id_begin, message_at - id_begin);
    // The message may itself hold quotes: it runs to the line's last one.
    size_t message_begin = message_at + message_key.size();
    size_t message_end = own.rfind('"');
    out.message = message_end > message_begin
                      ? own.substr(message_begin, message_end - message_begin)
                      : own.substr(message_begin);
    return true;
}
