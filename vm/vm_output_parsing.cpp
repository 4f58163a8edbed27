// Readers of VBoxManage output and VirtualBox log text; see the header.
#include "vm/vm_output_parsing.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>

namespace {

// Like "%d" of scanf (leading blanks, optional sign, digits) without its
// undefined behaviour on overflow: the value saturates instead.
bool read_decimal(const char*& p, int& out) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // The scan runs on q, so when no digit follows, p has moved past the blanks only and out is
    // untouched. A lone sign therefore fails with p still on it.
    const char* q = p;
    bool negative = false;
    if (*q == '-' || *q == '+') negative = (*q++ == '-');
    if (*q < '0' || *q > '9') return false;
    long long value = 0;
    while (*q >= '0' && *q <= '9') {
        // Digits beyond the limit are still consumed but no longer added, so p ends after the
        // whole number. For 3000000000 the value reaches 3000000000 in the long long, then is cut
        // to 2147483647.
        if (value < std::numeric_limits<int>::max()) value = value * 10 + (*q - '0');
        ++q;
    }
    if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
    out = static_cast<int>(negative ? -value : value);
    p = q;
    return true;
}

// Reads up to count integers separated by the given literal characters.
int read_separated(const char* p, const char* separators, int* values, int count) {
    // For "6.1.50" with separators "..", this stores 6, 1 and 50 and returns 3. A wrong separator
    // ends the read early, and the values not reached keep what the caller put there. separators
    // needs count - 1 characters, since the loop ends before looking for one after the last
    // number.
    int read = 0;
    while (read < count) {
        if (!read_decimal(p, values[read])) break;
        ++read;
        if (read == count) break;
        if (*p != separators[read - 1]) break;
        ++p;
    }
    return read;
}

}  // namespace

// Takes the first occurrence of needle. If end never comes, out gets the rest of the text; if
// needle is missing, out is left alone.
bool text_after(const std::string& text, const std::string& needle, char end, std::string& out) {
    size_t at = text.find(needle);
    if (at == std::string::npos) return false;
    size_t start = at + needle.size();
    size_t stop = text.find(end, start);
    out = text.substr(start, stop == std::string::npos ? stop : stop - start);
    return true;
}

// Drops line ends anywhere in the text, not just at its end, so several lines become one.
std::string strip_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

// Returns the first line that starts with a digit and holds three numbers, so warnings printed
// before the version are passed over. The line keeps whatever follows the numbers. Without such a
// line the whole output comes back, run together.
std::string version_from_output(const std::string& output) {
    size_t begin = 0;
    while (begin < output.size()) {
        size_t end = output.find('\n', begin);
        if (end == std::string::npos) end = output.size();
        std::string line = strip_line_ends(output.substr(begin, end - begin));
        int a, b, c;
        // The digit test is needed because read_decimal alone would also accept leading blanks or
        // a sign.
        if (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
            parse_version_triple(line, a, b, c))
            return line;
        begin = end + 1;
    }
    return strip_line_ends(output);
}

// Text after the third number is ignored. The outputs are written only when all three numbers were
// read.
bool parse_version_triple(const std::string& version, int& major, int& minor, int& release) {
    int v[3] = {0, 0, 0};
    if (read_separated(version.c_str(), "..", v, 3) < 3) return false;
    major = v[0];
    minor = v[1];
    release = v[2];
    return true;
}

bool version_above(int a_major, int a_minor, int a_release, int b_major, int b_minor,
                   int b_release) {
    // The first part that differs decides, so 7.0.0 is above 6.1.50. Equal versions are not above
    // each other.
    if (a_major != b_major) return a_major > b_major;
    if (a_minor != b_minor) return a_minor > b_minor;
    return a_release > b_release;
}

bool parse_vm_state(const std::string& output, std::string& state) {
    return text_after(output, "VMState=\"", '"', state);
}

static int port_or_zero(const std::string& text) {
    // The length limit keeps atoi within range, and the digits-only test refuses signs, blanks and
    // lists. So "5000" gives 5000, while "-1", "70000" and "5000-5010" give 0.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int port = atoi(text.c_str());
    return port <= 65535 ? port : 0;
}

int parse_forwarded_host_port(const std::string& output) {
    std::string rule;
    // For ="keldrun,tcp,,5000,,80" the rule is ",5000,,80": the host address before the first
    // comma is empty, and the port lies between the first and second commas, giving 5000. 0 stands
    // for no usable rule.
    if (!text_after(output, "=\"keldrun,tcp,", '"', rule)) return 0;
    size_t ip_end = rule.find(',');
    if (ip_end == std::string::npos) return 0;
    size_t port_end = rule.find(',', ip_end + 1);
    if (port_end == std::string::npos) return 0;
    return port_or_zero(rule.substr(ip_end + 1, port_end - ip_end - 1));
}

