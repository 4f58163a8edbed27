// In-place command-line splitting.
#include "lib/command_line.h"

#include "lib/string_helpers.h"

// Words are ended by writing a null byte over the separator or closing quote, so argv points into
// the caller's buffer, which must be writable and must outlive every use of argv.
int parse_command_line(char* line, char** argv, int max_words) {
    if (max_words <= 0) return 0;
    int n = 0;
    char* p = line;
    while (n < max_words - 1) {
        while (is_ascii_space((unsigned char)*p)) p++;
        if (!*p) break;
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            argv[n++] = p;
            while (*p && *p != quote) p++;
        } else {
            argv[n++] = p;
            while (*p && !is_ascii_space((unsigned char)*p)) p++;
        }
        if (!*p) break;
        *p++ = 0;
    }
    argv[n] = nullptr;
    return n;
}
