// Log-line prefix for the wrapper and hypervisor control.
#include "wrapper/log_prefix.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Puts local time and process id in front of each log message, then writes both to standard error.
// The prefix is built in the caller's buffer, and a step that fails replaces it with a fixed text,
// so the message still goes out.
static char* put_fixed(char* buf, int size, const char* text) {
    snprintf(buf, static_cast<size_t>(size), "%s", text);
    return buf;
}

char* wrapper_log_prefix(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r fills this call's own struct; localtime would share one static result between
    // threads.
    if (!localtime_r(&now, &local)) return put_fixed(buf, size, "localtime() failed");
    char stamp[256];
    if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return put_fixed(buf, size, "strftime() failed");
    }
    if (snprintf(buf, static_cast<size_t>(size), "%s (%d):", stamp, static_cast<int>(getpid())) <
        0) {
        return put_fixed(buf, size, "sprintf() failed");
    }
    buf[size - 1] = '\0';
    return buf;
}

void wrapper_log(const char* format, ...) {
    char prefix[256];
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // One write per line keeps lines whole when other threads log too.
    fprintf(stderr, "%s %s", wrapper_log_prefix(prefix, sizeof(prefix)), text);
}
