// Time-stamped log lines of the wrapper and hypervisor control. Every line
// goes to standard error and starts with the prefix "YYYY-MM-DD HH:MM:SS (pid):"
// and one blank. It lives here, below both users, so that there is one prefix.
// Any thread may call these.
#pragma once

#include <string>

// Fills buf (size bytes, always NUL-terminated) with the prefix and returns it.
// On failure the buffer names the call that failed instead.
char* wrapper_log_prefix(char* buf, int size);

// Writes the prefix, a blank and the formatted text (which carries its own
// newline) as one write, whatever the text's length.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the prefix alone on its line, then text as it stands, as one write:
// for an explanation of several indented lines.
void log_block(const std::string& text);
