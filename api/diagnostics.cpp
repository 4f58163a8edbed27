// Diagnostics state and the fatal-signal handler.
#include "api/diagnostics.h"
#include "api/exit_status.h"
#include "api/verdict.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/string_helpers.h"
#include "lib/xml_lines.h"

namespace {

// Holds the process-wide diagnostics record and the functions that work on it. Setup builds the
// log names, saves old copies, redirects the streams, installs the signal handlers and may then
// read a few values from init_data.xml. From then on trace() adds to the byte counts that
// rotate_logs() compares with the limits. The signal path stays apart from this: it writes
// straight to the standard error descriptor and takes its exit status from an atomic, not from the
// record.
class DIAGNOSTICS {
  public:
    int initialised = 0;
    int flags = 0;
    char stderr_file[4096] = "";
    char stderr_old[4096] = "";
    char stdout_file[4096] = "";
    char stdout_old[4096] = "";
    double stderr_bytes = 0;
    double stdout_bytes = 0;
    double stderr_limit = 2097152;
    double stdout_limit = 2097152;
    char client_dir[4096] = "";
    char symstore[256] = "";
    int proxy_in_use = 0;
    char proxy_address[256] = "";
    int aborted = 0;
};

DIAGNOSTICS diag;
// Atomic because a signal handler may read it on one thread while another stores a new status.
std::atomic<int> fatal_exit_status{EXIT_CRASHED};

const int fatal_signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

// out = [dir "/"] name ext, cut to the 4096-byte buffer.
void log_name(char* out, const char* dir, const char* name, const char* ext) {
    // strlcat() appends to existing text, so the buffer must start as an empty string.
    out[0] = 0;
    if (dir) {
        strlcat(out, dir, 4096);
        strlcat(out, "/", 4096);
    }
    strlcat(out, name, 4096);
    strlcat(out, ext, 4096);
}

// Without DIAG_HOME_DIR the names stay relative to the current directory; with it they go under
// ".KAVRO" in the home directory, which is created if absent.
void build_names(const char* stdout_name, const char* stderr_name) {
    char home_dir[4096];
    const char* dir = nullptr;
    if (diag.flags & DIAG_HOME_DIR) {
        const char* home = getenv("HOME");
        snprintf(home_dir, sizeof home_dir, "%s/.KAVRO", home ? home : "");
        if (!is_directory(home_dir)) make_dir(home_dir);
        dir = home_dir;
    }
    log_name(diag.stderr_file, dir, stderr_name, ".txt");
    log_name(diag.stderr_old, dir, stderr_name, ".old");
    log_name(diag.stdout_file, dir, stdout_name, ".txt");
    log_name(diag.stdout_old, dir, stdout_name, ".old");
}

// A log that cannot be measured, such as one not yet created, counts as empty.
double size_or_zero(const char* path) {
    double size = 0;
    if (file_size(path, size)) return 0;
    return size;
}

int redirect_streams() {
    int f = diag.flags;
    if (f & DIAG_STDERR_TO_FILE) {
        // Appending continues an earlier log, so the count starts at its present size and the
        // rotation limit covers the whole file, not just this run's share.
        diag.stderr_bytes = size_or_zero(diag.stderr_file);
        if (!freopen(diag.stderr_file, "a", stderr)) return ERR_FOPEN;
        // Unbuffered, so that text already printed is in the file if the process dies suddenly.
        setbuf(stderr, nullptr);
    } else if (f & DIAG_STDERR_TO_NEW_FILE) {
        if (!freopen(diag.stderr_file, "w", stderr)) return ERR_FOPEN;
        setbuf(stderr, nullptr);
    }
    if (f & DIAG_STDOUT_TO_FILE) {
        diag.stdout_bytes = size_or_zero(diag.stdout_file);
        if (!freopen(diag.stdout_file, "a", stdout)) return ERR_FOPEN;
    } else if (f & DIAG_STDOUT_TO_NEW_FILE) {
        if (!freopen(diag.stdout_file, "w", stdout)) return ERR_FOPEN;
    }
    return 0;
}

void install_signal_handlers() {
    // backtrace() loads its unwinder on first use; doing that now keeps the
    // allocation out of the signal handler.
    void* frames[1];
    backtrace(frames, 1);
    for (int sig : fatal_signals) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa)) continue;
        // A signal the process was started or set up to ignore stays ignored.
        if (sa.sa_handler == SIG_IGN) continue;
        sa.sa_handler = kavro_catch_signal;
        // The handler takes just the signal number, so the three-argument form must be switched
        // off; the other flags and the mask keep their current values.
        sa.sa_flags &= ~SA_SIGINFO;
        sigaction(sig, &sa, nullptr);
    }
}

