// Reading a job's end out of its stderr.txt; see job_log_reader.h.
#include "wrapper/job_log_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

const char VERDICT_MARK[] = "keldrun verdict:";

namespace {

using std::string_view;

bool starts_with(string_view s, string_view head) {
    return s.size() >= head.size() && s.compare(0, head.size(), head) == 0;
}

bool ends_with(string_view s, string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Matches shape at the start of s, '9' standing for any digit; returns the
// length matched, 0 for no match.
size_t match_shape(string_view s, string_view shape) {
    if (s.size() < shape.size()) return 0;
    for (size_t i = 0; i < shape.size(); i++) {
        if (shape[i] == '9' ? !is_digit(s[i]) : s[i] != shape[i]) return 0;
    }
    return shape.size();
}

// The prefix of keldrun's own lines: "2026-12-22 01:45:51 (14510):" (the
// wrapper's) or "01:46:50 (14510):" (the runtime's). On a match rest is the
// text after it and its blank, "" for a prefix alone on its line.
bool strip_log_prefix(string_view line, string_view& rest) {
    size_t at = match_shape(line, "9999-99-99 99:99:99 (");
    if (!at) at = match_shape(line, "99:99:99 (");
    if (!at) return false;
    size_t digits = at;
    while (digits < line.size() && is_digit(line[digits])) digits++;
    if (digits == at || line.compare(digits, 2, "):") != 0) return false;
    rest = line.substr(digits + 2);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    return true;
}

// The text after the verdict mark when line is a verdict line, with or
// without a log prefix before it.
bool verdict_fields(string_view line, string_view& fields) {
    string_view rest;
    if (!starts_with(line, VERDICT_MARK) && strip_log_prefix(line, rest)) line = rest;
    if (!starts_with(line, VERDICT_MARK)) return false;
    fields = line.substr(sizeof VERDICT_MARK - 1);
    return true;
}

// One value at s: bare up to the next blank, or between double quotes with
// '"' and '\' escaped by a backslash. False for an unclosed quote.
bool read_value(string_view& s, std::string& value) {
    value.clear();
    if (s.empty() || s[0] != '"') {
        size_t end = s.find(' ');
        if (end == string_view::npos) end = s.size();
        value.assign(s.data(), end);
        s.remove_prefix(end);
        return true;
    }
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        value += s[i];
    }
    return false;
}

std::string* field_of(JOB_END& end, string_view key) {
    struct FIELD {
        const char* key;
        std::string JOB_END::*member;
    };
    static const FIELD FIELDS[] = {
        {"outcome", &JOB_END::outcome},
        {"cause", &JOB_END::cause},
        {"status", &JOB_END::status},
        {"code", &JOB_END::code},
        {"vm", &JOB_END::vm},
        {"virtualbox", &JOB_END::virtualbox},
        {"elapsed", &JOB_END::elapsed},
        {"cpu", &JOB_END::cpu},
        {"checkpoints", &JOB_END::checkpoints},
        {"step", &JOB_END::step},
    };
    for (const FIELD& f : FIELDS) {
        if (key == f.key) return &(end.*f.member);
    }
    return nullptr;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

}  // namespace

bool parse_verdict_line(string_view line, JOB_END& end) {
    string_view s;
    if (!verdict_fields(line, s)) return false;
    JOB_END v;
    std::string value;
    while (true) {
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        if (s.empty()) break;
        size_t eq = s.find('=');
        if (eq == string_view::npos || eq == 0) return false;
        string_view key = s.substr(0, eq);
        if (key.find(' ') != string_view::npos) return false;
        s.remove_prefix(eq + 1);
        if (!read_value(s, value)) return false;
        if (!s.empty() && s[0] != ' ') return false;  // text glued to a closing quote
        if (std::string* f = field_of(v, key)) *f = value;
    }
    if (v.outcome.empty() || v.cause.empty() || !all_digits(v.status)) return false;
    v.reading = READ_VERDICT;
    end = std::move(v);
    return true;
}

namespace {

// What a line of an older keldrun tells about the run's end.
enum EFFECT {
    ENDS,               // the run ends with this cause; a finish line may follow
    ENDS_RESCHEDULED,   // the run ends by asking the client to run the job later
    VM_STOPPED,         // "VM Premature Shutdown Detected.": the kind depends on what came before
    FATAL_ERROR_SEEN,   // VirtualBox stopped the VM on a fatal error
    ENDS_BEFORE_START,  // the run returns 197 at once, with no finish line
};

// Where the words must stand.
enum PLACE {
    LINE_START,  // at the start of a prefixed line's text
    IN_NOTE,     // inside an explanation block (a prefix alone on its line, then indented text)
};

struct RULE {
    PLACE place;
    const char* words;
    EFFECT effect;
    const char* cause;
};

// The lines older keldruns wrote at each end, with the cause each stands for.
const RULE RULES[] = {
    {LINE_START, "VM Premature Shutdown Detected.", VM_STOPPED, nullptr},
    {LINE_START, "NOTE: VBox.log says the VM stopped with a fatal error", FATAL_ERROR_SEEN,
     nullptr},
    {LINE_START, "Virtual machine exited.", ENDS, "completed"},
    {LINE_START, "The job succeeded (the guest created ", ENDS, "completed"},
    {LINE_START, "VM registered; stopping as asked by --register_only.", ENDS, "register-only"},
    {LINE_START, "ERROR: VM reports there is not enough memory to finish the task.", ENDS,
     "guest-out-of-memory"},
    {LINE_START, "ERROR: can't write the file 'output'", ENDS, "output-not-written"},
    {LINE_START, "can't parse job file: ", ENDS, "job-file-invalid"},
    {LINE_START, "can't open job file ", ENDS, "job-file-invalid"},
    {LINE_START, "The job's elapsed time (", ENDS_BEFORE_START, "duration-used-up"},
    {LINE_START, "ERROR: VM task failed to ", ENDS_RESCHEDULED, "session-locked"},
    {LINE_START, "ERROR: Checkpoint maintenance failed", ENDS_RESCHEDULED, "checkpoint-failed"},
    {LINE_START, "NOTE: VirtualBox has failed to allocate enough memory to continue.",
     ENDS_RESCHEDULED, "host-out-of-memory"},
    {LINE_START, "NOTE: VM failed to enter an online state within the timeout period.",
     ENDS_RESCHEDULED, "vm-never-online"},
    {LINE_START, "Could not detect VM Hypervisor.", ENDS_RESCHEDULED, "virtualbox-missing"},
    {LINE_START, "Could not communicate with VM Hypervisor.", ENDS_RESCHEDULED,
     "virtualbox-unusable"},
    {LINE_START, "Incompatible version of VirtualBox detected.", ENDS_RESCHEDULED,
     "virtualbox-incompatible"},
    {LINE_START, "Invalid configuration detected.", ENDS_RESCHEDULED, "configuration-invalid"},
    {LINE_START, "ERROR: Invalid configuration.  VM type requires acceleration", ENDS_RESCHEDULED,
     "vm-needs-hardware-virtualisation"},
    {LINE_START, "No heartbeat from client for 30 sec - exiting", ENDS_RESCHEDULED,
     "heartbeat-lost"},
    {LINE_START, "KAVRO client no longer exists - exiting", ENDS_RESCHEDULED, "client-gone"},
    {IN_NOTE, "hardware acceleration feature has been disabled in the computer's BIOS", ENDS,
     "hardware-virtualisation-disabled"},
    {IN_NOTE, "This version of VirtualBox (6.1 or later) needs hardware acceleration", ENDS,
     "no-hardware-virtualisation"},
    {IN_NOTE, "VirtualBox has reported an improperly configured virtual machine.", ENDS,
     "vm-needs-hardware-virtualisation"},
    {IN_NOTE, "VboxSvc crashed while attempting to restore the current snapshot.", ENDS,
     "virtualbox-service-crashed"},
    {IN_NOTE, "another hypervisor has locked the hardware acceleration", ENDS_RESCHEDULED,
     "hardware-virtualisation-in-use"},
    {IN_NOTE, "failed to allocate enough memory to start the configured virtual machine",
     ENDS_RESCHEDULED, "host-out-of-memory"},
    {IN_NOTE, "NOTE: VM session lock error encountered.", ENDS_RESCHEDULED, "session-locked"},
    {IN_NOTE, "NOTE: VM was already running.", ENDS_RESCHEDULED, "vm-already-running"},
    {IN_NOTE, "This is a temporary problem and so this job will be rescheduled", ENDS_RESCHEDULED,
     "registration-timed-out"},
};

// What is known of the run being read.
struct RUN {
    std::string cause;
    std::string outcome;
    std::string status;
    std::string virtualbox;
    std::string vm_state;     // the last state keldrun logged before its own power-off
    std::string failed_step;  // the last VBoxManage step that failed
    std::string step;         // the step that decided the end
    int checkpoints = 0;
    bool fatal_error = false;
    bool vm_started = false;
    bool powered_off = false;  // keldrun powered the VM off
    bool finished = false;     // "called kavro_finish(...)"
};

// Text between head and tail in s, "" when s does not hold them so.
string_view between(string_view s, string_view head, string_view tail) {
    if (!starts_with(s, head)) return {};
    s.remove_prefix(head.size());
    size_t end = s.find(tail);
    return end == string_view::npos ? string_view() : s.substr(0, end);
}

class LOG_SCANNER {
  public:
    void line(string_view text, bool whole) {
        string_view rest;
        bool prefixed = strip_log_prefix(text, rest);
        if (whole && starts_with(prefixed ? rest : text, VERDICT_MARK) && verdict_line(text)) {
            return;
        }
        if (prefixed) {
            // The trace in a dump has a prefix alone before each command.
            if (rest.empty()) {
                if (place_ != IN_LOG_DUMP) place_ = IN_NOTE_BLOCK;
                return;
            }
            place_ = AFTER_LINE;
            keldrun_line(rest);
            return;
        }
        unprefixed_line(text);
    }

