// Reading and writing the stand-in's registry, settings files and run state
// (layout in store.h). Values are kept one per line, tab-separated, with tab,
// line feed and backslash escaped, so any VM name or path survives.
#include "store.h"

#include <cstdio>
#include <cstdlib>

#include "util.h"

namespace vboxstub {

// Written as a settings file's first line and required as its prefix on loading. records() skips
// it because it begins with '#'. If the text changes, load_machine() answers -2 for files already
// on disk, load_registry() drops those machines, and the next save_registry() no longer lists
// them.
static const char kSettingsHeader[] = "# keldrun VirtualBox stand-in machine settings v1";

// A variable that is set but empty counts as unset, so an empty VBOX_USER_HOME falls through to
// HOME.
std::string find_home() {
    const char* v = getenv("VBOX_USER_HOME");
    if (v && *v) return v;
    const char* h = getenv("HOME");
    if (h && *h) return std::string(h) + "/.VirtualBox";
    return "";
}

// The backslash has to be escaped too, or unesc() could not tell a real tab from a backslash
// followed by the letter t in the original text.
static std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

static std::string unesc(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it stands.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        // Any character other than t or n stands for itself, which is also how a doubled backslash
        // becomes a single one.
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    }
    return out;
}

// The first field must not be empty, since the separator is added only once `out` holds something.
// Later empty fields survive: {"ctl", "", "sata"} gives "ctl", two tabs, "sata", so positions stay
// fixed for the loader.
static std::string line(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string& f : fields) {
        if (!out.empty()) out += '\t';
        out += esc(f);
    }
    return out + "\n";
}

// Splits on tabs before unescaping. The other order would turn an escaped tab inside a name into a
// field separator.
static std::vector<std::vector<std::string>> records(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : split(text, '\n')) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f = split(l, '\t');
        for (std::string& x : f) x = unesc(x);
        out.push_back(f);
    }
    return out;
}

// Text without a leading number, the empty string included, gives 0, so a field missing from a
// record reads as zero.
static int to_int(const std::string& s) {
    return atoi(s.c_str());
}
static double to_double(const std::string& s) {
    return atof(s.c_str());
}

std::string MACHINE::folder() const {
    return dir_name(settings_file);
}

std::string MACHINE::setting(const std::string& key, const std::string& fallback) const {
    for (const auto& kv : settings)
        if (kv.first == key) return kv.second;
    return fallback;
}

// Replaces the value in place so that the options keep their order, and changes the first match,
// the same entry setting() reads.
void MACHINE::set(const std::string& key, const std::string& value) {
    for (auto& kv : settings)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    settings.emplace_back(key, value);
}

// The pointer goes into the vector, so adding or removing controllers may invalidate it.
CONTROLLER* MACHINE::controller(const std::string& n) {
    for (CONTROLLER& c : controllers)
        if (c.name == n) return &c;
    return nullptr;
}

// All UUIDs are tried before any name, so a snapshot named like another one's UUID cannot hide it.
// Among equal names the earliest entry wins.
SNAPSHOT* MACHINE::snapshot(const std::string& key) {
    for (SNAPSHOT& s : snapshots)
        if (s.uuid == key) return &s;
    for (SNAPSHOT& s : snapshots)
        if (s.name == key) return &s;
    return nullptr;
}

// UUIDs take precedence over names, as in MACHINE::snapshot(). The result points into `machines`
// and must not be kept across a change to that vector.
MACHINE* REGISTRY::machine(const std::string& key) {
    for (MACHINE& m : machines)
        if (m.uuid == key) return &m;
    for (MACHINE& m : machines)
        if (m.name == key) return &m;
    return nullptr;
}

// The key is made absolute first, so a relative path matches the stored location only if that was
// stored in absolute form. Symlinks are not resolved: two paths to one image count as different
// media.
MEDIUM* REGISTRY::medium(const std::string& key) {
    std::string abs = absolute_path(key);
    for (MEDIUM& m : media)
        if (m.uuid == key || m.location == abs) return &m;
    return nullptr;
}

// Each machine appears once, even with the medium on several ports, because the inner loop stops
// at the first hit.
std::vector<const MACHINE*> REGISTRY::users_of(const std::string& medium_uuid) const {
    std::vector<const MACHINE*> out;
    for (const MACHINE& m : machines)
        for (const ATTACHMENT& a : m.attachments)
            if (a.medium_uuid == medium_uuid) {
                out.push_back(&m);
                break;
            }
    return out;
}

