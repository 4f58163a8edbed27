// Turns what a job writes into what the demo shows: keldrun's log lines
// become event texts, the client transcript's lines become events and
// progress figures. Pure functions over one line each, so the display needs
// no knowledge of the formats.
#pragma once

#include <string>

// The figures of the progress line, updated from the transcript.
class DEMO_PROGRESS {
  public:
    double cpu_time = 0;  // the job's CPU time as last reported to the client
    double fraction_done = 0;
    bool reported = false;  // at least one status report was seen
    bool vm_created = false;
    int finish_status = 0;
    bool finish_seen = false;
    bool powering_off = false;  // keldrun itself is stopping the VM
};

// The status keldrun ends the job with, in the words the demo uses for it
// everywhere: "exit status N", or for a code that is no exit status itself
// (an error code, a VM status above 255) "error -112 (exit status 144)".
std::string finish_status_text(int status);

// The message part of a keldrun log line: the text after its
// "DATE TIME (PID): " or "TIME (PID): " prefix, or "" for a line without one.
std::string log_message(const std::string& line);

// True when the log line is worth an event line; event receives its text.
bool log_line_event(const std::string& line, DEMO_PROGRESS& progress, std::string& event);

// True when the transcript line is worth an event line. Status reports
// update progress and give no event.
bool transcript_line_event(const std::string& line, DEMO_PROGRESS& progress, std::string& event);

// The decoded "msg" string of a transcript line ("" when there is none).
std::string transcript_message(const std::string& line);

// The "t" of a transcript line: seconds since the application started.
double transcript_time(const std::string& line);

// The client's request word of a transcript line ("suspend", ...), or "".
std::string transcript_request(const std::string& line);

// The failure an event line tells of ("keldrun: VM Premature Shutdown
// Detected.", "keldrun: Error in ..."), or "" for an event that is none.
std::string failure_of_event(const std::string& event);

// The state a VM that crashed was left in ("aborted", "gurumeditation"), or
// "" for an event that tells of no crash.
std::string crash_of_event(const std::string& event);