    JOB_END result() const {
        if (have_verdict_ && !verdict_stale_) return verdict_;
        JOB_END end;
        end.virtualbox = run_.virtualbox;
        if (run_.cause.empty() && run_.outcome.empty() && !quit_by_client()) {
            end.reading = keldrun_seen_ ? READ_UNFINISHED : READ_NOT_A_LOG;
            return end;
        }
        end.reading = READ_INFERRED;
        end.cause = run_.cause;
        end.outcome = run_.outcome;
        end.status = run_.status;
        end.step = run_.step;
        end.checkpoints = std::to_string(run_.checkpoints);
        if (end.cause.empty()) finish_without_cause(end);
        return end;
    }

  private:
    enum PLACE_IN_LOG {
        AFTER_LINE,     // unprefixed lines here quote a command, its output or a log
        IN_NOTE_BLOCK,  // keldrun's own explanation, indented
        IN_LOG_DUMP,    // VirtualBox's logs and the trace, copied in
    };

    bool verdict_line(string_view text) {
        JOB_END v;
        if (!parse_verdict_line(text, v)) return false;
        verdict_ = std::move(v);
        have_verdict_ = true;
        verdict_stale_ = false;
        keldrun_seen_ = true;
        run_ = RUN();
        return true;
    }

    // A run that starts after a verdict has not written its own (yet).
    void new_run() {
        run_ = RUN();
        verdict_stale_ = have_verdict_;
        keldrun_seen_ = true;
    }

