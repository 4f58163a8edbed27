// Mapping of log and transcript lines to demo events; see demo_events.h.
#include "tools/demo/demo_events.h"

#include <cstdlib>
#include <cstring>

namespace {

// A string shorter than the prefix compares unequal, so short and empty lines need no length check
// first.
bool starts_with(const std::string& s, const char* p) {
    return s.compare(0, strlen(p), p) == 0;
}

// The text between "open" and the next "close" after it, or "".
std::string between(const std::string& s, const std::string& open, const std::string& close) {
    // The search for the closing text begins after the opening one, so both may be the same
    // string, as with the quotes around a state. An empty result means either that a marker is
    // missing or that nothing stands between them; callers treat both alike.
    size_t a = s.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    // A carriage return is dropped only at the end, so a line ending in CR LF leaves none in the
    // event text. Newlines are not trimmed at either end.
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Lines a volunteer or a project team should see as they are: failures,
// refusals and the job's way out.
const char* const SHOWN_AS_IS[] = {
    "VM Premature Shutdown Detected.",
    "Virtual machine exited.",
    "Could not detect VM Hypervisor",
    "Could not communicate with VM Hypervisor",
    "Incompatible version of VirtualBox",
    "Invalid configuration detected.",
    "can't parse job file",
    "can't open job file",
    "parse_job_file(): ",
    "VM failed to start.",
    "Error in ",
    "Restore from previously saved snapshot.",
    "Status Report: Trickle-Up Event.",
};

// Leading blanks are skipped before the test, so an indented "  ERROR: x" counts too.
bool weighted(const std::string& text) {
    std::string t = trimmed(text);
    return starts_with(t, "NOTE:") || starts_with(t, "ERROR:") || starts_with(t, "WARNING:");
}

// States of a VM whose process ended abnormally.
bool is_crashed_state(const std::string& state) {
    return state == "aborted" || state == "aborted-saved" || state == "gurumeditation";
}

// States in which the VM no longer runs the guest.
bool is_stopped_state(const std::string& state) {
    return state == "poweroff" || state == "stopped" || is_crashed_state(state);
}

// Log lines that say the job, or a step of it, failed.
const char* const FAILURES[] = {
    "VM Premature Shutdown Detected.",
    "Error in ",
    "ERROR:",
    "can't parse job file",
    "can't open job file",
    "Could not detect VM Hypervisor",
    "Could not communicate with VM Hypervisor",
    "VM failed to start.",
};

bool state_change_event(const std::string& msg, const DEMO_PROGRESS& progress, std::string& event) {
    std::string old_state = between(msg, "old = '", "'");
    std::string new_state = between(msg, "new = '", "'");
    // The moment the VM stopped: keldrun's verdict on it ("VM Premature
    // Shutdown Detected.") comes only after it has cleaned the VM away.
    if (is_stopped_state(new_state) && !is_stopped_state(old_state) && !progress.powering_off) {
        // Both states are tested so that a move from one stopped state to another, such as
        // 'aborted' to 'poweroff', is not reported as a second stop. A stop that follows "Powering
        // off VM." was asked for and is left out through powering_off. crash_of_event() parses
        // this wording, so the two must change together.
        event = "VM stopped by itself (" + new_state + ")";
        return true;
    }
    if (new_state == "paused") {
        event = "VM suspended";
        return true;
    }
    if (old_state == "paused" && new_state == "running") {
        event = "VM resumed";
        return true;
    }
    // Other changes, such as 'running' to 'saved', give no event.
    return false;
}

}  // namespace

std::string finish_status_text(int status) {
    // Only the low eight bits survive: -1 becomes "error -1 (exit status 255)", 256 becomes
    // "status 256 (exit status 0)", and 3 stays "exit status 3".
    int exit_status = status & 0xff;  // what the process's parent sees
    std::string exit_text = "exit status " + std::to_string(exit_status);
    if (status == exit_status) return exit_text;
    return (status < 0 ? "error " : "status ") + std::to_string(status) + " (" + exit_text + ")";
}

std::string log_message(const std::string& line) {
    // The prefix ends with the process id in parentheses and a colon.
    size_t open = line.find(" (");
    // The parenthesis must come early in the line, so that one inside ordinary text is not taken
    // for the prefix. In "12:00:01 (4321): Create VM." it is found at 8, the digits are checked,
    // and "Create VM." is returned.
    if (open == std::string::npos || open > 20) return "";
    size_t close = line.find("):", open);
    if (close == std::string::npos) return "";
    for (size_t i = open + 2; i < close; i++) {
        if (line[i] < '0' || line[i] > '9') return "";
    }
    size_t at = close + 2;
    if (at < line.size() && line[at] == ' ') at++;
    return line.substr(at);
}

// Returns true only when event has been filled in. progress may change even when the result is
// false, so every line has to be passed in, in log order.
bool log_line_event(const std::string& line, DEMO_PROGRESS& progress, std::string& event) {
    std::string msg = log_message(line);
    if (msg.empty()) {
        // Explanations of a failed start come without a prefix.
        if (!weighted(line)) return false;
        event = "keldrun: " + trimmed(line);
        return true;
    }
    if (starts_with(msg, "Create VM. (") || starts_with(msg, "Register VM. (")) {
        // The name runs up to the first comma: "Create VM. (vm1, x)" gives "vm1".
        std::string name = between(msg, "(", ",");
        event = (msg[0] == 'C' ? "VM created: " : "VM registered: ") + name;
        progress.vm_created = true;
        return true;
    }
    if (starts_with(msg, "Successfully started VM.")) {
        event = "VM started, PID " + between(msg, "PID = '", "'");
        return true;
    }
    if (starts_with(msg, "Checkpoint completed.")) {
        event = "snapshot taken (checkpoint)";
        return true;
    }
    if (starts_with(msg, "Restore completed.")) {
        event = "snapshot restored";
        return true;
    }
    if (starts_with(msg, "VM state change detected.")) {
        return state_change_event(msg, progress, event);
    }
    // Sets the flag without an event and falls through. It has to be set before the state change
    // that follows is read, or a requested power-off would be shown as the VM stopping by itself.
    // Nothing here clears it again.
    if (starts_with(msg, "Powering off VM.")) progress.powering_off = true;
    if (starts_with(msg, "Successfully powered off VM.")) {
        event = "VM powered off";
        return true;
    }
    if (starts_with(msg, "Removing VM from VirtualBox.")) {
        event = "VM removed from VirtualBox";
        return true;
    }
    if (starts_with(msg, "called kavro_finish(")) {
        // atoi() stops at the first character that is not a digit, so the text after the number
        // does no harm. finish_seen tells a status of 0 from a job that has not finished.
        progress.finish_status = atoi(msg.c_str() + strlen("called kavro_finish("));
        progress.finish_seen = true;
        event = "finished with " + finish_status_text(progress.finish_status);
        return true;
    }
    for (const char* shown : SHOWN_AS_IS) {
        if (starts_with(msg, shown)) {
            event = "keldrun: " + trimmed(msg);
            return true;
        }
    }
    if (weighted(msg)) {
        event = "keldrun: " + trimmed(msg);
        return true;
    }
    return false;
}

std::string transcript_message(const std::string& line) {
    size_t at = line.find("\"msg\":\"");
    if (at == std::string::npos) return "";
    std::string out;
    // The loop ends at the first unescaped quote; an escaped one is consumed together with its
    // backslash below and does not end the message.
    for (size_t i = at + 7; i < line.size() && line[i] != '"'; i++) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        char c = line[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else if (c == 'u' && i + 4 < line.size()) {
            out += static_cast<char>(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else
            out += c;
    }
    return out;
}

bool transcript_line_event(const std::string& line, DEMO_PROGRESS& progress, std::string& event) {
    std::string channel = between(line, "\"channel\":\"", "\"");
    std::string msg = transcript_message(line);
    bool from_client = line.find("\"dir\":\"out\"") != std::string::npos;
    // Status reports only update progress and give no event. A missing element leaves the previous
    // value in place, and once a CPU time has been seen, reported stays true.
    if (channel == "app_status" && !from_client) {
        std::string cpu = between(msg, "<current_cpu_time>", "</current_cpu_time>");
        std::string fraction = between(msg, "<fraction_done>", "</fraction_done>");
        if (!cpu.empty()) progress.cpu_time = atof(cpu.c_str());
        if (!fraction.empty()) progress.fraction_done = atof(fraction.c_str());
        progress.reported = progress.reported || !cpu.empty();
        return false;
    }
    if (channel == "control_request" && from_client) {
        event = "client asks: " + between(msg, "<", "/>");
        return true;
    }
    if (channel == "graphics_info" && !from_client) {
        std::string url = between(msg, "<web_graphics_url>", "</web_graphics_url>");
        std::string rd = between(msg, "<remote_desktop_addr>", "</remote_desktop_addr>");
        if (url.empty() && rd.empty()) return false;
        event = url.empty() ? "remote desktop at " + rd : "web graphics at " + url;
        return true;
    }
    // The notice is followed by the message's text (trickle_up_file), which
    // says more.
    if (channel == "trickle_up_file" && !from_client) {
        std::string variety = between(msg, "<variety>", "</variety>");
        size_t end = msg.find("</variety>");
        // 10 is the length of "</variety>"; without that tag the whole message is used.
        std::string text = end == std::string::npos ? msg : msg.substr(end + 10);
        // Line breaks become blanks so that the event stays on one line. This comes before
        // trimmed(), which does not remove newlines.
        for (char& c : text) {
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        }
        text = trimmed(text);
        // 57 bytes plus the three dots keep the text at 60 at most.
        if (text.size() > 60) text = text.substr(0, 57) + "...";
        event = "trickle-up message handed to the client: " + variety;
        if (!text.empty()) event += " " + text;
        return true;
    }
    return false;
}

double transcript_time(const std::string& line) {
    size_t at = line.find("\"t\":");
    // 4 is the length of the key with its quotes and colon; atof() stops at the comma after the
    // number. A line without the key gives 0, the same as a true time of zero.
    return at == std::string::npos ? 0 : atof(line.c_str() + at + 4);
}

// Gives the bare request name, "quit" for a message "<quit/>", under the same channel and
// direction test that transcript_line_event() uses for "client asks: ".
std::string transcript_request(const std::string& line) {
    if (between(line, "\"channel\":\"", "\"") != "control_request") return "";
    if (line.find("\"dir\":\"out\"") == std::string::npos) return "";
    return between(transcript_message(line), "<", "/>");
}

std::string failure_of_event(const std::string& event) {
    const std::string said = "keldrun: ";
    // Works on the finished event text, so it relies on the "keldrun: " that log_line_event() puts
    // in front. "keldrun: ERROR: x" gives "ERROR: x", while a WARNING or a "finished with" event
    // gives "".
    if (!starts_with(event, said.c_str())) return "";
    std::string text = event.substr(said.size());
    for (const char* f : FAILURES) {
        if (starts_with(text, f)) return text;
    }
    return "";
}

std::string crash_of_event(const std::string& event) {
    std::string state = between(event, "VM stopped by itself (", ")");
    // "VM stopped by itself (aborted)" gives "aborted"; with "poweroff" the result is empty, since
    // that stop is not a crash.
    return is_crashed_state(state) ? state : "";
}
