// Process probe: whether a process id is in use.
//
// A process owned by another user counts as existing (kill fails with EPERM,
// not ESRCH). Ids 0 and below name process groups, not a process: false.
// Any thread.
#pragma once

#include <sys/types.h>

bool process_exists(pid_t pid);