    void keldrun_line(string_view rest) {
        if (starts_with(rest, "keldrun (") && ends_with(rest, "): starting")) return new_run();
        if (starts_with(rest, "Can't acquire lockfile (") && ends_with(rest, "- exiting")) {
            // Taken before the banner: this is a run of its own.
            new_run();
            return end_run("lock-held", "rescheduled");
        }
        if (starts_with(rest, "called kavro_finish(")) return finish(rest);
        if (starts_with(rest, "Detected: VirtualBox ")) {
            run_.virtualbox = std::string(rest.substr(21));
            keldrun_seen_ = true;
            return;
        }
        if (rest == "Checkpoint completed.") {
            run_.checkpoints++;
            return;
        }
        if (starts_with(rest, "Successfully started VM.")) run_.vm_started = true;
        if (starts_with(rest, "Powering off VM.")) run_.powered_off = true;
        string_view state = between(rest, "VM state change detected. (old = '", "')");
        if (!state.empty() && !run_.powered_off) {
            size_t at = state.rfind("new = '");
            if (at != string_view::npos) run_.vm_state = std::string(state.substr(at + 7));
        }
        string_view step = between(rest, "Error in ", " for VM:");
        if (step.empty())
            step = between(rest, "ERROR: VBoxManage refused the command line of ", " (");
        if (!step.empty()) run_.failed_step = std::string(step);
        if (starts_with(rest, "ERROR: the request to run this job again later could not be")) {
            // keldrun leaves without finishing: the client starts the job again.
            run_.outcome = "quit";
            run_.status = "0";
        }
        apply_rules(rest, LINE_START);
    }

