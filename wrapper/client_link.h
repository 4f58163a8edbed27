// The client-application runtime as the wrapper sees it: the flags the timer
// thread sets, the status and trickle calls, and the two ways the job ends.
// bind_runtime_client_link() fills it with the real runtime; unit tests fill
// it with fakes, so the loop's steps run without a client or a process exit.
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "api/end_cause.h"

class APP_INIT_DATA;

// The runtime's control flags, read at the moment a step needs one.
struct CLIENT_FLAGS {
    bool heartbeat_lost = false;
    bool client_gone = false;  // with heartbeat_lost: the client's process ended
    bool quit_requested = false;
    bool abort_requested = false;
    bool suspended = false;
    bool prefs_changed = false;
    bool network_suspended = false;
    // SIGTERM, SIGINT or SIGHUP asked keldrun to stop (0: none did); it
    // stops as on a quit.
    int stop_signal = 0;
};

// Seconds after which the client runs again a job the wrapper gave back.
constexpr int RETRY_DELAY = 86400;

// How the job ends: kavro_finish(status) or temporary_exit(delay, reason, notice),
// and why: every end names its cause for the verdict line, e.g.
// JOB_EXIT::finish(194).because(CAUSE_CLIENT_ABORT).
struct JOB_EXIT {
    enum KIND { NONE, FINISH, TEMPORARY_EXIT };
    KIND kind = NONE;
    int status = 0;
    int delay = 0;
    bool has_reason = false;  // a temporary exit without a reason passes null
    std::string reason;
    bool notice = false;
    END_CAUSE cause = CAUSE_UNKNOWN;
    std::string step;  // the VBoxManage step that decided the end, if one did
    bool has_code = false;
    long long code = 0;  // keldrun's result code, when not the exit status

    static JOB_EXIT finish(int status);
    static JOB_EXIT retry_later(const char* reason, bool notice = false);
    bool ends() const { return kind != NONE; }
    // The same exit with its cause (and the step that decided it, or null).
    JOB_EXIT because(END_CAUSE why, const char* decided_by = nullptr) const;
    // The same exit with keldrun's own result code, e.g. a retry's deciding code.
    JOB_EXIT with_code(long long result_code) const;
};

struct CLIENT_LINK {
    std::function<CLIENT_FLAGS()> read_flags;
    std::function<void()> clear_prefs_changed;
    std::function<int(double cpu, double checkpoint_cpu, double fraction)> report_status;
    std::function<int(double cpu, double checkpoint_cpu, double fraction, int other_pid,
                      double bytes_sent, double bytes_received)>
        report_status_ex;
    std::function<bool()> time_to_checkpoint;
    std::function<void()> checkpoint_completed;
    std::function<int(const char* variety, const char* text)> send_trickle_up;
    // Re-reads init_data.xml and copies it into the given record.
    std::function<void(APP_INIT_DATA&)> reload_init_data;
    std::function<void(const char*)> web_graphics_url;
    std::function<void(const char*)> remote_desktop_addr;
    // Carries out an exit. The real runtime never returns (an exit whose
    // restart request cannot be written ends the process unfinished). A fake
    // returns true to say the job is over and the caller must stop, or false
    // to let it go on.
    std::function<bool(const JOB_EXIT&)> exit_job;
    // Hands the job's current facts (VM state, times, checkpoints) to the
    // verdict line; set by the entry function, empty in unit tests.
    std::function<void()> publish_verdict_facts;
};

// The one way a step's decision ends the job: carries out e when it ends
// the job. True when the caller must stop (only a fake exit gets here).
bool ended(CLIENT_LINK& link, const JOB_EXIT& e);

// The real runtime's functions. The link must stay where it is: its exit
// reads the link's own publish_verdict_facts.
void bind_runtime_client_link(CLIENT_LINK& link);
