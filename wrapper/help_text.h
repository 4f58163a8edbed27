// The two answers keldrun gives without starting a job: "--help" (how to
// call it) and "--version". The client never passes either word, so
// noticing them changes nothing for a job; parse_options finds them on the
// command line. Thread rules: none; called from main before anything starts.
#pragma once

#include <cstdio>

#include "wrapper/options.h"

const char* help_text();
// "keldrun 7.5.26092", without a line feed.
const char* version_line();

// Prints the text for request to out; 0 on success, 1 when it could not be
// written (a full disk or a closed stdout must not look like success).
int print_info(int request, FILE* out);