    void unprefixed_line(string_view text) {
        if (text == "    Hypervisor System Log:") {
            place_ = IN_LOG_DUMP;
            return;
        }
        // The fatal-signal handler's report, wherever it falls.
        if (match_shape(text, "Stack trace (") && ends_with(text, " frames):")) {
            keldrun_seen_ = true;
            return end_run("keldrun-crashed", "failure");
        }
        if (place_ == IN_NOTE_BLOCK) apply_rules(text, IN_NOTE);
    }

    void apply_rules(string_view text, PLACE place) {
        for (const RULE& r : RULES) {
            if (r.place != place) continue;
            bool hit = place == LINE_START ? starts_with(text, r.words)
                                           : text.find(r.words) != string_view::npos;
            if (hit) return apply(r);
        }
    }

    void apply(const RULE& r) {
        keldrun_seen_ = true;
        switch (r.effect) {
            case FATAL_ERROR_SEEN:
                run_.fatal_error = true;
                return;
            case VM_STOPPED:
                return end_run(stopped_vm_cause(), "");
            case ENDS:
                return end_run(r.cause, "");
            case ENDS_RESCHEDULED:
                return end_run(r.cause, "rescheduled");
            case ENDS_BEFORE_START:
                end_run(r.cause, "failure");
                run_.status = "197";
                return;
        }
    }

    // A VM that stopped early: VirtualBox's state said how.
    const char* stopped_vm_cause() const {
        if (run_.fatal_error) return "fatal-error";
        if (run_.vm_state == "gurumeditation") return "guru-meditation";
        if (run_.vm_state == "aborted" || run_.vm_state == "aborted-saved") return "vm-crashed";
        return "premature-shutdown";
    }

    void end_run(const char* cause, const char* outcome) {
        run_.cause = cause;
        run_.outcome = outcome;
        if (run_.outcome == "rescheduled") run_.status = "0";
    }

    void finish(string_view rest) {
        keldrun_seen_ = true;
        string_view number = between(rest, "called kavro_finish(", ")");
        if (number.empty()) return;
        int status = atoi(std::string(number).c_str()) & 0xff;
        run_.status = std::to_string(status);
        run_.finished = true;
        if (run_.cause.empty()) {
            run_.cause = cause_of_bare_finish(status);
            if (run_.cause == "vboxmanage-failed") run_.step = run_.failed_step;
        }
        if (run_.cause == "client-abort") {
            run_.outcome = "aborted";
        } else {
            run_.outcome = status == 0 ? "success" : "failure";
        }
    }

    // A finish with no line before it to say why: what its status means.
    std::string cause_of_bare_finish(int status) const {
        if (status == 0) return "completed";  // the job's duration was reached
        if (status == 194) return "client-abort";
        if (status == 205) return "guest-out-of-memory";
        if (!run_.failed_step.empty()) return "vboxmanage-failed";
        return "unknown";
    }

    // The client's quit leaves no line: the VM ran and keldrun powered it
    // off, and nothing else ended the run.
    bool quit_by_client() const {
        return run_.cause.empty() && run_.vm_started && run_.powered_off && !run_.finished;
    }

    // A run that only powered its VM off was quit by the client; one that
    // said nothing of why it ended has no cause to show.
    void finish_without_cause(JOB_END& end) const {
        end.cause = quit_by_client() ? "client-quit" : "unknown";
        if (end.outcome.empty()) end.outcome = "quit";
        if (end.status.empty()) end.status = "0";
    }