// Takes at most one element from a line, since each match returns at once. The proxy name and port
// go back to the caller, which joins them after the whole file is read.
void read_init_data_line(const char* line, char* proxy_name, int& proxy_port) {
    if (find_str(line, "<kavro_dir>", diag.client_dir, sizeof diag.client_dir)) return;
    if (find_str(line, "<symstore>", diag.symstore, sizeof diag.symstore)) return;
    if (strstr(line, "<use_http_proxy/>")) {
        diag.proxy_in_use = 1;
        return;
    }
    if (find_str(line, "<http_server_name>", proxy_name, 256)) return;
    const char* port = strstr(line, "<http_server_port>");
    if (!port) return;
    errno = 0;
    // Base 0 accepts prefixes: "3128" gives 3128, while "0x50" gives 80. A value out of range for
    // long leaves the port unchanged.
    long value = strtol(port + strlen("<http_server_port>"), nullptr, 0);
    if (errno == 0) proxy_port = (int)value;
}

void read_init_data() {
    FILE* f = fopen("init_data.xml", "r");
    if (!f) return;
    char line[256], proxy_name[256] = "";
    int proxy_port = 0;
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "</app_init_data>")) break;
        read_init_data_line(line, proxy_name, proxy_port);
    }
    fclose(f);
    // Joined after the loop because the three proxy elements may come in any order; name "proxy"
    // and port 3128 give "proxy:3128".
    if (diag.proxy_in_use) {
        std::string address = std::string(proxy_name) + ":" + std::to_string(proxy_port);
        strlcpy(diag.proxy_address, address.c_str(), sizeof diag.proxy_address);
    }
}

// Decimal text of n, for the signal handler where printf is off limits.
int format_decimal(int n, char* out) {
    char digits[16];
    int len = 0;
    do {
        // Digits come out lowest first: 64 is stored as "46" and reversed below. The do loop makes
        // 0 yield one digit. No terminator is written; the caller uses the returned length.
        digits[len++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < 15);
    for (int i = 0; i < len; i++) out[i] = digits[len - 1 - i];
    return len;
}

void write_all(const char* text, size_t len) {
    while (len > 0) {
        // write() may accept just part of the text, so the loop goes on from where it stopped. An
        // error ends it silently, as there is nowhere left to report it.
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

// Known signals return a literal; for others the text is built in the caller's buffer, which must
// outlive the use of the result. Signal 15 gives "unknown signal 15" and a newline.
const char* signal_text(int sig, char* unknown, size_t size) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
    }
    char number[16];
    int len = format_decimal(sig, number);
    number[len] = 0;
    strlcpy(unknown, "unknown signal ", size);
    strlcat(unknown, number, size);
    strlcat(unknown, "\n", size);
    return unknown;
}

[[noreturn]] void stack_trace_and_exit() {
    void* frames[64];
    int count = backtrace(frames, 64);
    char line[64] = "Stack trace (";
    int len = (int)strlen(line);
    len += format_decimal(count, line + len);
    // Copies 10 characters without a terminator, so the line is written by length: with 12 frames,
    // 13 + 2 + 10 = 25 bytes.
    memcpy(line + len, " frames):\n", 10);
    write_all(line, (size_t)len + 10);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    write_crash_verdict_line(fatal_exit_status.load());
    write_all("\nExiting...\n", 12);
    // _exit() skips exit handlers and stream flushing, which could hang or fail after a crash.
    _exit(fatal_exit_status.load());
}

}  // namespace

int setup_diagnostics(int flags, const char* stdout_name, const char* stderr_name) {
    // finish_diagnostics() clears this mark and so permits another setup.
    if (diag.initialised) return ERR_INVALID_PARAM;
    diag.initialised = 1;
    diag.flags = flags;
    diag.stderr_file[0] = diag.stderr_old[0] = diag.stdout_file[0] = diag.stdout_old[0] = 0;
    diag.client_dir[0] = diag.symstore[0] = diag.proxy_address[0] = 0;
    diag.proxy_in_use = 0;
    if ((flags & DIAG_STDERR_TO_FILE) && (flags & DIAG_STDERR_TO_NEW_FILE))
        return ERR_INVALID_PARAM;
    if ((flags & DIAG_STDOUT_TO_FILE) && (flags & DIAG_STDOUT_TO_NEW_FILE))
        return ERR_INVALID_PARAM;
    build_names(stdout_name, stderr_name);
    // Must come before the streams are redirected, because opening with "w" empties the log that
    // is to be kept.
    if (flags & DIAG_KEEP_OLD_STDERR) copy_file(diag.stderr_file, diag.stderr_old);
    if (flags & DIAG_KEEP_OLD_STDOUT) copy_file(diag.stdout_file, diag.stdout_old);
    int rc = redirect_streams();
    if (rc) return rc;
    install_signal_handlers();
    if (flags & DIAG_READ_INIT_DATA) read_init_data();
    return 0;
}

