// What the demo prints. On a terminal: one progress line kept at the bottom
// and rewritten in place, with event lines scrolling above it. Elsewhere
// (a pipe, a file, a test): event lines only, each on its own line, so the
// output can be read back line by line. Single-threaded.
#pragma once

#include <cstdio>
#include <string>

#include "tools/demo/demo_events.h"

class DEMO_DISPLAY {
  public:
    FILE* out = stdout;
    bool terminal = false;
    bool progress_shown = false;
    std::string shown;  // the progress line as last drawn

    // "[m:ss] text" on a line of its own.
    void event(double seconds, const std::string& text);
    // Rewrites the progress line (terminal only).
    void progress(double seconds, const DEMO_PROGRESS& p, const std::string& vm_state);
    // Ends the progress line so that what follows starts on a fresh line.
    void close_progress();
};

// "m:ss" for a number of seconds.
std::string clock_text(double seconds);
