// JOB_EXIT constructors.
#include "wrapper/client_link.h"

// Builds exit decisions as plain values and carries them out in one place. A step starts with
// finish or retry_later, and because and with_code return extended copies, so calls can be
// chained; nothing ends until ended gets the value.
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

JOB_EXIT JOB_EXIT::because(END_CAUSE why, const char* decided_by) const {
    JOB_EXIT e = *this;
    e.cause = why;
    e.step = decided_by ? decided_by : "";
    return e;
}

JOB_EXIT JOB_EXIT::with_code(long long result_code) const {
    JOB_EXIT e = *this;
    e.has_code = true;
    e.code = result_code;
    return e;
}

bool ended(CLIENT_LINK& link, const JOB_EXIT& e) {
    // A NONE exit stops at the first test, so exit_job is not called.
    return e.ends() && link.exit_job(e);
}
