// The runtime's exits.
#include "api/runtime_exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/diagnostics.h"
#include "api/message_prefix.h"
#include "api/runtime_state.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/process_table.h"

const char RUNTIME_LOCK_FILE_NAME[] = "kavro_lockfile";

namespace {

char* prefix() {
    static thread_local char buf[256];
    return message_prefix(buf, sizeof buf);
}

}  // namespace

void runtime_exit(int status) {
    // Quiets the timer thread before exit() takes the process down around it.
    runtime_state.timer_idle = true;
    if (runtime_state.options.is_main_program && runtime_state.lock_file.locked) {
        int rc = runtime_state.lock_file.unlock(RUNTIME_LOCK_FILE_NAME);
        if (rc) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", prefix(), rc);
            perror("file unlock failed");
        }
    }
    if (runtime_state.options.multi_process) terminate_descendants(0);
    finish_diagnostics();
    runtime_debug_note("Exit Status: %d", status);
    fflush(nullptr);
    set_fatal_signal_exit_status(status);
    exit(status);
}

void prepare_requested_exit() {
    runtime_state.timer_idle = true;
    if (runtime_state.options.multi_process) terminate_descendants(0);
    fflush(nullptr);
}

void runtime_exit_from_signal(int status) {
    LOCK_FILE& lock = runtime_state.lock_file;
    if (runtime_state.options.is_main_program && lock.locked && lock.fd >= 0) {
        close(lock.fd);
        unlink(RUNTIME_LOCK_FILE_NAME);
    }
    set_fatal_signal_exit_status(status);
    _exit(status);
}

void kavro_finish(int status) {
    runtime_state.fraction_done = 1;
    fprintf(stderr, "%s called kavro_finish(%d)\n", prefix(), status);
    runtime_state.finish_flag = true;
    sleep_seconds(2);
    runtime_state.timer_idle = true;
    if (runtime_state.options.is_main_program && status == 0) {
        FILE* f = fopen("kavro_finish_called", "w");
        if (f) fclose(f);
    }
    runtime_exit(status);
}

int temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = fopen("kavro_temporary_exit", "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fputs("notice\n", f);
    }
    fclose(f);
    runtime_exit(0);
}
