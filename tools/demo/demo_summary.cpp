// The closing summary; see demo_summary.h.
#include "tools/demo/demo_summary.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/demo/demo_events.h"
#include "tools/demo/demo_sources.h"

namespace {

// The raw text after "key": in a one-level JSON object, up to , or }.
std::string json_raw(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the two quotes and the colon. Spaces after the colon would stay in the result, so the
    // comparisons with "true" in read_outcome need JSON written without them.
    at += key.size() + 3;
    // An array has commas of its own, so it runs to the bracket instead. Without a closing bracket
    // npos + 1 wraps to 0, the count becomes huge and substr takes the rest of the text.
    if (json.compare(at, 1, "[") == 0) return json.substr(at, json.find(']', at) + 1 - at);
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The strings of a JSON array of strings ("[\"86400\",\"reason\"]").
std::vector<std::string> json_strings(const std::string& array) {
    std::vector<std::string> out;
    for (size_t at = array.find('"'); at != std::string::npos; at = array.find('"', at + 1)) {
        std::string s;
        size_t i = at + 1;
        for (; i < array.size() && array[i] != '"'; i++) {
            // Drops the backslash and takes the next character as it is, so an escaped quote does
            // not end the string.
            if (array[i] == '\\' && i + 1 < array.size()) i++;
            s += array[i];
        }
        out.push_back(s);
        // Leaves at on the closing quote, so that the loop's next search starts behind it and
        // finds the opening quote of the next string.
        at = i;
    }
    return out;
}

// Used by outcome_text only when there is no reason to show. outcome_reason returns "" for 193,
// 197 and 205, so those get their words from here.
const char* status_meaning(int status) {
    switch (status) {
        case 193:
            return "keldrun crashed";
        case 194:
            return "the job was aborted, or the VM stopped before the job was done";
        case 197:
            return "the job's time was already used up before it started";
        case 205:
            return "the guest ran out of memory";
        default:
            return "the job ended with an error";
    }
}

}  // namespace

RUN_OUTCOME read_outcome(const std::string& summary_path) {
    RUN_OUTCOME o;
    std::string json = read_whole_file(summary_path);
    // A missing file reads as an empty string, so this one test covers both a missing and an empty
    // summary.
    if (json.find('{') == std::string::npos) return o;
    o.known = true;
    o.ran = json_raw(json, "ran") == "true";
    o.exit_status = atoi(json_raw(json, "exit_status").c_str());
    o.signal = atoi(json_raw(json, "signal").c_str());
    o.timed_out = json_raw(json, "timed_out") == "true";
    o.interrupted = json_raw(json, "interrupted") == "true";
    o.finish_called = json_raw(json, "finish_called") == "true";
    std::string te = json_raw(json, "temporary_exit");
    if (te != "null") o.temporary_exit = json_strings(te);
    return o;
}

namespace {

// The message of the last log line whose message starts with prefix.
std::string last_message(const std::string& log, const char* prefix) {
    std::string found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string msg = log_message(log.substr(start, end - start));
        // Later matches overwrite earlier ones. An empty result means that no line matched, since
        // the callers' prefixes are not empty.
        if (msg.compare(0, strlen(prefix), prefix) == 0) found = msg;
        start = end + 1;
    }
    return found;
}

bool client_aborted(const std::string& transcript) {
    size_t start = 0;
    while (start < transcript.size()) {
        size_t end = transcript.find('\n', start);
        if (end == std::string::npos) end = transcript.size();
        if (transcript_request(transcript.substr(start, end - start)) == "abort") return true;
        start = end + 1;
    }
    return false;
}

// Looks for the most specific cause first: an unreadable job file, a missing one, a VM that
// stopped early, then a failed VBoxManage step. outcome_reason calls it only for error statuses
// that have no fixed meaning of their own.
std::string failure_reason(const RUN_OUTCOME& o, const std::string& log) {
    std::string msg = last_message(log, "can't parse job file:");
    if (!msg.empty()) {
        return "vbox_job.xml is no job description keldrun can read (" + msg +
               "); keldrun --check-job lists its problems";
    }
    if (!last_message(log, "can't open job file").empty()) return "there is no vbox_job.xml";
    if (!last_message(log, "VM Premature Shutdown Detected.").empty()) {
        return "the VM stopped before the job was done; " + std::to_string(o.exit_status) +
               " is the VM process's exit status";
    }
    msg = last_message(log, "Error in ");
    if (!msg.empty()) {
        // "Error in ACTION for VM: CODE" names the VBoxManage step that failed.
        return "VBoxManage failed: " + msg.substr(0, msg.find('\n'));
    }
    return "";
}

}  // namespace

