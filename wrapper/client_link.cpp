// JOB_EXIT constructors.
#include "wrapper/client_link.h"

// Builds records that merely describe how the job ends; has_reason keeps a null reason distinct
// from an empty one.
JOB_EXIT JOB_EXIT::finish(int status) {
    JOB_EXIT e;
    e.kind = FINISH;
    e.status = status;
    return e;
}

JOB_EXIT JOB_EXIT::retry_later(const char* reason, bool notice) {
    JOB_EXIT e;
    e.kind = TEMPORARY_EXIT;
    e.delay = RETRY_DELAY;
    e.has_reason = reason != nullptr;
    e.reason = reason ? reason : "";
    e.notice = notice;
    return e;
}
