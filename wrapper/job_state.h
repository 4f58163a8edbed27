// The job's own bookkeeping, owned by the entry function for the whole run
// and handed to the supervision loop. Main thread only.
#pragma once

#include <set>
#include <string>

#include "wrapper/trigger_files.h"

// A pause VirtualBox made itself on a runtime error, while it lasts.
struct VIRTUALBOX_PAUSE {
    bool active = false;              // paused by VirtualBox, or being resumed from it
    std::string error_id;             // "DrvVD_DISKFULL", "HostMemoryLow", ...
    double held = 0;                  // seconds of it counted so far
    double last_seen = 0;             // wall time of the last look at it
    double next_try = 0;              // `held` at which a resume is tried next
    double delay = 0;                 // between the last two tries
    bool told = false;                // the volunteer has been told of this one
    std::set<std::string> explained;  // error ids explained in full
};

struct JOB_STATE {
    double elapsed_time = 0;          // wall time run while not suspended, over restarts
    double job_cpu_time = 0;          // start_cpu_time plus the VM's own CPU time
    double start_cpu_time = 0;        // from the checkpoint file at start
    double last_checkpoint_time = 0;  // elapsed time of the last snapshot
    // The job's CPU time at the last snapshot: what the client is told as the
    // checkpoint's CPU time, so it never exceeds job_cpu_time.
    double last_checkpoint_cpu_time = 0;
    double fraction_done = 0;
    double checkpoint_offset = 0;  // delays the first snapshot only
    double trickle_interval = 0;
    double thread_count = 0;
    int image_index = 0;
    double last_report_time = 0;
    double last_trickle_time = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    double net_poll_countdown = 600;
    bool net_report_pending = false;
    int loop_count = 0;
    int checkpoints_taken = 0;               // snapshots taken in this run
    double completion_seen_at = 0;           // when the completion trigger was first seen
    std::set<std::string> trigger_warnings;  // trigger names already warned about
    TRICKLE_QUEUE trickles;                  // trickle-ups waiting for the client, oldest first
    VIRTUALBOX_PAUSE virtualbox_pause;
};
