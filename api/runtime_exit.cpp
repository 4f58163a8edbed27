// The runtime's exits.
#include "api/runtime_exit.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/diagnostics.h"
#include "api/message_prefix.h"
#include "api/runtime_state.h"
#include "api/verdict.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/process_table.h"

const char RUNTIME_LOCK_FILE_NAME[] = "kavro_lockfile";
const char TEMPORARY_EXIT_FILE_NAME[] = "kavro_temporary_exit";

namespace {

// Set by kavro_finish and temporary_exit just before they leave, so that the
// verdict says which way the process went.
EXIT_PATH exit_path = EXIT_PATH_PLAIN;

char* prefix() {
    static thread_local char buf[256];
    return message_prefix(buf, sizeof buf);
}

// Empty, so only its existence counts; a failure leaves the client without
// the success marker, which the log must explain.
void create_finish_marker() {
    FILE* f = fopen("kavro_finish_called", "w");
    if (f && fclose(f) == 0) return;
    fprintf(stderr, "%s Can't create kavro_finish_called: %s\n", prefix(), strerror(errno));
}

// True when the whole request reached the file.
bool write_temporary_exit_request(FILE* f, int delay, const char* reason, bool is_notice) {
    bool ok = fprintf(f, "%d\n", delay) > 0;
    if (reason) {
        ok = fprintf(f, "%s\n", reason) >= 0 && ok;
        if (is_notice) ok = fputs("notice\n", f) >= 0 && ok;
    }
    // A full disk often shows only when the buffer is written out.
    return fclose(f) == 0 && ok;
}

}  // namespace

void runtime_exit(int status) {
    // Quiets the timer thread before exit() takes the process down around it.
    runtime_state.timer_idle = true;
    write_verdict_line(exit_path, status);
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

void prepare_requested_exit(int status) {
    runtime_state.timer_idle = true;
    prepare_verdict_line(EXIT_PATH_PLAIN, status);
    if (runtime_state.options.multi_process) terminate_descendants(0);
    fflush(nullptr);
}

void runtime_exit_from_signal(int status) {
    write_prepared_verdict_line();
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
    if (runtime_state.options.is_main_program && status == 0) create_finish_marker();
    exit_path = EXIT_PATH_FINISH;
    runtime_exit(status);
}

int temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = fopen(TEMPORARY_EXIT_FILE_NAME, "w");
    int rc = f ? 0 : ERR_FOPEN;
    if (f && !write_temporary_exit_request(f, delay, reason, is_notice)) rc = ERR_WRITE;
    if (!rc) {
        exit_path = EXIT_PATH_TEMPORARY;
        runtime_exit(0);
    }
    int err = errno;
    // A request cut short (an empty delay line) must not reach the client.
    if (f) remove(TEMPORARY_EXIT_FILE_NAME);
    fprintf(stderr, "%s Can't write %s: %s\n", prefix(), TEMPORARY_EXIT_FILE_NAME, strerror(err));
    return rc;
}