// The value of the line "key=..." of a machine-readable output, without line
// ends and without the double quotes around it; false without such a line.
static bool line_value(const std::string& output, const std::string& key, std::string& value) {
    // The first line has no line feed before it, so it is tested apart. Including "=" in the match
    // keeps "vrdeport" from matching the line of "vrdeports".
    if (output.rfind(key + "=", 0) == 0) {
        value = output.substr(key.size() + 1, output.find('\n') - key.size() - 1);
    } else if (!text_after(output, "\n" + key + "=", '\n', value)) {
        return false;
    }
    // Line ends go first: a carriage return after the closing quote would otherwise hide that
    // quote from the test below.
    value = strip_line_ends(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return true;
}

int parse_vrde_port(const std::string& output) {
    // "vrdeports" is the configured port; "vrdeport" the running server's,
    // -1 while the VM is not running (VBoxManageInfo.cpp, 6.1 to 7.1).
    std::string port;
    // A configured value that is not one plain port, such as a range or a list, counts as 0 here,
    // and the running server's port is asked for instead.
    if (line_value(output, "vrdeports", port) && port_or_zero(port)) return port_or_zero(port);
    if (!line_value(output, "vrdeport", port)) return 0;
    return port_or_zero(port);
}

static bool one_of(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (s == n) return true;
    }
    return false;
}

VM_STATE_FLAGS flags_for_vm_state(const std::string& s) {
    VM_STATE_FLAGS f;
    // Every name machineStateToName prints (VBoxManageInfo.cpp, 6.1 to 7.1).
    // A snapshot taken without --live passes through "onlinesnapshotting";
    // teleporting states keep the VM process running.
    if (one_of(s, {"running", "starting", "stopping", "livesnapshotting", "onlinesnapshotting",
                   "deletingsnapshotlive", "deletingsnapshotlivepaused", "teleporting",
                   "teleportingin"})) {
        f.online = true;
    } else if (s == "paused" || s == "teleportingpausedvm") {
        f.online = f.suspended = true;
    } else if (s == "saving") {
        f.online = f.saving = true;
    } else if (s == "restoring") {
        f.online = f.restoring = true;
    } else if (s == "aborted" || s == "aborted-saved" || s == "gurumeditation") {
        // "aborted-saved" (VirtualBox 7): the VM aborted but kept its saved state.
        f.crashed = true;
    } else {
        // poweroff, saved, teleported, the offline snapshot states, settingup,
        // and "unknown": no VM process runs.
        return f;
    }
    // Crashed states reach this line too, so the flag does not mean that the VM is online. Only
    // the names of the last branch return before it.
    f.known_running_state = true;
    return f;
}

bool vm_state_has_process(const std::string& state) {
    // A VM in guru meditation is flagged as crashed, not online, but its process is still there,
    // so it is added by name.
    return flags_for_vm_state(state).online || state == "gurumeditation";
}

bool vm_state_in_passage(const std::string& s) {
    // These are states an operation passes through. Some belong to offline work, such as
    // "restoringsnapshot", so a true answer does not imply a running VM process.
    return one_of(s, {"starting", "stopping", "saving", "restoring", "livesnapshotting",
                      "onlinesnapshotting", "deletingsnapshotlive", "deletingsnapshotlivepaused",
                      "teleporting", "teleportingpausedvm", "teleportingin", "restoringsnapshot",
                      "deletingsnapshot", "settingup", "snapshotting"});
}

bool parse_vm_state_line(const std::string& line, std::string& from, std::string& to) {
    static const std::string head = "Changing the VM state from '";
    static const std::string middle = "' to '";
    size_t at = line.find(head);
    if (at == std::string::npos) return false;
    size_t from_begin = at + head.size();
    size_t from_end = line.find(middle, from_begin);
    if (from_end == std::string::npos) return false;
    size_t to_begin = from_end + middle.size();
    size_t to_end = line.find('\'', to_begin);
    // An empty target state is refused, and from and to are assigned only once the whole pattern
    // has matched.
    if (to_end == std::string::npos || to_end == to_begin) return false;
    from = line.substr(from_begin, from_end - from_begin);
    to = line.substr(to_begin, to_end - to_begin);
    return true;
}

