// Per-thread nice values of a process (see thread_priority.h).
#include "lib/thread_priority.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>

int thread_nice(int tid) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return nice == -1 && errno != 0 ? -100 : nice;
}

NICE_OUTCOME set_process_nice(int pid, int nice) {
    NICE_OUTCOME out;
    if (pid <= 0) return out;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return out;
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        long tid = strtol(e->d_name, &end, 10);
        if (tid <= 0 || *end != '\0') continue;
        int now = thread_nice(static_cast<int>(tid));
        if (now == -100) continue;  // ended since the listing
        ++out.threads;
        if (now == nice) continue;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
            ++out.changed;
        } else if (errno != ESRCH) {
            if (out.refused++ == 0) out.refusal_errno = errno;
        }
    }
    closedir(dir);
    return out;
}
