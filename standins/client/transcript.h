// The stand-in client's records: one JSON line per message that crossed the
// shared block, and the summary written when the application has ended.
#pragma once

#include <cstdio>
#include <string>

// Appends text to out as a JSON string literal, quotes included.
void append_json_string(std::string& out, const char* text);

// {"t":1.234,"dir":"in","channel":"app_status","msg":"..."}; dir is "in"
// for what the application sent, "out" for what the client sent.
void write_transcript_line(FILE* f, double t, const char* dir, const char* channel,
                           const char* msg);

class CLIENT_SUMMARY {
  public:
    bool ran = false;  // the application was started
    int exit_status = -1;
    int signal = 0;  // the signal that ended it, if any
    bool timed_out = false;
    bool interrupted = false;
    bool finish_called = false;
    bool has_temporary_exit = false;
    std::string temporary_exit[3];  // delay, reason, notice lines as found
    int temporary_exit_lines = 0;
    std::string last_status;
    double seconds = 0;
};

// Reads the slot's marker files into summary.
void read_slot_markers(const std::string& slot_dir, CLIENT_SUMMARY& summary);
// Writes the summary as one JSON object; false when the file can't be made.
bool write_summary(const std::string& path, const CLIENT_SUMMARY& summary);
