// The client's messages to the application: heartbeats (with the working set
// sizes and the network suspension) and control requests. They turn into
// RUNTIME_STATUS flags, and with direct_control into actions.
//
// Threads: the timer thread (and the fork_worker monitor) only.
#pragma once

// Reads one heartbeat message, if waiting, and applies it.
void handle_heartbeat_msg();
// Applies the text of one heartbeat message.
void apply_heartbeat_msg(const char* text);
// Applies the text of one control message, holding the control mutex.
void apply_control_msg(const char* text);

// True when the client counts as dead at the current tick; prints why.
bool client_is_dead();

// With multi_process, stops every descendant; with wait, then holds the
// calling thread while the job stays suspended.
void suspend_activities(bool wait);

// Timer thread: asks the main thread to end the process with status.
void request_exit(int status);
