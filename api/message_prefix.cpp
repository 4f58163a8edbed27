// The runtime's log-line prefix.
#include "api/message_prefix.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "lib/string_helpers.h"

// Builds the prefix from local time and the process id; the first step that fails leaves its own
// text instead. localtime_r fills a local struct, so concurrent callers share nothing.
char* message_prefix(char* buf, int size) {
    time_t now = time(nullptr);
    struct tm local;
    char when[255];
    if (now == (time_t)-1) {
        strlcpy(buf, "time() failed", size);
    } else if (!localtime_r(&now, &local)) {
        strlcpy(buf, "localtime() failed", size);
    } else if (!strftime(when, sizeof when, "%H:%M:%S", &local)) {
        strlcpy(buf, "strftime() failed", size);
    } else if (snprintf(buf, size, "%s (%d):", when, (int)getpid()) < 0) {
        strlcpy(buf, "sprintf() failed", size);
    }
    // Needs size of at least 1, otherwise this writes before buf.
    buf[size - 1] = 0;
    return buf;
}

void runtime_debug_note(const char*, ...) {}