int load_registry(const HOME_PATHS& paths, REGISTRY& reg) {
    reg = REGISTRY();
    std::string text;
    if (read_file(paths.registry(), text) != 0) return 0;  // a fresh home
    for (const auto& f : records(text)) {
        if (f[0] == "machine" && f.size() >= 2) {
            MACHINE m;
            // A settings file deleted behind our back drops out, as in VirtualBox
            // it would be inaccessible.
            if (load_machine(f[1], m) == 0) reg.machines.push_back(m);
        } else if (f[0] == "medium" && f.size() >= 4) {
            reg.media.push_back(MEDIUM{f[1], f[2], f[3]});
        }
    }
    return 0;
}

// The registry holds only the paths of the settings files, so each machine is saved to its own
// file first. If one fails, the registry file is left as it was, but the machines before it have
// already been rewritten.
int save_registry(const HOME_PATHS& paths, const REGISTRY& reg) {
    std::string text = "# keldrun VirtualBox stand-in registry\n";
    for (const MACHINE& m : reg.machines) {
        text += line({"machine", m.settings_file});
        if (save_machine(m) != 0) return -1;
    }
    for (const MEDIUM& md : reg.media) text += line({"medium", md.uuid, md.type, md.location});
    return write_file_atomic(paths.registry(), text);
}

// Fields are read by position and must match the order save_machine() writes. Unknown keywords are
// ignored.
static void load_machine_record(const std::vector<std::string>& f, MACHINE& m) {
    const std::string& k = f[0];
    // Short records are tolerated: a missing field reads as empty, and as 0 or false once
    // converted.
    auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    if (k == "uuid")
        m.uuid = at(1);
    else if (k == "name")
        m.name = at(1);
    else if (k == "ostype")
        m.ostype = at(1);
    else if (k == "state")
        m.state = at(1), m.state_time = to_double(at(2));
    else if (k == "savedguesttime")
        m.saved_guest_time = to_double(at(1));
    else if (k == "set")
        m.settings.emplace_back(at(1), at(2));
    else if (k == "natpf")
        m.nat_rules.push_back(at(1));
    else if (k == "ctl")
        m.controllers.push_back(CONTROLLER{at(1), at(2), at(3), at(4), to_int(at(5))});
    else if (k == "att")
        m.attachments.push_back(
            ATTACHMENT{at(1), to_int(at(2)), to_int(at(3)), at(4), at(5), at(6)});
    else if (k == "bwg")
        m.bandwidth_groups.push_back(BANDWIDTH_GROUP{at(1), at(2), at(3)});
    else if (k == "sf")
        m.shared_folders.push_back(SHARED_FOLDER{at(1), at(2), at(3) == "1", at(4) == "1"});
    else if (k == "snap")
        m.snapshots.push_back(SNAPSHOT{at(1), at(2), at(3), at(4), at(5) == "1", to_double(at(6))});
    else if (k == "current")
        m.current_snapshot = at(1);
}

// Returns -1 if the file cannot be read and -2 if the header or the UUID is missing. `m` stays
// untouched on the first two failures, but is already overwritten when only the UUID is missing.
int load_machine(const std::string& settings_file, MACHINE& m) {
    std::string text;
    if (read_file(settings_file, text) != 0) return -1;
    if (!starts_with(text, kSettingsHeader)) return -2;
    m = MACHINE();
    m.settings_file = settings_file;
    for (const auto& f : records(text)) load_machine_record(f, m);
    return m.uuid.empty() ? -2 : 0;
}

