// The wrapper's command line: the job's options "--trickle", "--nthreads",
// "--vmimage", "--register_only" and "--query_every_second", and the hand-run requests "--help",
// "--version", "--check-job" (with "--disk-image" and "--no-disk-image") and "--check-host". One
// table of these options serves the scan, the help's value skipping and the nearest-option hint. An
// option that takes a value reads the next argument, or the text after
// '=' ("--trickle=60"). Anything else on the line is kept, so that start-up
// can say so in the log and a person at a terminal is told at once: a
// misspelled option must not pass unseen. "--explain [--csv] PATH..." reads
// jobs' logs: its paths are the arguments that are no option.
#pragma once

#include <string>
#include <vector>

enum { INFO_NONE = 0, INFO_HELP = 1, INFO_VERSION = 2 };
enum { CHECK_NONE = 0, CHECK_JOB = 1, CHECK_HOST = 2, CHECK_EXPLAIN = 3 };

// A value an option could not use, and why.
struct BAD_OPTION_VALUE {
    std::string option;
    std::string value;
    std::string why;  // "is not a number of seconds, 0 or more"
};

struct WRAPPER_OPTIONS {
    double trickle_interval = 0;         // seconds between trickle-ups; 0 = none
    double thread_count = 0;             // when non-zero, decides the VM's CPU count
    int image_index = 0;                 // when non-zero, the disk is "vm_image_<n>.vdi"
    bool register_only = false;          // stop once the VM is registered
    int info = INFO_NONE;                // the first "--help" or "--version"
    int check = CHECK_NONE;              // the first "--check-job" or "--check-host"
    std::string job_file;                // the file after "--check-job", "" for the default
    std::string disk_image;              // "--disk-image": the image a job check looks for
    bool no_disk_image = false;          // "--no-disk-image": the check leaves the image be
    bool query_every_second = false;     // ask VirtualBox for the VM's state every second
    std::vector<std::string> ignored;    // arguments that are no option, in order
    std::vector<std::string> valueless;  // options that ended the line without a value
    std::vector<BAD_OPTION_VALUE> bad_values;
    std::vector<std::string> check_job_only;  // options of "--check-job" given without it

    // "--explain": the files and directories to read; "--csv": one row per log.
    std::vector<std::string> explain_paths;
    bool csv = false;
    // Options given without the one they go with ("--csv" alone).
    std::vector<std::string> misuses;
};

// Scans argv[1..argc-1]. An option whose value would lie past the end of the
// line is ignored rather than read beyond argv, and kept in valueless; a value
// that is no number of the option's kind leaves the option unset and is kept
// in bad_values. Start-up logs both once standard error is the slot's log.
// After "--explain", a "--" makes every later argument a path.
void parse_options(int argc, const char* const* argv, WRAPPER_OPTIONS& opts);

// True when the line held anything the scan could not use.
bool has_usage_problems(const WRAPPER_OPTIONS& opts);

// The known option nearest to arg (its part before any '='), such as
// "--check-job" for "--chek-job"; "" when none is near enough to be meant.
std::string nearest_option(const std::string& arg);

// Every option name the scan knows, short forms included, in table order.
std::vector<std::string> known_option_names();

// The most usage problems named one by one; a last line counts the rest, so
// that no command line can fill the slot's log.
constexpr size_t USAGE_LINES_MAX = 20;

// The usage problems as lines for a person ("unknown option '--chek-job';
// did you mean '--check-job'?"), without the program name or a newline.
std::vector<std::string> usage_problem_lines(const WRAPPER_OPTIONS& opts);

// The same problems as lines for the slot's log, when a client started
// keldrun and the job goes on without them ("Ignoring unknown option
// '--nthread' (did you mean '--nthreads'?).").
std::vector<std::string> option_log_lines(const WRAPPER_OPTIONS& opts);
