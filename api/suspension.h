// Suspending the job's own activities under direct_control: the descendant
// processes stop (multi_process), and the caller may be held until the job
// is resumed. Used by the control messages and the end of a critical section.
#pragma once

// With multi_process, stops every descendant; with wait, then holds the
// calling thread while the job stays suspended.
void suspend_activities(bool wait);
