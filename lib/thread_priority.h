// The nice value of a whole process. On Linux a nice value belongs to each
// thread, and setpriority(PRIO_PROCESS, pid, ...) reaches only the thread
// whose id is pid; a process's other threads (a VM's CPU threads among them)
// are reached one by one through /proc/<pid>/task.
#pragma once

struct NICE_OUTCOME {
    int threads = 0;        // threads found
    int changed = 0;        // set to the value now
    int refused = 0;        // the system would not set them
    int refusal_errno = 0;  // why, for the first refused one
};

// Sets every thread of `pid` whose nice value differs from `nice` to it;
// threads already there are left alone, so a repeat reaches only new ones.
NICE_OUTCOME set_process_nice(int pid, int nice);

// The nice value of one thread, or -100 when it cannot be read.
int thread_nice(int tid);
