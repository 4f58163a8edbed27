// Log lines of hypervisor control. Every line goes to standard error and
// starts with the wrapper's time-stamped prefix "YYYY-MM-DD HH:MM:SS (pid):"
// and one blank. Any thread may call these.
#ifndef KELDRUN_VM_LOG_LINE_H
#define KELDRUN_VM_LOG_LINE_H

// Fills buf (size bytes, always NUL-terminated) with the prefix and returns it.
// On failure the buffer names the call that failed instead.
char* vm_log_prefix(char* buf, int size);

// Writes the prefix, a blank and the formatted text as one write.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
