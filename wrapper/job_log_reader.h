// How a job ended, read from its slot's stderr.txt, for "keldrun --explain".
//
// The log holds the runs of a job one after another. Each run of this
// keldrun ends with a verdict line ("keldrun verdict: outcome=... cause=...");
// the last one is the job's, unless a later run started after it and wrote
// none. A log of an older keldrun has no verdict: its end is inferred from
// the lines keldrun itself wrote (never from the lines it quotes: VirtualBox's
// logs, a VBoxManage command's output, the guest's own lines). A file with no
// line of keldrun's is no log, and nothing is guessed from it.
//
// The verdict sits at the end of the file: read_job_end reads the last few
// kilobytes first and the whole file only when they do not settle it.
// Nothing here keeps state between files; any thread may call it.
#pragma once

#include <string>
#include <string_view>

enum JOB_LOG_READING {
    READ_VERDICT,     // the last run's verdict line
    READ_INFERRED,    // an older keldrun's log: the end read from its lines
    READ_UNFINISHED,  // keldrun's log, but its last run records no end
    READ_NOT_A_LOG,   // no line of keldrun's in it (an empty file included)
    READ_FAILED,      // could not be opened or read: error holds errno
};

// The values as the verdict line gives them (an older log's, as far as its
// lines tell; "" where they do not).
struct JOB_END {
    JOB_LOG_READING reading = READ_NOT_A_LOG;
    std::string outcome;
    std::string cause;
    std::string status;
    std::string code;
    std::string vm;
    std::string virtualbox;
    std::string elapsed;
    std::string cpu;
    std::string checkpoints;
    std::string step;
    int error = 0;
};

// The words that start a verdict line.
extern const char VERDICT_MARK[];

// One line (without its line feed) read as a verdict: true, with the fields
// of end set, when it is one whole, with outcome, cause and status. Unknown
// fields are skipped, so that a newer keldrun's line still reads.
bool parse_verdict_line(std::string_view line, JOB_END& end);

// The job's end as a whole log's text tells it.
JOB_END job_end_of_text(std::string_view text);

// The same for the file at path.
JOB_END read_job_end(const char* path);

// Bytes read from the end of a file before the whole of it.
constexpr size_t JOB_LOG_TAIL_BYTES = 8192;
