// The timer thread loop, the SIGALRM handler and its interval timer.
#include "api/timer_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>

#include "api/control_messages.h"
#include "api/exit_status.h"
#include "api/message_prefix.h"
#include "api/runtime_exit.h"
#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/status_reports.h"
#include "api/trickle.h"
#include "api/verdict.h"
#include "lib/clock.h"

namespace {

// Sanitizers put far more on each frame than a plain build does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

// Each option is tested before take_msg, so a channel the job does not handle is never emptied
// here. Without an attached block there is nothing to read and the tick goes on.
void poll_client_channels() {
    SHMEM_BLOCK* block = attached_block();
    if (!block) return;
    const RUNTIME_OPTIONS& o = runtime_state.options;
    char text[MSG_TEXT_SIZE];
    if (o.watch_heartbeat) handle_heartbeat_msg();
    if (o.trickle_downs && take_msg(block->trickle_down, text)) handle_trickle_down_msg(text);
    if (o.process_control && take_msg(block->control_request, text)) {
        CONTROL_ACTION action = apply_control_msg(text);
        if (action.exit) {
            // The cause goes in first: once request_exit has published the request, the main
            // thread may end the process at any moment, and a later cause could miss the verdict.
            set_end_cause(action.cause);
            request_exit(action.status);
        }
    }
}

// A critical section only puts the check off, since it is made again a second later. Without
// direct_control a dead client merely sets heartbeat_lost and the process goes on.
void check_client_alive() {
    if (runtime_state.critical_section_depth > 0) return;
    if (!runtime_state.options.watch_heartbeat || !client_is_dead()) return;
    char prefix[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n",
            message_prefix(prefix, sizeof prefix));
    if (runtime_state.options.direct_control) {
        set_end_cause(runtime_state.client_gone ? CAUSE_CLIENT_GONE : CAUSE_HEARTBEAT_LOST);
        request_exit(EXIT_OK);
    } else {
        runtime_status.heartbeat_lost = 1;
    }
}

void once_a_second() {
    checkpoint_countdown();
    check_client_alive();
    const RUNTIME_OPTIONS& o = runtime_state.options;
    if (o.status_messages && !runtime_status.suspended) send_timer_status_msg();
    if (o.trickle_ups) send_trickle_up_notices();
    // The pointer is copied once, so that the null test and the call use the same function.
    void (*callback)() = runtime_state.timer_callback;
    if (callback) callback();
    send_pending_graphics();
}

// The acquire pairs with the release store in request_exit: whoever sees true also sees the
// exit_status written before it.
bool exit_is_requested() {
    return runtime_state.exit_requested.load(std::memory_order_acquire);
}

// Until this is set, SIGALRM has its default action, which would kill the process;
// start_timer_for_exit therefore arms nothing before then.
std::atomic<bool> alarm_handler_installed{false};
std::atomic<bool> interval_timer_running{false};

// The handler has work from the start only when it holds the main thread
// (direct_control) or refreshes the CPU figure the timer thread's status
// messages carry. Otherwise ten signals a second would only interrupt the
// application's sleeps.
bool handler_has_work(const RUNTIME_OPTIONS& o) {
    return o.direct_control || o.status_messages;
}

int start_interval_timer() {
    // Both the starting thread and request_exit on the timer thread may get here; the exchange
    // lets one of them arm the timer and gives the other 0. A failed setitimer clears the flag, so
    // a later call can try again.
    if (interval_timer_running.exchange(true)) return 0;
    struct itimerval period = {{0, 100000}, {0, 100000}};
    int rc = setitimer(ITIMER_REAL, &period, nullptr);
    if (rc) {
        interval_timer_running = false;
        perror("kavro start_timer_thread() setitimer");
    }
    return rc;
}

}  // namespace

bool timer_tick() {
    if (runtime_state.timer_idle) return true;
    // After the finish flag one last status message goes out, then the thread idles. It returns
    // true, so it keeps sleeping and ticking without touching the channels again.
    if (runtime_state.finish_flag) {
        if (runtime_state.options.status_messages) send_timer_status_msg();
        runtime_state.timer_idle = true;
        return true;
    }
    runtime_state.tick_count.add(1);
    if (!runtime_status.suspended) runtime_state.running_tick_count.add(1);
    poll_client_channels();
    // Tested before the once-a-second work, so that a quit just read is not followed by further
    // reports. The second test, on return, catches an exit asked for by check_client_alive.
    if (exit_is_requested()) return false;
    // The count is already raised, so the first once-a-second step falls on tick 10, about a
    // second after the start, not on the first tick.
    if (runtime_state.tick_count % 10 == 0) once_a_second();
    return !exit_is_requested();
}

void start_timer_for_exit() {
    if (alarm_handler_installed) start_interval_timer();
}

void request_exit(int status) {
    prepare_requested_exit(status);
    // The status must be stored before the flag, and the timer started last, so that the first
    // alarm already finds a complete request.
    runtime_state.exit_status = status;
    runtime_state.exit_requested.store(true, std::memory_order_release);
    start_timer_for_exit();
}

void* timer_thread(void*) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // SIGALRM is sent to the process, and any thread that does not block it may run the handler.
    // Run here, its suspension loop would stop the very ticks that read the client's resume
    // message.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    do {
        sleep_seconds(0.1);
    } while (timer_tick());
    return nullptr;
}

// A suspended job is not held inside a critical section, so it can still reach the section's end.
void worker_timer_handler(int) {
    sample_cpu_usage();
    if (exit_is_requested()) runtime_exit_from_signal(runtime_state.exit_status);
    if (!runtime_state.options.direct_control) return;
    while (runtime_status.suspended && runtime_state.critical_section_depth == 0) sleep_seconds(1);
}

int start_timer_thread() {
    // Without the interval timer, whoever reads the process's CPU time
    // samples it then.
    runtime_state.cpu_sampled_on_demand = !handler_has_work(runtime_state.options);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, hence the printed code and
    // no perror.
    int rc = pthread_create(&thread, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc) {
        char prefix[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                message_prefix(prefix, sizeof prefix), rc);
        return rc;
    }
    pthread_detach(thread);
    struct sigaction sa = {};
    sa.sa_handler = worker_timer_handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, calls such as a blocking read could fail with EINTR at up to ten alarms
    // a second.
    sa.sa_flags = SA_RESTART;
    rc = sigaction(SIGALRM, &sa, nullptr);
    if (rc) {
        perror("kavro start_timer_thread() sigaction");
        return rc;
    }
    alarm_handler_installed = true;
    return handler_has_work(runtime_state.options) ? start_interval_timer() : 0;
}

// A null fn turns the callback off; a new one replaces the last.
void register_timer_callback(void (*fn)()) {
    runtime_state.timer_callback = fn;
}
