// The two answers keldrun gives without starting a job: "--help" (how to
// call it) and "--version". The client never passes either word, so
// noticing them changes nothing for a job; any other argument keeps its
// meaning. Thread rules: none; called from main before anything starts.
#pragma once

#include <cstdio>

enum { INFO_NONE = 0, INFO_HELP = 1, INFO_VERSION = 2 };

// INFO_HELP or INFO_VERSION when an argument in an option's place (not the
// value of "--trickle", "--nthreads" or "--vmimage") is exactly "--help" or
// "-h", "--version" or "-V", the first one found; INFO_NONE otherwise.
int info_request(int argc, const char* const* argv);

const char* help_text();
// "keldrun 7.5.26092", without a line feed.
const char* version_line();

// Prints the text for request to out; 0 on success, 1 when it could not be
// written (a full disk or a closed stdout must not look like success).
int print_info(int request, FILE* out);
