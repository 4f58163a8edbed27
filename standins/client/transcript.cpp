// JSON records of the stand-in client.
#include "standins/client/transcript.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

// Writes one JSON object per line for each message recorded, and a single JSON object for the
// outcome of a run. Strings from outside go through append_json_string, which adds the quotes and
// escapes, so a message with newlines still takes one line. The client calls read_slot_markers
// before write_summary, because the summary prints the marker fields it fills in.
void append_json_string(std::string& out, const char* text) {
    out += '"';
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't test as below 0x20 where char
    // is signed.
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\t') {
            out += "\\t";
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += (char)*p;
        }
    }
    out += '"';
}

void write_transcript_line(FILE* f, double t, const char* dir, const char* channel,
                           const char* msg) {
    if (!f) return;
    char head[64];
    snprintf(head, sizeof head, "{\"t\":%.3f,\"dir\":", t);
    std::string line = head;
    append_json_string(line, dir);
    line += ",\"channel\":";
    append_json_string(line, channel);
    line += ",\"msg\":";
    append_json_string(line, msg);
    line += "}\n";
    fputs(line.c_str(), f);
    // Flushed per line, so lines already written survive if the client is killed.
    fflush(f);
}

void read_slot_markers(const std::string& slot_dir, CLIENT_SUMMARY& summary) {
    summary.finish_called = access((slot_dir + "/kavro_finish_called").c_str(), F_OK) == 0;
    std::ifstream in(slot_dir + "/kavro_temporary_exit");
    // An existing but empty file still counts: the summary then shows [] instead of null.
    summary.has_temporary_exit = (bool)in;
    std::string line;
    // The count is tested first, so a fourth line is never stored.
    while (summary.temporary_exit_lines < 3 && std::getline(in, line)) {
        summary.temporary_exit[summary.temporary_exit_lines++] = line;
    }
}

bool write_summary(const std::string& path, const CLIENT_SUMMARY& s) {
    std::string out = "{\"ran\":";
    out += s.ran ? "true" : "false";
    out += ",\"exit_status\":" + std::to_string(s.exit_status);
    out += ",\"signal\":" + std::to_string(s.signal);
    out += std::string(",\"timed_out\":") + (s.timed_out ? "true" : "false");
    out += std::string(",\"interrupted\":") + (s.interrupted ? "true" : "false");
    out += std::string(",\"finish_called\":") + (s.finish_called ? "true" : "false");
    out += ",\"temporary_exit\":";
    if (!s.has_temporary_exit) {
        out += "null";
    } else {
        out += "[";
        for (int i = 0; i < s.temporary_exit_lines; i++) {
            if (i) out += ",";
            append_json_string(out, s.temporary_exit[i].c_str());
        }
        out += "]";
    }
    out += ",\"last_status\":";
    append_json_string(out, s.last_status.c_str());
    char secs[32];
    snprintf(secs, sizeof secs, "%.3f", s.seconds);
    out += std::string(",\"seconds\":") + secs + "}\n";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fputs(out.c_str(), f) >= 0;
    // Buffered text may fail to be written only at fclose, so its result counts too; it comes
    // first so the file is closed even after a failed fputs.
    return fclose(f) == 0 && ok;
}
