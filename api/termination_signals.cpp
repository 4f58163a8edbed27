// The stop-request handler: one atomic word, and for a second signal only
// async-signal-safe calls (write, sigaction, raise).
#include "api/termination_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "api/verdict.h"

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free word");

const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

const char* second_signal_text(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM received again while stopping: exiting at once\n";
        case SIGINT:
            return "SIGINT received again while stopping: exiting at once\n";
        default:
            return "SIGHUP received again while stopping: exiting at once\n";
    }
}

void on_stop_signal(int sig) {
    int none = 0;
    if (caught.compare_exchange_strong(none, sig)) return;
    const char* text = second_signal_text(sig);
    ssize_t unused = write(STDERR_FILENO, text, strlen(text));
    (void)unused;
    write_stop_signal_verdict_line(sig);
    // The signal is blocked while its handler runs: raised again under the
    // default action, it ends the process as soon as the handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

}  // namespace

void catch_termination_signals() {
    for (int sig : stop_signals) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) continue;
        sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // A system call cut short by the signal goes on; the loop reads the
        // word at its next step.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

int termination_signal() {
    return caught.load();
}

const char* termination_signal_name(int sig) {
    switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}
