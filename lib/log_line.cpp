// Time-stamped log lines on standard error for the wrapper and hypervisor
// control.
#include "lib/log_line.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

// One fwrite keeps a line whole when other threads log at the same time.
static void write_whole(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

// A null buffer or a size below 1 is handed back untouched. Each later step runs only if the one
// before it worked, so the text names the first failure.
char* wrapper_log_prefix(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    time_t now = time(nullptr);
    struct tm local;
    char stamp[256];
    if (!localtime_r(&now, &local)) {
        snprintf(buf, size, "%s", "localtime() failed");
    } else if (!strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local)) {
        snprintf(buf, size, "%s", "strftime() failed");
    } else if (snprintf(buf, size, "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
        snprintf(buf, size, "%s", "sprintf() failed");
    }
    buf[size - 1] = '\0';
    return buf;
}

void log_msg(const char* format, ...) {
    char prefix[256];
    std::string line = wrapper_log_prefix(prefix, sizeof(prefix));
    // The prefix ends in a colon, so the blank is added here.
    line += ' ';
    va_list args;
    va_start(args, format);
    va_list copy;
    // Formatting takes two passes, and a va_list cannot be used again once vsnprintf has consumed
    // it, so the measuring pass gets a copy.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        // n leaves out the terminating NUL: for 6 characters the string is made 7 long, filled,
        // then cut back to 6.
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
        line += text;
    }
    va_end(args);
    write_whole(line);
}

void log_block(const std::string& text) {
    char prefix[256];
    write_whole(std::string(wrapper_log_prefix(prefix, sizeof(prefix))) + "\n" + text);
}
