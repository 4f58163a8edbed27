// RUNTIME_OPTIONS: the switches an application gives runtime_init. Each is 0
// or 1; runtime_init copies the record and nothing changes it afterwards
// except runtime_init itself (standalone mode, the fork_worker child).
#pragma once

class RUNTIME_OPTIONS {
  public:
    int normal_priority = 0;  // stored only
    int is_main_program = 0;  // lock file; "kavro_finish_called" on status 0
    int watch_heartbeat = 0;  // check that the client is alive
    int trickle_ups = 0;
    int trickle_downs = 0;
    int process_control = 0;  // read control_request
    int status_messages = 0;  // the timer thread reports status once a second
    int direct_control = 0;   // the runtime itself quits, aborts and suspends
    int fork_worker = 0;      // a child does the work, the parent relays control
    int multi_process = 0;    // suspend/resume/exit act on every descendant
};