// SUSPENDED while a snapshot or teleport runs keeps that operation's state;
// otherwise the VM is paused.
static std::string after_suspended(bool live_save, const std::string& current) {
    // An empty result means that the current state stands. The teleport and live snapshot cases
    // come first because they hold whether or not live_save is set.
    if (current == "teleporting") return "teleportingpausedvm";
    if (current == "livesnapshotting") return "onlinesnapshotting";
    if (one_of(current, {"teleportingpausedvm", "saving"})) return "";
    // With live_save false, "onlinesnapshotting" stays as it is; with live_save true, the same
    // state becomes "paused".
    if (!live_save && one_of(current, {"restoring", "stopping", "teleportingin",
                                       "onlinesnapshotting", "paused"})) {
        return "";
    }
    return "paused";
}

// The machine state once the VM process has ended.
static std::string after_terminated(const std::string& current) {
    // The outcome depends on the state held before the process ended, so log lines must be applied
    // in their order.
    if (current == "saving") return "saved";
    if (current == "restoring") return "aborted-saved";
    if (current == "teleportingpausedvm") return "teleported";
    return "poweroff";
}

VMM_STATE_MEANING machine_state_after(const std::string& vmm, const std::string& current) {
    // current must be the state after the previous line. A recognised name may leave m.state
    // without a new value, meaning no change; a name found in no branch clears known.
    VMM_STATE_MEANING m;
    if (one_of(vmm, {"CREATING", "CREATED", "POWERING_ON"})) {
        // A start that already shows a state with a process, such as "restoring", is not set back
        // to "starting".
        if (!vm_state_has_process(current)) m.state = "starting";
    } else if (vmm == "LOADING") {
        m.state = "restoring";
    } else if (vmm == "RUNNING") {
        m.state = "running";
    } else if (vmm == "SUSPENDED") {
        m.state = after_suspended(false, current);
    } else if (vmm == "SUSPENDED_LS" || vmm == "SUSPENDED_EXT_LS") {
        m.state = after_suspended(true, current);
    } else if (vmm == "SAVING") {
        // An online snapshot also writes the VM's state, so SAVING must not replace the snapshot's
        // own state.
        if (!one_of(current, {"onlinesnapshotting", "livesnapshotting"})) m.state = "saving";
    } else if (one_of(vmm, {"POWERING_OFF", "POWERING_OFF_LS", "OFF", "OFF_LS"})) {
        // These states must survive until TERMINATED. For a VM being saved, OFF leaves "saving",
        // and TERMINATED then gives "saved"; had OFF set "stopping", the VM would end as
        // "poweroff".
        if (!one_of(current, {"saving", "restoring", "teleportingpausedvm", "teleportingin"})) {
            m.state = "stopping";
        }
    } else if (vmm == "TERMINATED") {
        m.state = after_terminated(current);
    } else if (vmm_state_is_fatal_error(vmm)) {
        m.state = "paused";  // VirtualBox has no state of its own for it
    } else if (vmm == "GURU_MEDITATION" || vmm == "GURU_MEDITATION_LS") {
        m.state = "gurumeditation";
    } else if (!one_of(vmm,
                       {"RESUMING", "RUNNING_LS", "RESETTING", "RESETTING_LS", "SOFT_RESETTING",
                        "SOFT_RESETTING_LS", "SUSPENDING", "SUSPENDING_LS", "SUSPENDING_EXT_LS",
                        "DEBUGGING", "DEBUGGING_LS", "DESTROYING", "LOAD_FAILURE"})) {
        m.known = false;
    }
    return m;
}

bool vmm_state_is_fatal_error(const std::string& vmm) {
    return vmm == "FATAL_ERROR" || vmm == "FATAL_ERROR_LS";
}

bool vmm_state_is_final(const std::string& vmm) {
    // Fatal errors and guru meditation are left out: machine_state_after maps them to "paused" and
    // "gurumeditation", which both still have a process.
    return one_of(vmm, {"OFF", "OFF_LS", "DESTROYING", "TERMINATED", "LOAD_FAILURE"});
}

bool log_line_mutes_vm_group(const std::string& line) {
    if (line.find(", muting it.") == std::string::npos) return false;
    // The second wording carries only a group number, so it matches whichever group was muted.
    return line.find(" messages from group VM (#") != std::string::npos ||
           line.find(" messages from group #") != std::string::npos;
}

