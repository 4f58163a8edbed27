// The time-stamped prefix that starts every log line of the wrapper and of
// hypervisor control: "YYYY-MM-DD HH:MM:SS (pid):". Any thread may call it.
#pragma once

// Fills buf (size bytes, always NUL-terminated) and returns it. On failure the
// buffer holds a fixed text naming the call that failed instead.
char* wrapper_log_prefix(char* buf, int size);

// Writes one log line to standard error: the prefix, a blank, then the
// formatted text (which carries its own newline).
void wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