// std::to_string keeps six decimals, so a guest time of 12.3456789 comes back as 12.345679.
int save_machine(const MACHINE& m) {
    std::string t = std::string(kSettingsHeader) + "\n";
    t += line({"uuid", m.uuid}) + line({"name", m.name}) + line({"ostype", m.ostype});
    t += line({"state", m.state, std::to_string(m.state_time)});
    t += line({"savedguesttime", std::to_string(m.saved_guest_time)});
    for (const auto& kv : m.settings) t += line({"set", kv.first, kv.second});
    for (const std::string& r : m.nat_rules) t += line({"natpf", r});
    for (const CONTROLLER& c : m.controllers)
        t += line({"ctl", c.name, c.bus, c.model, c.hostiocache, std::to_string(c.port_count)});
    for (const ATTACHMENT& a : m.attachments)
        t += line({"att", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
                   a.medium_uuid, a.location});
    for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) t += line({"bwg", b.name, b.type, b.limit});
    for (const SHARED_FOLDER& s : m.shared_folders)
        t += line({"sf", s.name, s.host_path, s.read_only ? "1" : "0", s.automount ? "1" : "0"});
    for (const SNAPSHOT& s : m.snapshots)
        t += line({"snap", s.uuid, s.parent, s.name, s.description, s.online ? "1" : "0",
                   std::to_string(s.guest_time)});
    if (!m.current_snapshot.empty()) t += line({"current", m.current_snapshot});
    // The folder must exist before the atomic write, which puts its temporary file beside the
    // target.
    if (make_dirs(m.folder()) != 0) return -1;
    return write_file_atomic(m.settings_file, t);
}

int read_run_state(const std::string& run_dir, RUN_STATE& rs) {
    std::string text;
    if (read_file(run_dir + "/state", text) != 0) return -1;
    rs = RUN_STATE();
    for (const std::string& l : split(text, '\n')) {
        size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        // Cuts at the first '=', so a value may contain more of them. Values are not escaped here,
        // so none may hold a line feed.
        std::string k = l.substr(0, eq), v = l.substr(eq + 1);
        if (k == "pid")
            rs.pid = to_int(v);
        else if (k == "state")
            rs.state = v;
        else if (k == "ack")
            rs.ack = atol(v.c_str());
        else if (k == "guest_time")
            rs.guest_time = to_double(v);
        else if (k == "final")
            rs.final = v == "1";
        else if (k == "error")
            rs.error = v;
        else if (k == "vmm")
            rs.vmm = v;
        else if (k == "canceled")
            rs.canceled = atol(v.c_str());
    }
    // Without a positive pid there is no process to probe, so the caller treats this as no run at
    // all.
    return rs.pid > 0 ? 0 : -1;
}

std::string format_run_state(const RUN_STATE& rs) {
    return "pid=" + std::to_string(rs.pid) + "\nstate=" + rs.state +
           "\nack=" + std::to_string(rs.ack) + "\nguest_time=" + std::to_string(rs.guest_time) +
           "\nfinal=" + (rs.final ? "1" : "0") + "\nerror=" + rs.error + "\nvmm=" + rs.vmm +
           "\ncanceled=" + std::to_string(rs.canceled) + "\n";
}

// Lists the offline states; any other word, even an empty one, counts as online.
bool is_online_state(const std::string& s) {
    return s != "poweroff" && s != "saved" && s != "aborted" && s != "aborted-saved" &&
           s != "teleported";
}

// `out` is filled only when a run state could be read. A process that died while publishing
// "running" yields "aborted"; one that published a final "saved" yields "saved" along with its
// guest time.
std::string current_state(const HOME_PATHS& paths, MACHINE& m, RUN_STATE* out) {
    RUN_STATE rs;
    std::string dir = paths.run_dir(m.uuid);
    if (read_run_state(dir, rs) != 0) return m.state;
    if (out) *out = rs;
    bool alive = process_alive(rs.pid);
    if (alive && !rs.final) return rs.state;
    if (alive && rs.final && is_online_state(rs.state)) return rs.state;  // stuck, still there
    // The run is over: fold its end into the machine and forget the run.
    m.state = (rs.final && !is_online_state(rs.state)) ? rs.state : "aborted";
    // A VM that saved itself (on a signal) resumes from where it stopped.
    if (m.state == "saved") m.saved_guest_time = rs.guest_time;
    m.state_time = wall_seconds();
    // Saved before the run is forgotten, so no caller can lose how it ended.
    if (save_machine(m) != 0) return m.state;
    std::string dead = dir + "/state";
    std::string keep = dir + "/last-state";
    // With "state" gone, the next call finds no run and answers from the machine's settings. After
    // a failed save this step is not reached, so a later call folds the same end in again.
    rename(dead.c_str(), keep.c_str());
    return m.state;
}

}  // namespace vboxstub
