// Process probe through kill with signal 0.
#include "lib/process_helpers.h"

#include <errno.h>
#include <signal.h>

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}
