// The client's messages to the application: heartbeats (with the working set
// sizes and the network suspension) and control requests. They turn into
// RUNTIME_STATUS flags, and with direct_control into actions that the caller
// carries out.
//
// Threads: the timer thread (and the fork_worker monitor) only.
#pragma once

#include "api/end_cause.h"

#include "api/exit_status.h"

// Reads one heartbeat message, if waiting, and applies it.
void handle_heartbeat_msg();
// Applies the text of one heartbeat message.
void apply_heartbeat_msg(const char* text);
// What a control message leaves its caller to carry out: with
// direct_control, a quit or abort outside a critical section ends the process.
class CONTROL_ACTION {
  public:
    bool exit = false;
    int status = EXIT_OK;
    END_CAUSE cause = CAUSE_UNKNOWN;
};

// Applies the text of one control message, holding the control mutex.
CONTROL_ACTION apply_control_msg(const char* text);

// True when the client counts as dead at the current tick; prints why.
bool client_is_dead();
