// The runtime's log-line prefix, "HH:MM:SS (pid):", and its debug hook.
// Both may be called from any thread.
#pragma once

// Writes the prefix into buf (size bytes, size > 0) and returns buf. If the
// time cannot be had or formatted, buf holds a short text saying which call
// failed instead.
char* message_prefix(char* buf, int size);

// Texts the runtime notes for debugging ("Received quit message", ...). The
// hook discards them: nothing reaches any output.
void runtime_debug_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
