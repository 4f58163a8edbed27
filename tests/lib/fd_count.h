// Test support for the system helpers: a count of the process's open
// descriptors, to show that a helper leaks none.
#pragma once

#include <dirent.h>

inline int open_fd_count() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the listing's own descriptor
}