    RUN run_;
    JOB_END verdict_;
    bool have_verdict_ = false;
    bool verdict_stale_ = false;
    bool keldrun_seen_ = false;
    PLACE_IN_LOG place_ = AFTER_LINE;
};

// Feeds text to the scanner line by line. With skip_first the text starts
// inside a line, which is dropped; the last line may lack its line feed.
void scan_text(LOG_SCANNER& scanner, string_view text, bool skip_first) {
    size_t at = 0;
    if (skip_first) {
        size_t nl = text.find('\n');
        at = nl == string_view::npos ? text.size() : nl + 1;
    }
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        bool whole = nl != string_view::npos;
        size_t end = whole ? nl : text.size();
        scanner.line(text.substr(at, end - at), whole);
        at = end + 1;
    }
}

// Reads up to size bytes at offset into buf; false with errno set on error.
bool read_at(int fd, std::string& buf, size_t size, off_t offset) {
    buf.resize(size);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, &buf[got], size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return true;
}

// The whole file through the scanner, a chunk at a time, so that no log is
// too large to read.
bool scan_file(int fd, LOG_SCANNER& scanner) {
    std::string chunk, carry;
    off_t offset = 0;
    while (true) {
        if (!read_at(fd, chunk, 1 << 16, offset)) return false;
        if (chunk.empty()) break;
        offset += static_cast<off_t>(chunk.size());
        carry += chunk;
        size_t last_nl = carry.rfind('\n');
        if (last_nl == std::string::npos) continue;
        scan_text(scanner, string_view(carry).substr(0, last_nl + 1), false);
        carry.erase(0, last_nl + 1);
    }
    scan_text(scanner, carry, false);
    return true;
}

// Where the last verdict mark starts; memmem searches far faster than a
// backward scan when there is none.
size_t last_verdict_mark(string_view text) {
    const size_t n = sizeof VERDICT_MARK - 1;
    size_t found = string_view::npos;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (const void* hit = memmem(at, static_cast<size_t>(end - at), VERDICT_MARK, n)) {
        found = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        at = static_cast<const char*>(hit) + n;
    }
    return found;
}

// The common case at the speed of a search: the text's last verdict mark
// starts a whole verdict line, and nothing after it can be the start of
// another run. Anything less clear is left to the scanner.
bool verdict_at_end(string_view text, bool skip_first, JOB_END& end) {
    size_t mark = last_verdict_mark(text);
    if (mark == string_view::npos) return false;
    size_t start = text.rfind('\n', mark);
    start = start == string_view::npos ? 0 : start + 1;
    size_t nl = text.find('\n', mark);
    if (nl == string_view::npos || (start == 0 && skip_first)) return false;
    string_view after = text.substr(nl + 1);
    if (after.find("): starting") != string_view::npos) return false;
    if (after.find("- exiting") != string_view::npos) return false;
    return parse_verdict_line(text.substr(start, nl - start), end);
}

JOB_END failed(int error) {
    JOB_END end;
    end.reading = READ_FAILED;
    end.error = error;
    return end;
}

}  // namespace

JOB_END job_end_of_text(string_view text) {
    LOG_SCANNER scanner;
    scan_text(scanner, text, false);
    return scanner.result();
}

JOB_END read_job_end(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failed(errno);
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (!error && !S_ISREG(st.st_mode)) error = EINVAL;
    if (error) {
        close(fd);
        return failed(error);
    }
    size_t size = static_cast<size_t>(st.st_size);
    size_t tail = size > JOB_LOG_TAIL_BYTES ? JOB_LOG_TAIL_BYTES : size;
    std::string buf;
    JOB_END end;
    if (!read_at(fd, buf, tail, static_cast<off_t>(size - tail))) {
        end = failed(errno);
    } else if (!verdict_at_end(buf, tail < size, end)) {
        LOG_SCANNER scanner;
        scan_text(scanner, buf, tail < size);
        end = scanner.result();
        // The tail settles it when it holds the last run's verdict, or the
        // file is no longer than its tail.
        if (end.reading != READ_VERDICT && tail < size) {
            LOG_SCANNER whole;
            end = scan_file(fd, whole) ? whole.result() : failed(errno);
        }
    }
    close(fd);
    return end;
}
