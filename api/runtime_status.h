// RUNTIME_STATUS: the flags the runtime's timer thread sets from the client's
// messages for the application to poll, and get_status().
//
// Writers: the timer thread sets every field; the application clears
// prefs_changed after acting on it; runtime_init clears heartbeat_lost,
// suspended, quit_requested and abort_requested. Any thread may read.
#pragma once

#include "api/relaxed.h"

class RUNTIME_STATUS {
  public:
    RELAXED<int> heartbeat_lost;  // the client was found dead
    RELAXED<int> suspended;
    RELAXED<int> quit_requested;
    RELAXED<int> prefs_changed;
    RELAXED<int> abort_requested;
    RELAXED<double> wss;
    RELAXED<double> max_wss;
    RELAXED<int> network_suspended;
};

// The process-wide record, read directly by the application.
extern RUNTIME_STATUS runtime_status;

// Copies the record; always 0.
int get_status(RUNTIME_STATUS& status);