std::vector<std::string> stale_snapshot_uuids(const std::string& output, bool delete_active) {
    std::vector<std::string> uuids;
    // The added first line gives the output's first line a line feed before it, which the backward
    // search needs. Text after the last line feed is not looked at.
    std::string text = " \n" + output;
    size_t end = text.rfind('\n');
    while (end != std::string::npos && end > 0) {
        // Lines are taken from the last to the first. The listing prints a snapshot above its
        // children, so children come out before their parent.
        size_t begin = text.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = text.substr(begin + 1, end - begin - 1);
        end = begin;
        if (line.find("does not have any snapshots") != std::string::npos) break;
        if (!delete_active && line.find('*') != std::string::npos) continue;
        std::string uuid;
        if (text_after(line, "(UUID: ", ')', uuid)) uuids.push_back(uuid);
    }
    return uuids;
}

// The number of the first line that starts with one of the keys, in MB.
static bool megabytes_after(const std::string& output, std::initializer_list<const char*> keys,
                            double& mb) {
    for (const char* key : keys) {
        std::string value;
        // Keys are tried in the order given, and one counts only if it starts a line.
        if (output.rfind(key, 0) != 0 && output.find(std::string("\n") + key) == std::string::npos)
            continue;
        text_after(output, key, '\n', value);
        char* end = nullptr;
        double v = strtod(value.c_str(), &end);
        // strtod stops at the unit, so "20480 MBytes" gives 20480; the unit itself is not checked.
        // A key that is present with an unreadable or negative number fails at once, without
        // trying the next key.
        if (end == value.c_str() || !std::isfinite(v) || v < 0) return false;
        mb = v;
        return true;
    }
    return false;
}

static bool is_uuid_at(const std::string& text, size_t at) {
    if (at + 36 > text.size()) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[at + i];
        // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool parse_taken_snapshot_uuid(const std::string& output, std::string& uuid) {
    // The search starts at the last place where 36 characters fit and goes backwards, so the last
    // UUID in the output wins.
    for (size_t at = output.size() < 36 ? std::string::npos : output.size() - 36;
         at != std::string::npos; --at) {
        // A hex digit on either side means that the match would be cut out of a longer run.
        bool starts_word = at == 0 || !isxdigit(static_cast<unsigned char>(output[at - 1]));
        bool ends_word =
            at + 36 == output.size() || !isxdigit(static_cast<unsigned char>(output[at + 36]));
        if (starts_word && ends_word && is_uuid_at(output, at)) {
            uuid = output.substr(at, 36);
            return true;
        }
        // at is unsigned, so the loop must leave here before the decrement wraps round.
        if (at == 0) break;
    }
    return false;
}

bool parse_medium_sizes(const std::string& output, double& capacity_mb, double& on_disk_mb) {
    // Both sizes are read into locals first, so the caller's values change together or not at all.
    double c = 0, d = 0;
    if (!megabytes_after(output, {"Capacity:", "Logical size:"}, c) ||
        !megabytes_after(output, {"Size on disk:", "Current size on disk:"}, d)) {
        return false;
    }
    capacity_mb = c;
    on_disk_mb = d;
    return true;
}

double sum_statistics_counters(const std::string& output) {
    double total = 0;
    size_t at = 0;
    while ((at = output.find("c=\"", at)) != std::string::npos) {
        // Moving past the match makes the next search go forward. Counters of "12" and "30" add up
        // to 42; a value without a number adds 0.
        at += 3;
        size_t stop = output.find('"', at);
        std::string number = output.substr(at, stop == std::string::npos ? stop : stop - at);
        double value = strtod(number.c_str(), nullptr);
        if (std::isfinite(value)) total += value;
    }
    return total;
}

bool parse_vm_process_id(const std::string& log, int& pid) {
    std::string text;
    // The number comes from the first "Process ID: " in the text, and pid keeps its value on
    // failure.
    if (!text_after(log, "Process ID: ", '\n', text) || text.empty()) return false;
    const char* p = text.c_str();
    int value = 0;
    // A process id below 1 would address every process or a process group.
    if (!read_decimal(p, value) || value < 1) return false;
    pid = value;
    return true;
}

void trim_tail_to_whole_lines(std::string& text) {
    if (text.size() <= 7999) return;
    size_t lf = text.find('\n');
    // A tail starts at a byte count, probably inside a line, so everything up to the first line
    // feed goes. A long text without any line feed becomes empty.
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
}

std::string escape_for_double_quotes(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // These four keep a special meaning inside a shell's double quotes, so a$b becomes a\$b.
        // The caller must add the surrounding quotes itself.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}