int init_diagnostics(int flags) {
    return setup_diagnostics(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int init_graphics_diagnostics(int flags) {
    return setup_diagnostics(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

// Clears the mark alone: the streams stay redirected, the signal handlers stay installed and
// trace() goes on using the flags.
int finish_diagnostics() {
    diag.initialised = 0;
    return 0;
}

int diagnostics_initialised() {
    return diag.initialised;
}

int trace(const char* format, ...) {
    if (!(diag.flags & (DIAG_TRACE_STDERR | DIAG_TRACE_STDOUT))) return 0;
    time_t now = time(nullptr);
    struct tm local;
    char when[64] = "";
    char text[64];
    if (localtime_r(&now, &local) && asctime_r(&local, text)) strlcpy(when, text, 64);
    // asctime_r() ends its text with a newline, which would split the trace line. If the time
    // could not be had, the brackets stay empty.
    when[strcspn(when, "\r\n")] = 0;
    char message[4096];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 4095 characters.
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    int count = 0;
    if (diag.flags & DIAG_TRACE_STDERR) {
        count = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
        if (count > 0) diag.stderr_bytes += count;
    }
    if (diag.flags & DIAG_TRACE_STDOUT) {
        count = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
        if (count > 0) diag.stdout_bytes += count;
    }
    return count;
}

// Cycles logs opened for appending; those opened with the new-file flags are left alone. A log of
// exactly 2097152 bytes stays under the default limit, and one byte more starts it over.
int rotate_logs() {
    if ((diag.flags & DIAG_STDERR_TO_FILE) && diag.stderr_bytes > diag.stderr_limit) {
        // Buffered text has to reach the file before it is copied, or the old copy would lack its
        // end.
        fflush(stderr);
        copy_file(diag.stderr_file, diag.stderr_old);
        diag.stderr_bytes = 0;
        if (!freopen(diag.stderr_file, "w", stderr)) return ERR_FOPEN;
        setbuf(stderr, nullptr);
    }
    if ((diag.flags & DIAG_STDOUT_TO_FILE) && diag.stdout_bytes > diag.stdout_limit) {
        fflush(stdout);
        copy_file(diag.stdout_file, diag.stdout_old);
        diag.stdout_bytes = 0;
        if (!freopen(diag.stdout_file, "w", stdout)) return ERR_FOPEN;
    }
    // With neither log in append mode there is nothing to cycle, and the caller gets an error
    // code.
    if (!(diag.flags & (DIAG_STDERR_TO_FILE | DIAG_STDOUT_TO_FILE))) return ERR_FOPEN;
    return 0;
}

void set_max_log_sizes(double stdout_limit, double stderr_limit) {
    // Zero means keep the present limit.
    if (stdout_limit) diag.stdout_limit = stdout_limit;
    if (stderr_limit) diag.stderr_limit = stderr_limit;
}

int set_symstore(const char* location) {
    // The first non-empty value wins, so one read from init_data.xml is not replaced by a later
    // call.
    if (!diag.symstore[0]) strlcpy(diag.symstore, location, sizeof diag.symstore);
    return 0;
}

void kavro_catch_signal(int sig) {
    char unknown[48];
    const char* text = signal_text(sig, unknown, sizeof unknown);
    // Not through stderr: another thread may hold the stream's lock.
    write_all(text, strlen(text));
    // Returning lets the program carry on after SIGPIPE; the write that raised it then fails with
    // EPIPE.
    if (sig == SIGHUP || sig == SIGPIPE) return;
    stack_trace_and_exit();
}

void set_fatal_signal_exit_status(int status) {
    fatal_exit_status = status;
}
void set_aborted_via_client() {
    diag.aborted = 1;
}

// Points into the static record: the caller must not free it, and a later setup empties the text.
const char* diagnostics_client_dir() {
    return diag.client_dir;
}
const char* diagnostics_symstore() {
    return diag.symstore;
}
int diagnostics_proxy_in_use() {
    return diag.proxy_in_use;
}
const char* diagnostics_proxy_address() {
    return diag.proxy_address;
}
// Covers the size found when appending began plus trace() output; text printed to the stream
// directly is not added.
double diagnostics_stderr_bytes() {
    return diag.stderr_bytes;
}
