// The process-wide RUNTIME_STATUS.
#include "api/runtime_status.h"

// Keeps the shared status record and copies it out member by member.
RUNTIME_STATUS runtime_status;

int get_status(RUNTIME_STATUS& status) {
    status = runtime_status;
    return 0;
}
