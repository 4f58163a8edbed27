// Status messages, checkpoint accounting and graphics reports.
#include "api/status_reports.h"

#include <cmath>
#include <cstdio>

#include "api/critical_section.h"
#include "api/runtime_state.h"
#include "lib/error_codes.h"
#include "lib/mutex.h"
#include "lib/string_helpers.h"

namespace {

// Both threads post into app_status, a channel with room for one writer.
MUTEX app_status_mutex;

class PENDING_TEXT {
  public:
    MUTEX mutex;
    char text[256] GUARDED_BY(mutex) = "";
    bool pending GUARDED_BY(mutex) = false;
};

PENDING_TEXT pending_url, pending_addr;

bool post_app_status(const char* text) {
    SHMEM_BLOCK* block = attached_block();
    if (!block) return true;
    MUTEX_LOCK hold(app_status_mutex);
    return post_msg(block->app_status, text);
}

void set_pending(PENDING_TEXT& p, const char* text) {
    if (runtime_state.standalone) return;
    MUTEX_LOCK hold(p.mutex);
    strlcpy(p.text, text, sizeof p.text);
    p.pending = true;
}

// Sends p only into an empty channel; true when it was sent.
bool send_pending(PENDING_TEXT& p, MESSAGE_CHANNEL& channel, const char* tag) {
    MUTEX_LOCK hold(p.mutex);
    if (!p.pending || channel_is_full(channel)) return false;
    char msg[MSG_TEXT_SIZE];
    snprintf(msg, sizeof msg, "<%s>%s</%s>", tag, p.text, tag);
    post_msg(channel, msg);
    p.pending = false;
    return true;
}

// NaN is not 0, so it is reported.
bool reported(double x) {
    return !(x == 0);
}

// Appends to buf, which must already hold a terminated string. A count of 0 leaves its element
// out, and strlcat cuts whatever does not fit in size.
void append_network_bytes(char* buf, size_t size, double sent, double received) {
    char line[128];
    if (reported(sent)) {
        snprintf(line, sizeof line, "<bytes_sent>%f</bytes_sent>\n", sent);
        strlcat(buf, line, size);
    }
    if (reported(received)) {
        snprintf(line, sizeof line, "<bytes_received>%f</bytes_received>\n", received);
        strlcat(buf, line, size);
    }
}

}  // namespace

void format_app_status(char* buf, size_t size, double cpu, double checkpoint_cpu,
                       double fraction_done, int other_pid, double bytes_sent,
                       double bytes_received) {
    // Starts the text afresh, so buf needs no preparation. Six decimals with an exponent: 1.5 is
    // written as 1.500000e+00.
    snprintf(buf, size,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu, checkpoint_cpu, fraction_done);
    char line[128];
    if (other_pid) {
        snprintf(line, sizeof line, "<other_pid>%d</other_pid>\n", other_pid);
        strlcat(buf, line, size);
    }
    append_network_bytes(buf, size, bytes_sent, bytes_received);
}

// The fraction goes out as given. It is not scaled to the job's fraction range as in
// send_timer_status_msg.
int report_app_status_ex(double cpu, double checkpoint_cpu, double fraction_done, int other_pid,
                         double bytes_sent, double bytes_received) {
    if (runtime_state.standalone) return 0;
    char msg[MSG_CHANNEL_SIZE];
    format_app_status(msg, sizeof msg, cpu, checkpoint_cpu, fraction_done, other_pid, bytes_sent,
                      bytes_received);
    return post_app_status(msg) ? 0 : ERR_WRITE;
}

int report_app_status(double cpu, double checkpoint_cpu, double fraction_done) {
    // The zeros leave out the other_pid and network lines, so only the first three elements are
    // sent.
    return report_app_status_ex(cpu, checkpoint_cpu, fraction_done, 0, 0, 0);
}

// An init period of 60 with a minimum of 120 gives 120. The fallback matters because a countdown
// refilled with 0 would make a checkpoint due again a second later.
int checkpoint_period() {
    int period = (int)runtime_state.init_checkpoint_period;
    if (period < runtime_state.min_checkpoint_period) period = runtime_state.min_checkpoint_period;
    return period == 0 ? 300 : period;
}

// Only a true result opens a critical section, so checkpoint_completed must follow true and must
// not follow false.
bool time_to_checkpoint() {
    if (!runtime_state.checkpoint_due) return false;
    begin_critical_section();
    return true;
}

