// The verdict line: its format, and the facts and cause it is made from.
#include "api/verdict.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "lib/mutex.h"

namespace {

// The literal heads passed to write_fixed_verdict_line repeat this text, so a change here must be
// made there too.
const char PREFIX[] = "keldrun verdict: ";

// What the setters have gathered for the next line. has_code tells a code set to 0 from none set,
// where verdict_for picks a value itself.
struct PENDING {
    VERDICT_FACTS facts;
    END_CAUSE cause = CAUSE_UNKNOWN;
    std::string step;
    bool has_code = false;
    long long code = 0;
};

// Only write_verdict_line heeds this; the crash, stop-signal and prepared lines are written
// regardless.
std::atomic<bool> written_elsewhere{false};

MUTEX pending_mutex;
PENDING pending GUARDED_BY(pending_mutex);

// The crash line's tail (" vm=... checkpoints=N\n"), made in advance because
// the signal handler may neither format nor lock. Two buffers: the main
// thread writes the one the handler is not told to read, then switches.
constexpr size_t LINE_SIZE = 1024;
// Replaces a tail too long for its buffer. Both buffers start with the same text, so a crash
// before the first set_verdict_facts still gives a full line.
const char INITIAL_TAIL[] = " vm=none virtualbox=none elapsed=0 cpu=0 checkpoints=0\n";
char crash_tails[2][LINE_SIZE] = {" vm=none virtualbox=none elapsed=0 cpu=0 checkpoints=0\n",
                                  " vm=none virtualbox=none elapsed=0 cpu=0 checkpoints=0\n"};
std::atomic<int> crash_tail_current{0};

// Holds prepared_length bytes with no terminator; a length of 0 means there is nothing to write.
char prepared_line[LINE_SIZE];
std::atomic<size_t> prepared_length{0};

bool needs_quotes(const std::string& value) {
    if (value.empty()) return true;
    for (char c : value) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character; as unsigned, UTF-8 text stays unquoted.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '"' || c == '\\' || u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Control characters become spaces, so that a value can never break the verdict's single line. For
// example, a"b followed by a newline and c gives "a\"b c".
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += '\\';
        out += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    return out + "\"";
}

std::string or_none(const std::string& value) {
    return value.empty() ? "none" : verdict_value(value);
}

std::string seconds(double s) {
    // NaN, infinities and negative times print as 0; others are rounded, so 59.6 gives 60.
    if (!std::isfinite(s) || s < 0) s = 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", s);
    return buf;
}

// Shared by the ordinary line and the crash tail, which keeps their fields and order alike.
std::string facts_tail(const VERDICT& v) {
    return " vm=" + or_none(v.vm) + " virtualbox=" + or_none(v.virtualbox) +
           " elapsed=" + seconds(v.elapsed) + " cpu=" + seconds(v.cpu) +
           " checkpoints=" + std::to_string(v.checkpoints);
}

VERDICT verdict_for(EXIT_PATH path, int status) {
    MUTEX_LOCK hold(pending_mutex);
    VERDICT v;
    v.cause = pending.cause;
    // Only the low byte is what a parent process sees as exit status, while code keeps the whole
    // number: a status of -185 gives status=71 code=-185. On the temporary path the code is 0
    // unless set_end_code was called. The outcome is judged from the full status, so 256 counts as
    // a failure on the finish path although its low byte is 0.
    v.status = status & 0xff;
    v.code = pending.has_code ? pending.code : (path == EXIT_PATH_TEMPORARY ? 0 : status);
    v.outcome = verdict_outcome(path, status, v.cause);
    v.vm = pending.facts.vm_state;
    v.virtualbox = pending.facts.virtualbox;
    v.elapsed = pending.facts.elapsed;
    v.cpu = pending.facts.cpu;
    v.checkpoints = pending.facts.checkpoints;
    v.step = pending.step;
    return v;
}

// A short write goes on with the rest and an interrupted one is repeated; on another error the
// rest is dropped. It neither locks nor allocates, so the signal handler's lines can use it too.
void write_all(const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Decimal text of n into out (room for 12 characters); signal-safe.
size_t decimal(int n, char* out) {
    char digits[12];
    size_t len = 0;
    // Negated as unsigned, because -INT_MIN does not fit an int. The longest result is a sign and
    // ten digits, 11 characters.
    unsigned int u = n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
    // Digits come out lowest first, 137 as 7, 3, 1, and are then copied backwards. The do loop
    // makes 0 print one digit.
    do {
        digits[len++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u > 0);
    size_t at = 0;
    if (n < 0) out[at++] = '-';
    while (len > 0) out[at++] = digits[--len];
    return at;
}

// Under pending_mutex: two threads publishing at once would both write the
// buffer the handler is not reading.
void publish_crash_tail(const VERDICT_FACTS& f) REQUIRES(pending_mutex) {
    VERDICT v;
    v.vm = f.vm_state;
    v.virtualbox = f.virtualbox;
    v.elapsed = f.elapsed;
    v.cpu = f.cpu;
    v.checkpoints = f.checkpoints;
    std::string tail = facts_tail(v) + "\n";
    // The terminator needs a byte as well, so 1023 characters is the longest tail that fits.
    if (tail.size() >= LINE_SIZE) tail = INITIAL_TAIL;
    // Only holders of the mutex change the index, so a relaxed load is enough here. The release
    // store below makes the copied text visible to the acquire load in write_fixed_verdict_line.
    int next = 1 - crash_tail_current.load(std::memory_order_relaxed);
    memcpy(crash_tails[next], tail.c_str(), tail.size() + 1);
    crash_tail_current.store(next, std::memory_order_release);
}

}  // namespace

const char* verdict_outcome_name(VERDICT_OUTCOME outcome) {
    switch (outcome) {
        case OUTCOME_SUCCESS:
            return "success";
        case OUTCOME_FAILURE:
            return "failure";
        case OUTCOME_ABORTED:
            return "aborted";
        case OUTCOME_RESCHEDULED:
            return "rescheduled";
        case OUTCOME_QUIT:
            return "quit";
    }
    return "failure";
}

// A client abort outranks the status on the finish and plain paths. The temporary path ignores the
// status and looks only at the cause: CAUSE_SIGNAL gives quit, CAUSE_HEARTBEAT_LOST rescheduled.
VERDICT_OUTCOME verdict_outcome(EXIT_PATH path, int status, END_CAUSE cause) {
    bool quit_cause = cause == CAUSE_CLIENT_QUIT || cause == CAUSE_SIGNAL;
    switch (path) {
        case EXIT_PATH_FINISH:
            if (cause == CAUSE_CLIENT_ABORT) return OUTCOME_ABORTED;
            return status == 0 ? OUTCOME_SUCCESS : OUTCOME_FAILURE;
        case EXIT_PATH_TEMPORARY:
            return quit_cause ? OUTCOME_QUIT : OUTCOME_RESCHEDULED;
        case EXIT_PATH_PLAIN:
            if (cause == CAUSE_CLIENT_ABORT) return OUTCOME_ABORTED;
            // Status 0 without a marker file: the client starts the job again.
            return status == 0 ? OUTCOME_QUIT : OUTCOME_FAILURE;
    }
    return OUTCOME_FAILURE;
}

std::string verdict_value(const std::string& value) {
    return needs_quotes(value) ? quoted(value) : value;
}

std::string format_verdict_line(const VERDICT& v) {
    std::string line = PREFIX;
    line += "outcome=";
    line += verdict_outcome_name(v.outcome);
    line += " cause=";
    line += end_cause_name(v.cause);
    line += " status=" + std::to_string(v.status & 0xff);
    line += " code=" + std::to_string(v.code);
    line += facts_tail(v);
    // The step comes last, is left out when empty, and is quoted even when it is a single word.
    if (!v.step.empty()) line += " step=" + quoted(v.step);
    return line + "\n";
}

// The facts and the crash tail change under one lock, so the last tail published belongs to the
// facts now pending.
void set_verdict_facts(const VERDICT_FACTS& facts) {
    MUTEX_LOCK hold(pending_mutex);
    pending.facts = facts;
    publish_crash_tail(facts);
}

// The last call wins, and a null step clears the step of an earlier cause. A code set by
// set_end_code stays.
void set_end_cause(END_CAUSE cause, const char* step) {
    MUTEX_LOCK hold(pending_mutex);
    pending.cause = cause;
    pending.step = step ? step : "";
}

void set_end_code(long long code) {
    MUTEX_LOCK hold(pending_mutex);
    pending.has_code = true;
    pending.code = code;
}

END_CAUSE pending_end_cause() {
    MUTEX_LOCK hold(pending_mutex);
    return pending.cause;
}

// Locks and allocates, so it must not be called from a signal handler; the prepared and fixed
// lines serve there.
void write_verdict_line(EXIT_PATH path, int status) {
    if (written_elsewhere.load()) return;
    std::string line = format_verdict_line(verdict_for(path, status));
    write_all(line.data(), line.size());
}

// Does the locking and formatting in advance, so that write_prepared_verdict_line only has to load
// a length and write. Causes, codes or facts set afterwards do not reach the prepared line.
void prepare_verdict_line(EXIT_PATH path, int status) {
    std::string line = format_verdict_line(verdict_for(path, status));
    if (line.size() >= LINE_SIZE) return;
    // The length is 0 while the bytes change, and the release store after the copy makes them
    // visible to whoever acquires the new length.
    prepared_length.store(0, std::memory_order_release);
    memcpy(prepared_line, line.data(), line.size());
    prepared_length.store(line.size(), std::memory_order_release);
}

void write_prepared_verdict_line() {
    size_t length = prepared_length.load(std::memory_order_acquire);
    if (length > 0) write_all(prepared_line, length);
}

namespace {

// head, the status and code, and the facts last set, as one write (so that
// no other thread's line lands inside it). Async-signal-safe.
void write_fixed_verdict_line(const char* head, int status) {
    // The extra 128 bytes hold what precedes the tail: the longer head takes 62, the status up to
    // 3, " code=" 6 and the code up to 11, 82 in all. A longer head must still fit.
    char line[LINE_SIZE + 128];
    size_t len = strlen(head);
    memcpy(line, head, len);
    len += decimal(status & 0xff, line + len);
    memcpy(line + len, " code=", 6);
    len += 6;
    len += decimal(status, line + len);
    const char* tail = crash_tails[crash_tail_current.load(std::memory_order_acquire)];
    size_t tail_len = strnlen(tail, LINE_SIZE - 1);
    memcpy(line + len, tail, tail_len);
    write_all(line, len + tail_len);
}

}  // namespace

void write_crash_verdict_line(int status) {
    write_fixed_verdict_line("keldrun verdict: outcome=failure cause=keldrun-crashed status=",
                             status);
}

void write_stop_signal_verdict_line(int sig) {
    // 128 plus the signal number is the shell's convention for a process ended by a signal:
    // SIGTERM, 15, gives status=143 code=143.
    write_fixed_verdict_line("keldrun verdict: outcome=quit cause=signal status=", 128 + sig);
}

void set_verdict_written_elsewhere() {
    written_elsewhere.store(true);
}

void reset_verdict_state() {
    written_elsewhere.store(false);
    MUTEX_LOCK hold(pending_mutex);
    pending = PENDING();
    // The defaults go through the two buffers like other facts, so a handler that runs meanwhile
    // still finds a whole tail.
    publish_crash_tail(VERDICT_FACTS());
    prepared_length.store(0, std::memory_order_release);
}
