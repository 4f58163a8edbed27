// The wrapper's command line: "--trickle", "--nthreads", "--vmimage" and
// "--register_only". Everything else on the line is ignored, but kept so that
// start-up can say so in the log: a misspelled option must not pass unseen.
#pragma once

#include <string>
#include <vector>

struct WRAPPER_OPTIONS {
    double trickle_interval = 0;         // seconds between trickle-ups; 0 = none
    double thread_count = 0;             // when non-zero, decides the VM's CPU count
    int image_index = 0;                 // when non-zero, the disk is "vm_image_<n>.vdi"
    bool register_only = false;          // stop once the VM is registered
    std::vector<std::string> ignored;    // arguments that are no option, in order
    std::vector<std::string> valueless;  // options that ended the line without a value
};

// Scans argv[1..argc-1]. An option whose value would lie past the end of the
// line is ignored rather than read beyond argv, and kept in valueless: start-up
// logs it once standard error is the slot's log.
void parse_options(int argc, const char* const* argv, WRAPPER_OPTIONS& opts);