int checkpoint_completed() {
    double cpu = job_cpu_time();
    // One sample serves both figures, so the CPU time at the checkpoint and the reported CPU time
    // agree.
    runtime_state.last_reported_cpu_time = cpu;
    runtime_state.last_checkpoint_cpu_time = cpu;
    // Refilled before checkpoint_due is cleared. In the other order the timer thread could count
    // down from the old, spent value and mark a checkpoint due at once.
    runtime_state.seconds_until_checkpoint = checkpoint_period();
    end_critical_section();
    runtime_state.checkpoint_due = false;
    return 0;
}

// Lengthens the current wait but never shortens it: with 100 seconds left, 300 raises the wait to
// 300, while 60 leaves it at 100 and counts only from the next refill.
int set_min_checkpoint_period(int seconds) {
    runtime_state.min_checkpoint_period = seconds;
    if (seconds > runtime_state.seconds_until_checkpoint) {
        runtime_state.seconds_until_checkpoint = seconds;
    }
    return 0;
}

// Stored unchecked. A negative value keeps the fraction out of the timer's status messages.
int set_fraction_done(double fraction) {
    runtime_state.fraction_done = fraction;
    return 0;
}

double get_fraction_done() {
    return runtime_state.fraction_done;
}

// Takes no sample: the figure is the one last stored by send_timer_status_msg or
// checkpoint_completed.
int get_cpu_time(double& cpu) {
    cpu = runtime_state.last_reported_cpu_time;
    return 0;
}

double get_elapsed_time() {
    // timer_tick counts a tick each 0.1 s while not suspended, so 25 ticks are 2.5 seconds.
    return runtime_state.running_tick_count * 0.1;
}

void set_network_bytes(double sent, double received) {
    runtime_state.bytes_sent = sent;
    runtime_state.bytes_received = received;
}

// Clearing have_network discards an earlier grant, so network_poll reports waiting until it is set
// anew.
void need_network() {
    runtime_state.want_network = 1;
    runtime_state.have_network = 0;
}

// True means the network is not there yet and the caller should go on waiting.
bool network_poll() {
    return runtime_state.have_network == 0;
}
// Later status messages no longer carry want_network; have_network keeps its value.
void end_network_use() {
    runtime_state.want_network = 0;
}

void web_graphics_url(const char* url) {
    set_pending(pending_url, url);
}
void remote_desktop_addr(const char* addr) {
    set_pending(pending_addr, addr);
}

void checkpoint_countdown() {
    // The count stands still while a checkpoint is due, until checkpoint_completed refills it.
    if (runtime_state.checkpoint_due) return;
    runtime_state.seconds_until_checkpoint.add(-1);
    if (runtime_state.seconds_until_checkpoint <= 0) runtime_state.checkpoint_due = true;
}

void send_timer_status_msg() {
    RUNTIME_STATE& s = runtime_state;
    // Done before the standalone return, so get_cpu_time has a current figure without a client
    // too.
    s.last_reported_cpu_time = job_cpu_time();
    if (s.standalone) return;
    char msg[MSG_CHANNEL_SIZE], line[128];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             (double)s.last_reported_cpu_time, (double)s.last_checkpoint_cpu_time);
    if (s.want_network) strlcat(msg, "<want_network>1</want_network>\n", sizeof msg);
    double fraction = s.fraction_done;
    if (fraction >= 0) {
        // Maps the application's 0 to 1 onto its share of the job: with a start of 0.5 and an end
        // of 1, a fraction of 0.5 is sent as 0.75.
        double start = s.fraction_done_start, end = s.fraction_done_end;
        snprintf(line, sizeof line, "<fraction_done>%e</fraction_done>\n",
                 start + fraction * (end - start));
        strlcat(msg, line, sizeof msg);
    }
    append_network_bytes(msg, sizeof msg, s.bytes_sent, s.bytes_received);
    // A refused message is simply dropped, since a later one carries newer figures.
    post_app_status(msg);
}

void send_pending_graphics() {
    SHMEM_BLOCK* block = attached_block();
    if (!block) return;
    // The channel holds one message, so a URL sent now makes the address wait for a later second.
    if (send_pending(pending_url, block->graphics_info, "web_graphics_url")) return;
    send_pending(pending_addr, block->graphics_info, "remote_desktop_addr");
}
