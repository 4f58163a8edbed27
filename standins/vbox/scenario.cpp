// Scenario parsing (format in README.md, types in scenario.h).
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_error.h"
#include "runtime_errors.h"
#include "util.h"

namespace vboxstub {

// Turns scenario text into a SCENARIO line by line and answers questions about the release it
// names. load_scenario chooses the file, parse_scenario splits it, and parse_line picks a parser
// by the first word. The parsers take tokens off the front of the remaining text with word(), so
// the order of their calls is the grammar, and leftover text is mostly refused. Checks that depend
// on the release wait until all lines are read, so the version line may stand anywhere. A false
// return from a line's parser ends the whole parse with an error.
bool parse_result_code(const std::string& text, unsigned& code) {
    std::string t = trim(text);
    if (starts_with(t, "0x") || starts_with(t, "0X")) {
        char* end = nullptr;
        unsigned long v = strtoul(t.c_str() + 2, &end, 16);
        // Refuses a bare "0x", trailing characters that are not hex digits, and values that do not
        // fit in 32 bits.
        if (t.size() == 2 || *end != '\0' || v > 0xffffffffUL) return false;
        code = static_cast<unsigned>(v);
        return true;
    }
    static const unsigned kKnown[] = {0x80BB0001, 0x80BB0002, 0x80BB0003, 0x80BB0004, 0x80BB0005,
                                      0x80BB0006, 0x80BB0007, 0x80BB0008, 0x80BB0009, 0x80BB000A,
                                      0x80BB000B, 0x80BB000C, 0x80BB000D, 0x80BB000E, 0x80BB000F,
                                      0x80BB0010, 0x80BB0011, 0x80004005, 0x80070057, 0x8007000E,
                                      0x80080005, 0x800706BA, 0x80070005, 0x80004001};
    // Names are compared with what result_code_name gives for each listed code, so no second table
    // of names has to be kept in step. A code outside this list can only be written in hex.
    for (unsigned k : kKnown)
        if (t == result_code_name(k)) {
            code = k;
            return true;
        }
    return false;
}

// Splits off the first word; the rest keeps its inner blanks.
static std::string word(std::string& rest) {
    // From "  a  b c" this returns "a" and leaves "b c". When nothing is left it returns an empty
    // string, which the callers use to detect a missing word.
    rest = trim(rest);
    size_t sp = rest.find_first_of(" \t");
    std::string w = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : trim(rest.substr(sp));
    return w;
}

// Negative numbers are refused here, so callers need only check upper limits. The word is used up
// even when it is not a valid number.
static bool number(std::string& rest, double& v) {
    return parse_double(word(rest), v) && v >= 0;
}

static bool parse_when(std::string rest, FAULT_WHEN& when) {
    std::string kind = word(rest);
    // The condition is optional: without one, when keeps its defaults. Otherwise exactly one
    // number must follow, as in "first 3" or "from-time 2.5".
    if (kind.empty()) return true;
    double v = 0;
    if (!number(rest, v) || !rest.empty()) return false;
    if (kind == "first")
        when.kind = FAULT_WHEN::FIRST;
    else if (kind == "from-call")
        when.kind = FAULT_WHEN::FROM_CALL;
    else if (kind == "from-time")
        when.kind = FAULT_WHEN::FROM_TIME;
    else
        return false;
    when.value = v;
    return true;
}

// Reads the key, then what the verb itself needs, then the optional condition: "fail KEY
// 0x80004005 first 2" sets the code and a condition of kind FIRST with value 2. The rule is added
// only when the whole line has been understood.
static bool parse_fault(const std::string& verb, std::string rest, SCENARIO& sc) {
    FAULT_RULE r;
    r.key = word(rest);
    if (r.key.empty()) return false;
    if (verb == "fail") {
        r.action = FAULT_RULE::FAIL;
        if (!parse_result_code(word(rest), r.code)) return false;
    } else if (verb == "hang") {
        r.action = FAULT_RULE::HANG;
        if (!number(rest, r.seconds)) return false;
    } else if (verb == "refuse") {
        r.action = FAULT_RULE::REFUSE;
    } else if (verb == "killed") {
        r.action = FAULT_RULE::KILLED;
    } else {
        // parse_line passes on five verbs, so the only one left here is rpc-unavailable.
        r.action = FAULT_RULE::RPC_UNAVAILABLE;
    }
    if (!parse_when(rest, r.when)) return false;
    sc.faults.push_back(r);
    return true;
}

// "ID [SECONDS]" for a condition that suspends the VM, "ID fatal [MESSAGE]"
// for a fatal error. The release must raise a suspending ID itself; a fatal
// one may name any id.
static bool parse_runtime_error(std::string rest, GUEST_EVENT& e, SCENARIO& sc) {
    e.arg = word(rest);
    if (e.arg.empty() ||
        e.arg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789_") != std::string::npos)
        return false;
    // The second word decides the form: "fatal" makes the remaining text the message, and anything
    // else must be a number of seconds above 0 with nothing after it. Without a second word,
    // seconds keeps its default.
    std::string next = word(rest);
    if (next == "fatal") {
        e.fatal = true;
        e.text = rest;
    } else {
        // Only membership in the table is checked here. Whether the release raises the id is
        // checked in parse_scenario, once the version is known.
        if (!find_runtime_error(e.arg) || !rest.empty()) return false;
        if (!next.empty() && !(parse_double(next, e.seconds) && e.seconds > 0)) return false;
    }
    sc.events.push_back(e);
    return true;
}

// The time always comes first, then the action, then what that action needs. A refused line adds
// no event.
static bool parse_event(std::string rest, SCENARIO& sc) {
    GUEST_EVENT e;
    if (!number(rest, e.at)) return false;
    e.action = word(rest);
    if (e.action == "write" || e.action == "create") {
        e.arg = word(rest);
        e.text = rest;
        // push_back returns nothing, so the comma supplies the true result, and && keeps it from
        // running when the check on the left fails. The text may be empty here, unlike for the log
        // actions.
        return !e.arg.empty() && (sc.events.push_back(e), true);
    }
    if (e.action == "guestlog-repeat") {
        double n = 0;
        // The count must lie between 1 and a million.
        if (!number(rest, n) || n < 1 || n > 1e6) return false;
        e.seconds = n;  // the count
        e.text = rest;
        return !e.text.empty() && (sc.events.push_back(e), true);
    }
    if (e.action == "log" || e.action == "guestlog") {
        e.text = rest;
        return !e.text.empty() && (sc.events.push_back(e), true);
    }
    if (e.action == "crash") {
        e.arg = word(rest);
        if (e.arg != "aborted" && e.arg != "aborted-saved" && e.arg != "gurumeditation" &&
            e.arg != "fatal-error")
            return false;
        return rest.empty() && (sc.events.push_back(e), true);
    }
    if (e.action == "poweroff") return rest.empty() && (sc.events.push_back(e), true);
    if (e.action == "runtime-error") return parse_runtime_error(rest, e, sc);
    return false;
}

static bool parse_guest(std::string rest, SCENARIO& sc) {
    std::string key = word(rest);
    double v = 0;
    // For these switches the assignment is also the return value, and it runs only when nothing
    // follows the key.
    if (key == "no-pid-line") return rest.empty() && (sc.no_pid_line = true);
    if (key == "snapshot-uncancelable") return rest.empty() && (sc.snapshot_uncancelable = true);
    if (key == "progress") {
        sc.progress_file = word(rest);
        return !sc.progress_file.empty() && number(rest, sc.progress_interval) &&
               sc.progress_interval > 0;
    }
    if (key == "floppy-reply") return !(sc.floppy_reply = rest).empty();
    // Every key below takes exactly one number and nothing after it.
    if (!number(rest, v) || !rest.empty()) return false;
    // Too large values for cpu, children and threads are lowered and not refused: "cpu 3" gives 1
    // and "children 20" gives 16.
    if (key == "runtime")
        sc.guest_runtime = v;
    else if (key == "cpu")
        sc.guest_cpu = v > 1 ? 1 : v;
    else if (key == "children")
        sc.guest_children = static_cast<int>(v > 16 ? 16 : v);
    else if (key == "threads")
        sc.guest_threads = static_cast<int>(v > 64 ? 64 : v);
    else if (key == "online-delay")
        sc.online_delay = v;
    else if (key == "log-delay")
        sc.log_delay = v;
    else if (key == "log-buffered")
        sc.log_buffer_bytes = v;
    else if (key == "snapshot-seconds")
        sc.snapshot_seconds = v;
    else if (key == "restore-seconds")
        sc.restore_seconds = v;
    else if (key == "statistics-bytes")
        sc.statistics_bytes = static_cast<size_t>(v);
    else if (key == "guru-dump-bytes")
        sc.guru_dump_bytes = static_cast<size_t>(v);
    else if (key == "rx-rate")
        sc.rx_rate = v;
    else if (key == "tx-rate")
        sc.tx_rate = v;
    else
        return false;
    return true;
}

// Repeating a verb that sets a single value replaces the earlier one, while faults and events add
// up in file order.
static bool parse_line(std::string rest, SCENARIO& sc) {
    std::string verb = word(rest);
    if (verb == "version") return !(sc.version = rest).empty();
    if (verb == "hostinfo") {
        // Stored before it is checked; a wrong word still makes the line fail, and with it the
        // whole parse.
        sc.hostinfo = rest;
        return rest == "normal" || rest == "no-processor-count" || rest == "empty" ||
               rest == "vboxdrv-warning";
    }
    if (verb == "extpack") {
        sc.extpack = rest == "present";
        return rest == "present" || rest == "absent";
    }
    if (verb == "vboxdrv-not-loaded") return rest.empty() && (sc.vboxdrv_missing = true);
    if (verb == "logname-warning") return rest.empty() && (sc.logname_warning = true);
    if (verb == "c-locale-empty-output") return rest.empty() && (sc.c_locale_empty = true);
    if (verb == "settings-while-running") {
        sc.settings_locked_while_running = rest == "locked";
        return rest == "locked" || rest == "allowed";
    }
    if (verb == "call-cpu") {
        double v = 0;
        return number(rest, v) && rest.empty() && v >= 0 && v <= 10 && ((sc.call_cpu = v), true);
    }
    if (verb == "showhdinfo") return rest == "uuid-mismatch" && (sc.medium_uuid_mismatch = true);
    if (verb == "fail" || verb == "hang" || verb == "rpc-unavailable" || verb == "refuse" ||
        verb == "killed")
        return parse_fault(verb, rest, sc);
    if (verb == "guest") return parse_guest(rest, sc);
    if (verb == "at") return parse_event(rest, sc);
    if (verb == "startvm-exit") {
        double v = 0;
        // The limit is the largest status a process can exit with. A fraction is cut off by the
        // cast.
        if (!number(rest, v) || !rest.empty() || v > 255) return false;
        sc.startvm_exit = static_cast<int>(v);
        return true;
    }
    if (verb == "startvm-error") {
        sc.startvm_error = word(rest);
        return starts_with(sc.startvm_error, "VERR_") && rest.empty();
    }
    return false;
}

// Compares numerically from major to release, so 7.1.12 is below 7.2.0 but above 7.1.4. A version
// without three leading numbers counts as new enough for everything.
bool version_at_least(const SCENARIO& sc, int major, int minor, int release) {
    int v[3] = {0, 0, 0};
    if (sscanf(sc.version.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]) != 3) return true;
    if (v[0] != major) return v[0] > major;
    if (v[1] != minor) return v[1] > minor;
    return v[2] >= release;
}

// Keeps the leading digits and dots: "7.0.18r5" gives "7.0.18".
std::string version_number(const std::string& version) {
    return version.substr(0, version.find_first_not_of("0123456789."));
}

// Takes what follows the last 'r', so "7.0.18r5" gives "5", and a version without an 'r' gives
// "0".
std::string version_revision(const std::string& version) {
    size_t r = version.rfind('r');
    return r == std::string::npos ? "0" : version.substr(r + 1);
}

// Power-up error names that only some releases define, so that a scenario
// cannot make a release print a name it never prints.
static bool release_defines_error(const SCENARIO& sc, const std::string& name) {
    // Gone from err.h by 6.1.38 (absent there, in 7.0.18 and 7.1.12); a 4.3
    // host's dialog still showed VERR_VMX_MSR_VMXON_DISABLED.
    if (name == "VERR_VMX_MSR_LOCKED_OR_DISABLED" || name == "VERR_VMX_MSR_VMXON_DISABLED" ||
        name == "VERR_VMX_MSR_SMX_VMXON_DISABLED")
        return !version_at_least(sc, 6, 1, 0);
    // Not in 7.1.12's err.h; printed by 7.2 hosts whose KVM holds AMD-V.
    if (name == "VERR_SVM_HOST_SVME_NOT_ENABLED") return version_at_least(sc, 7, 2, 0);
    // Other names are not checked against the release and pass for all of them.
    return true;
}

int parse_scenario(const std::string& text, SCENARIO& sc, std::string& error) {
    int n = 0;
    for (const std::string& raw : split(text, '\n')) {
        // Blank and comment lines are counted too, so the number in the error matches the line in
        // the file.
        ++n;
        std::string l = trim(raw);
        if (l.empty() || l[0] == '#') continue;
        if (!parse_line(l, sc)) {
            error = "scenario line " + std::to_string(n) + " not understood: " + l;
            return -1;
        }
    }
    // Runs after the loop because a version line may follow the events it affects. Fatal errors
    // are exempt and may name any id.
    for (const GUEST_EVENT& e : sc.events)
        if (e.action == "runtime-error" && !e.fatal && !release_raises(sc, e.arg)) {
            error = "scenario: VirtualBox " + sc.version + " raises no " + e.arg;
            return -1;
        }
    if (!sc.startvm_error.empty() && !release_defines_error(sc, sc.startvm_error)) {
        error = "scenario: VirtualBox " + sc.version + " defines no " + sc.startvm_error;
        return -1;
    }
    return 0;
}

// A file named by the environment variable must be readable, while a missing default file just
// leaves the default scenario in place. A variable that is set but empty counts as not set.
int load_scenario(const std::string& home_stub_dir, SCENARIO& sc, std::string& error) {
    sc = SCENARIO();
    const char* env = getenv("KELDRUN_VBOX_SCENARIO");
    std::string path = env && *env ? env : home_stub_dir + "/scenario";
    std::string text;
    if (read_file(path, text) != 0) {
        if (env && *env) {
            error = "cannot read the scenario file " + path;
            return -1;
        }
        return 0;
    }
    // Filled in only when a file was read, which is how cmd_startvm knows whether to pass
    // --scenario to the VM process.
    sc.path = absolute_path(path);
    return parse_scenario(text, sc, error);
}

}  // namespace vboxstub
