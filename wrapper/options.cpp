// Command-line scanning for the wrapper.
#include "wrapper/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static bool has_value(int i, int argc, const char* name, WRAPPER_OPTIONS& opts) {
    if (i + 1 < argc) return true;
    opts.valueless.push_back(name);
    return false;
}

void parse_options(int argc, const char* const* argv, WRAPPER_OPTIONS& opts) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (!strcmp(arg, "--trickle")) {
            if (has_value(i, argc, arg, opts)) opts.trickle_interval = atof(argv[++i]);
        } else if (!strcmp(arg, "--nthreads")) {
            if (has_value(i, argc, arg, opts)) opts.thread_count = atof(argv[++i]);
        } else if (!strcmp(arg, "--vmimage")) {
            if (has_value(i, argc, arg, opts)) opts.image_index = atoi(argv[++i]);
        } else if (!strcmp(arg, "--register_only")) {
            opts.register_only = true;
        } else {
            opts.ignored.push_back(arg);
        }
    }
}