std::string outcome_reason(const RUN_OUTCOME& o, const std::string& log,
                           const std::string& transcript) {
    // outcome_text words these cases, and the temporary exit below, before it looks at the reason,
    // so a reason found here would not be shown.
    if (!o.known || !o.ran || o.timed_out || o.interrupted || o.exit_status < 0) return "";
    if (!o.temporary_exit.empty()) return "";
    if (o.exit_status == 0) {
        if (!o.finish_called) return "";
        if (!last_message(log, "Virtual machine exited.").empty()) {
            return "the job finished: the guest powered the VM off";
        }
        // Other messages can share this prefix, so the last one must also say that it is ending
        // the job. If neither the power-off nor the trigger shows in the log, the duration is what
        // remains.
        std::string trigger = last_message(log, "Completion trigger file ");
        if (trigger.find("ending the job") != std::string::npos) {
            return "the job finished: the guest created its completion trigger file";
        }
        return "the job finished: its duration was reached";
    }
    if (o.exit_status == 194) {
        // The abort is tested before the shutdown message, so when both are recorded the client's
        // request is given as the cause.
        if (client_aborted(transcript)) return "the client aborted the job";
        if (!last_message(log, "VM Premature Shutdown Detected.").empty()) {
            return "the VM stopped before the job was done (VM Premature Shutdown Detected.)";
        }
        return "";
    }
    if (o.exit_status == 193 || o.exit_status == 197 || o.exit_status == 205) return "";
    return failure_reason(o, log);
}

std::string outcome_text(const RUN_OUTCOME& o, const std::string& reason) {
    if (!o.known || !o.ran) return "keldrun did not run (see the messages above)";
    if (o.timed_out) return "the client stopped keldrun: the run took longer than its timeout";
    if (o.interrupted) return "the demo was interrupted";
    if (o.exit_status < 0) return "keldrun was killed by signal " + std::to_string(o.signal);
    // The words of the event line when the log tells the status it became.
    bool same = o.finish_seen && (o.finish_status & 0xff) == o.exit_status;
    std::string status =
        same ? finish_status_text(o.finish_status) : "exit status " + std::to_string(o.exit_status);
    if (!o.temporary_exit.empty()) {
        // The first string is the delay in seconds, the second, if there is one, the reason:
        // "86400" and "reason" end the line with "again in 86400 s: reason".
        std::string why = o.temporary_exit.size() > 1 ? ": " + o.temporary_exit[1] : "";
        return status + " - keldrun asked the client to run the job again in " +
               o.temporary_exit[0] + " s" + why;
    }
    if (!reason.empty()) return status + " - " + reason;
    if (o.exit_status == 0) {
        return status + (o.finish_called ? " - the job finished" : " - keldrun ended");
    }
    return status + " - " + status_meaning(o.exit_status);
}

int demo_exit_status(const RUN_OUTCOME& o, int client_status) {
    if (!o.known || !o.ran || o.timed_out || o.interrupted) {
        // A client that ended with 0 still gives 1 here, so a run without a proper end does not
        // pass for a success.
        return client_status != 0 ? client_status : 1;
    }
    // A negative exit status marks a death by signal; signal 9 gives 137, as shells report it.
    if (o.exit_status < 0) return 128 + o.signal;
    return o.exit_status & 0xff;
}

std::vector<std::string> slot_listing(const std::string& slot) {
    std::vector<std::string> names;
    if (DIR* d = opendir(slot.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    // readdir promises no order, so the names are sorted before any line is built.
    std::sort(names.begin(), names.end());
    size_t width = 28;
    // The 2 extra columns hold a directory's slash and at least one space before the size. A
    // 30-character name gives width 32, so the resize below only pads and does not cut a name.
    for (const std::string& n : names) width = std::max(width, n.size() + 2);
    std::vector<std::string> lines;
    for (const std::string& n : names) {
        struct stat st;
        std::string path = slot + "/" + n;
        // lstat describes a symbolic link itself, not its target. A file that vanished since the
        // directory was read is left out.
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string line = S_ISDIR(st.st_mode) ? n + "/" : n;
        line.resize(width, ' ');
        char size[64];
        if (S_ISDIR(st.st_mode)) {
            snprintf(size, sizeof size, "(directory)");
        } else {
            snprintf(size, sizeof size, "%10lld bytes", (long long)st.st_size);
        }
        lines.push_back(line + size);
    }
    return lines;
}

namespace {

// The status of the log's last "called kavro_finish(N)" line.
void note_finish_status(RUN_OUTCOME& o, const std::string& log) {
    std::string msg = last_message(log, "called kavro_finish(");
    if (msg.empty()) return;
    o.finish_seen = true;
    // atoi stops at the closing parenthesis, so only the number is read, with its sign if it has
    // one.
    o.finish_status = atoi(msg.c_str() + strlen("called kavro_finish("));
}

}  // namespace

void print_summary(FILE* out, RUN_OUTCOME o, const std::string& slot, const std::string& log,
                   const std::string& timeline, bool removing) {
    // Has to come before outcome_text, which compares the noted status with the exit status. o is
    // a copy, so the caller's outcome stays as it was.
    note_finish_status(o, log);
    std::string reason = outcome_reason(o, log, read_whole_file(slot + "/client_transcript.jsonl"));
    fprintf(out, "\nSummary\n  keldrun: %s\n", outcome_text(o, reason).c_str());
    if (!removing) {
        fprintf(out, "  files left in the slot %s:\n", slot.c_str());
        for (const std::string& line : slot_listing(slot)) fprintf(out, "    %s\n", line.c_str());
        fprintf(out, "  the log: %s/stderr.txt\n", slot.c_str());
        if (!timeline.empty()) fprintf(out, "  the timeline: %s\n", timeline.c_str());
    }
    fflush(out);
}
