// The client link bound to the real runtime: flags from RUNTIME_STATUS,
// reports and trickles through the runtime's calls, exits through
// kavro_finish and temporary_exit.
#include "api/app_init_data.h"
#include "api/runtime.h"
#include "api/runtime_status.h"
#include "api/status_reports.h"
#include "api/termination_signals.h"
#include "api/trickle.h"
#include "api/verdict.h"
#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "wrapper/client_link.h"

static CLIENT_FLAGS read_runtime_flags() {
    CLIENT_FLAGS f;
    f.heartbeat_lost = runtime_status.heartbeat_lost != 0;
    f.client_gone = f.heartbeat_lost && client_found_gone();
    f.quit_requested = runtime_status.quit_requested != 0;
    f.abort_requested = runtime_status.abort_requested != 0;
    f.suspended = runtime_status.suspended != 0;
    f.prefs_changed = runtime_status.prefs_changed != 0;
    f.network_suspended = runtime_status.network_suspended != 0;
    f.stop_signal = termination_signal();
    return f;
}

// When the restart request cannot be written, going on would clean the VM
// away and finish as if the job were done. Ending with 0 and no finish marker
// is how a quit ends: the client starts the job again, and the VM, kept
// registered with its snapshot, resumes it.
[[noreturn]] static void end_unfinished(int rc) {
    log_msg(
        "ERROR: the request to run this job again later could not be written (%d, %s). The VM "
        "is kept for the restart, and keldrun ends without finishing the job.\n",
        rc, error_text(rc));
    runtime_exit(0);
}

static bool exit_through_runtime(const JOB_EXIT& e) {
    set_end_cause(e.cause, e.step.empty() ? nullptr : e.step.c_str());
    if (e.has_code) set_end_code(e.code);
    if (e.kind == JOB_EXIT::FINISH) kavro_finish(e.status);
    if (e.kind == JOB_EXIT::TEMPORARY_EXIT) {
        end_unfinished(
            temporary_exit(e.delay, e.has_reason ? e.reason.c_str() : nullptr, e.notice));
    }
    return false;
}

void bind_runtime_client_link(CLIENT_LINK& l) {
    l.read_flags = read_runtime_flags;
    l.clear_prefs_changed = [] { runtime_status.prefs_changed = 0; };
    l.report_status = report_app_status;
    l.report_status_ex = report_app_status_ex;
    l.time_to_checkpoint = time_to_checkpoint;
    l.checkpoint_completed = [] { checkpoint_completed(); };
    l.send_trickle_up = send_trickle_up;
    l.reload_init_data = [](APP_INIT_DATA& aid) {
        reload_init_data();
        get_init_data(aid);
    };
    l.web_graphics_url = web_graphics_url;
    l.remote_desktop_addr = remote_desktop_addr;
    l.exit_job = [&l](const JOB_EXIT& e) {
        if (l.publish_verdict_facts) l.publish_verdict_facts();
        return exit_through_runtime(e);
    };
}
