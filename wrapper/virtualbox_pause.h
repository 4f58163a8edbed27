// VirtualBox's own pauses. On some runtime errors (the host's disk full, its
// memory low, a network disk gone) VirtualBox suspends the VM itself, and
// suspends it again at once after a resume while the condition lasts. keldrun
// tells the volunteer once what is wrong in words they can act on, tries to
// resume at a growing interval, does not count the paused time as the job's,
// and gives the job back for later (VM kept, nothing deleted) when the pause
// lasts beyond VIRTUALBOX_PAUSE_LIMIT. A fatal runtime error is a crash, as
// the watcher reports it. Main thread only.
#pragma once

#include "wrapper/supervision_loop.h"

// Seconds of the pause before the first resume; each later try waits twice
// as long as the one before, up to LONGEST_RESUME_DELAY.
constexpr double FIRST_RESUME_DELAY = 10;
constexpr double LONGEST_RESUME_DELAY = 300;
// Seconds of one pause after which the job is given back for later.
constexpr double VIRTUALBOX_PAUSE_LIMIT = 1800;

// The loop's step while the client lets the job run: follows a pause that
// VirtualBox made, from its start to the VM running again or the job given
// back. While job.virtualbox_pause.active, the loop neither resumes the VM
// itself nor counts elapsed time.
JOB_EXIT follow_virtualbox_pause(SUPERVISOR& s);
