// The job description checker; see job_check.h.
#include "wrapper/job_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

#include "api/end_cause.h"
#include "lib/edit_distance.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "lib/xml_reader.h"
#include "vm/guest_os_types.h"
#include "vm/vm_setting_limits.h"
#include "wrapper/job_description.h"
#include "wrapper/job_keys.h"
#include "wrapper/shared_files.h"
#include "wrapper/startup_rules.h"

namespace {

// Longer than any job runs: a client gives a job weeks, not a year.
const double JOB_TIME_MAX = 365 * 24 * 3600.0;

// How the run's verdict line names the end a finding foretells, so that a
// project reading its results finds the same words.
std::string verdict_of(END_CAUSE cause, const char* step = nullptr) {
    std::string text = std::string("; its verdict: cause=") + end_cause_name(cause);
    // A cause that no single step brings about, such as the premature shutdown in durations(),
    // passes no step, and the text then ends after the cause.
    if (step) text += std::string(" step=\"") + step + "\"";
    return text;
}

// %g keeps six significant digits and drops trailing zeros: 86400 stays "86400", while 40000000
// becomes "4e+07".
std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string lower(std::string s) {
    // tolower() is undefined for a negative char, so bytes above 127 go through unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The reader's element text, through the same FILE-based stream a run uses.
struct SNIPPET_READER {
    // Null when fmemopen() fails; element() then takes the value as not read. The destructor
    // closes it, so an object of this type must not be copied.
    FILE* f;
    TEXT_STREAM stream;
    XML_READER xp;

    // fmemopen() works on the caller's bytes, so the snippet has to outlive the reader. Mode "r"
    // never writes to them, which is what makes the const_cast acceptable.
    explicit SNIPPET_READER(const std::string& snippet) {
        f = fmemopen(const_cast<char*>(snippet.data()), snippet.size(), "r");
        stream.init_file(f);
        xp.init(&stream);
        // Reads the element's own tag, so that read_job_key() starts from there.
        if (f) xp.get_tag();
    }
    ~SNIPPET_READER() {
        if (f) fclose(f);
    }
};

// Judges a job in two passes. element() takes the elements in file order and stores their values
// in one job through read_job_key(); settings() then looks at how the stored values fit together,
// so it has to come after the last element. Findings are appended to out unsorted. Both
// constructor arguments are kept as references and must outlive the checker.
class CHECKER {
  public:
    CHECKER(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& out) : in(in), out(out) {}

    void element(const JOB_ELEMENT& el) {
        const JOB_KEY* key = find_job_key(el.name);
        if (!key) return unknown(el);
        if (el.broken) return;
        if (key->kind != JOB_FILE_NAMES && lines.count(el.name)) {
            add(el.line, "<" + el.name + "> again (first on line " +
                             std::to_string(lines[el.name]) + "); the last one counts");
        }
        // Recorded before the value is read: a setting whose value is refused still counts as
        // given, and settings() does not also report it as absent.
        if (!lines.count(el.name)) lines[el.name] = el.line;
        SNIPPET_READER r(el.snippet);
        // A longer list after the read shows that this element added a name to copy, without
        // comparing key names.
        size_t copies_before = job.copy_to_shared.size();
        std::string why;
        switch (r.f ? read_job_key(r.xp, job, why) : JOB_NOT_READ) {
            case JOB_NOT_READ:
                return add(el.line, job_value_not_read(*key, el.value, el.nested));
            case JOB_REFUSED:
                return add(el.line, why);
            case JOB_STORED:
                break;
        }
        last_lines[el.name] = el.line;
        if (job.copy_to_shared.size() > copies_before) {
            copies.emplace_back(job.copy_to_shared.back(), el.line);
        }
    }

    // The order of the calls shows in the result: the later sort is stable, so findings on the
    // same line stay in this order.
    void settings() {
        memory_and_os();
        cpu_count();
        disk_controller();
        numbers();
        durations();
        ports();
        shared_settings();
        guest_failure_file();
        disk_image();
    }

  private:
    const JOB_CHECK_INPUT& in;
    std::vector<JOB_FINDING>& out;
    // Settings the file does not give keep the defaults of JOB_DESCRIPTION, and the checks below
    // judge those as well.
    JOB_DESCRIPTION job;
    std::map<std::string, int> lines;       // first line of each setting
    std::map<std::string, int> last_lines;  // the line of the value that counts
    // Each stored <copy_to_shared> name with its own line; the maps above hold just one line per
    // key.
    std::vector<std::pair<std::string, int>> copies;

    void add(int line, const std::string& text) { out.push_back({line, text}); }
    // 0 stands for no line: such a finding is sorted to the end and printed without a line. Asking
    // count() first keeps [] from adding an entry that later count() calls would take for a given
    // setting.
    int line_of(const char* key) { return last_lines.count(key) ? last_lines[key] : 0; }
    std::string slot() const { return in.slot_dir == "." ? "the slot directory" : in.slot_dir; }

    void unknown(const JOB_ELEMENT& el) {
        std::string near = nearest_job_key(el.name);
        std::string text = "unknown element <" + shown_value(el.name) + ">";
        text += near.empty() ? "; a run ignores it" : "; did you mean <" + near + ">?";
        add(el.line, text);
    }

    void memory_and_os() {
        if (!lines.count("os_name")) add(0, "no <os_name>: the guest's OS type is left empty");
        os_type();
        if (!lines.count("memory_size_mb")) {
            add(0, "no <memory_size_mb>: the VM's memory size is left empty");
            return;
        }
        const std::string& m = job.memory_size_mb;
        // all_of() is true for an empty text, hence the separate test for empty.
        bool digits = !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
            return isdigit(static_cast<unsigned char>(c));
        });
        // Zero is caught on the text, so "0" and "000" both end here, before any conversion.
        if (!digits || std::all_of(m.begin(), m.end(), [](char c) { return c == '0'; })) {
            add(line_of("memory_size_mb"), "<memory_size_mb> '" + shown_value(m) +
                                               "' is not a whole number of megabytes above 0, "
                                               "which the VM's memory setting needs");
            return;
        }
        // More digits than any size has: beyond the limit, whatever they say.
        unsigned long long mb = m.size() > 12 ? VBOX_MEMORY_MB_MAX + 1 : std::stoull(m);
        // At this point m holds nothing but digits, and the length test has kept long ones away
        // from std::stoull, which throws when a number does not fit. A text of 13 digits arrives
        // as VBOX_MEMORY_MB_MAX + 1 and is reported here.
        if (mb < VBOX_MEMORY_MB_MIN || mb > VBOX_MEMORY_MB_MAX) {
            add(line_of("memory_size_mb"),
                "<memory_size_mb> " + shown_value(m) +
                    " is not a memory size VirtualBox gives a VM (" +
                    std::to_string(VBOX_MEMORY_MB_MIN) + " to " +
                    std::to_string(VBOX_MEMORY_MB_MAX) +
                    " MB): a run fails as it sets the VM's memory" +
                    verdict_of(CAUSE_VBOXMANAGE_FAILED, VM_SETTINGS::REQUIRED_SETTINGS_STEP));
        }
    }

    // What a run asks VirtualBox for: the client's ncpus is not known here,
    // but a non-zero --nthreads always wins over it.
    void cpu_count() {
        // 0 means no count was asked for, so there is nothing to judge without the client's
        // number.
        if (in.thread_count == 0) return;
        // The limit is compared with the count cpu_count_text() makes of the option, while the
        // message quotes the option as it was given.
        int cpus = atoi(cpu_count_text(0, in.thread_count).c_str());
        if (cpus <= VBOX_CPUS_MAX) return;
        add(0, "--nthreads " + number_text(in.thread_count) +
                   " is more CPUs than VirtualBox gives a VM (" + std::to_string(VBOX_CPUS_MIN) +
                   " to " + std::to_string(VBOX_CPUS_MAX) +
                   "): a run fails as it sets the VM's CPU count" +
                   verdict_of(CAUSE_VBOXMANAGE_FAILED, VM_SETTINGS::REQUIRED_SETTINGS_STEP));
    }

    // storagectl refuses a bus or a model it does not know, and a model that
    // does not fit the bus; the run then has no VM to start.
    void disk_controller() {
        const std::string& type = job.vm_disk_controller_type;
        const std::string& model = job.vm_disk_controller_model;
        const std::string fails =
            ": a run fails as it adds the VM's disk controller" +
            verdict_of(CAUSE_VBOXMANAGE_FAILED, "add storage controller (fixed disk)");
        // Null for an unknown bus. The model is still checked by itself then, so one pass can
        // report both, but the test whether the two fit is left out.
        const STORAGE_BUS* bus = find_storage_bus(type);
        if (!bus) {
            add(line_of("vm_disk_controller_type"),
                "<vm_disk_controller_type> '" + shown_value(type) +
                    "' is not a controller VirtualBox knows (" + bus_names() + ")" + fails);
        }
        if (storage_controller_model(model).empty()) {
            add(line_of("vm_disk_controller_model"),
                "<vm_disk_controller_model> '" + shown_value(model) +
                    "' is not a controller model VirtualBox knows (PIIX3, PIIX4, ICH6, IntelAhci, "
                    "LsiLogic, BusLogic, LsiLogicSas, I82078, USB, NVMe, VirtIO)" +
                    fails);
        } else if (bus && !storage_model_fits(*bus, model)) {
            // When the model is the default, the type is what caused the mismatch, so the finding
            // goes to the type's line.
            bool given = last_lines.count("vm_disk_controller_model");
            // "IntelAhci", "LsiLogic or BusLogic", "PIIX3, PIIX4 or ICH6".
            std::string fitting = bus->models;
            // The last bar has to be replaced before the loop: "PIIX3|PIIX4|ICH6" becomes
            // "PIIX3|PIIX4 or ICH6" and then "PIIX3, PIIX4 or ICH6". A bus with one model has no
            // bar and stays as it is.
            size_t last = fitting.rfind('|');
            if (last != std::string::npos) fitting.replace(last, 1, " or ");
            for (size_t at; (at = fitting.find('|')) != std::string::npos;)
                fitting.replace(at, 1, ", ");
            add(line_of(given ? "vm_disk_controller_model" : "vm_disk_controller_type"),
                "<vm_disk_controller_model> '" + shown_value(model) + "'" +
                    (given ? "" : " (the default)") + " does not fit a " + bus->name +
                    " controller, which takes " + fitting + fails);
        }
    }

    static std::string bus_names() {
        std::string names;
        for (const std::string& w : storage_bus_words()) names += (names.empty() ? "" : ", ") + w;
        return names;
    }

    // VirtualBox's own list decides: from 7.1 an unknown type makes createvm
    // fail; before, the VM is made without the settings of any type.
    void os_type() {
        const std::string& id = job.os_name;
        // An absent <os_name> has already been reported by memory_and_os().
        if (id.empty()) return;
        const GUEST_OS_TYPE* type = find_guest_os_type(id);
        // first_release is an index into GUEST_OS_RELEASE_NAMES; 0 means that every release listed
        // there knows the type.
        if (type && type->first_release == 0) return;
        std::string text = "<os_name> '" + shown_value(id) + "' is ";
        if (!type) {
            std::string near = nearest_guest_os_type(id);
            text += "not a guest OS type of VirtualBox " + releases(0, GUEST_OS_RELEASES, " or ") +
                    ": from 7.1 VirtualBox refuses to make the VM, and before 7.1 the VM gets "
                    "none of a type's settings";
            if (!near.empty()) text += "; did you mean '" + near + "'?";
        } else {
            // The index splits the list in two: with the three releases named below, a
            // first_release of 1 gives "7.0.18 and 7.1.12" as knowing the type and "6.1.38" as not
            // knowing it.
            text += "a guest OS type of VirtualBox " +
                    releases(type->first_release, GUEST_OS_RELEASES, " and ") + " but not of " +
                    releases(0, type->first_release, " or ") +
                    ": there the VM gets none of the type's settings";
        }
        add(line_of("os_name"), text);
    }

    // "6.1.38", "6.1.38 or 7.0.18", "6.1.38, 7.0.18 or 7.1.12".
    static std::string releases(int from, int to, const char* last_joint) {
        std::string out;
        for (int i = from; i < to; i++) {
            // The range leaves out to. For 0 to 3, i = 1 is joined with a comma and i = 2, the
            // last, with last_joint; a single release gets no joint.
            if (i > from) out += i + 1 == to ? last_joint : ", ";
            out += GUEST_OS_RELEASE_NAMES[i];
        }
        return out;
    }

    void numbers() {
        // A job_duration of 0 means none is set, and the file is then not overridden.
        if (!job.fraction_done_filename.empty() && job.job_duration != 0) {
            add(line_of("fraction_done_filename"),
                "<fraction_done_filename> has no effect while <job_duration> is set: the "
                "fraction done is then the elapsed share of the duration");
        }
    }

    // Values that parse, and that no job ever reaches.
    void durations() {
        double duration = job.job_duration, interval = job.minimum_checkpoint_interval;
        if (duration > JOB_TIME_MAX) {
            add(line_of("job_duration"),
                "<job_duration> " + number_text(duration) +
                    " is longer than any job runs (more than a year of job time): the job "
                    "never reaches it, its fraction done stays near 0, and a guest that powers "
                    "the VM off ends it as a premature shutdown (status 194" +
                    verdict_of(CAUSE_PREMATURE_SHUTDOWN) + "); 0 means no duration");
        }
        // The default interval on a short job is no one's choice, and said nowhere.
        if (!last_lines.count("minimum_checkpoint_interval")) return;
        const char* lost = ", so a restart begins the job again from the start";
        // An equal interval counts too: with both at 3600 the job is over by the time the first
        // snapshot would be due.
        if (duration != 0 && interval >= duration) {
            add(line_of("minimum_checkpoint_interval"),
                "<minimum_checkpoint_interval> " + number_text(interval) +
                    " is not shorter than <job_duration> " + number_text(duration) +
                    ": the job ends before its first snapshot" + lost);
        } else if (duration == 0 && interval > JOB_TIME_MAX) {
            // Without a duration there is no end to compare with, so only the one-year bound can
            // tell that the interval is out of reach.
            add(line_of("minimum_checkpoint_interval"),
                "<minimum_checkpoint_interval> " + number_text(interval) +
                    " is longer than any job runs (more than a year of job time): the job "
                    "never takes a snapshot" +
                    lost);
        }
    }

    void ports() {
        // The forwarding rule belongs to the network adapter a run adds only then.
        if (job.pf_guest_port != 0 && !job.enable_network) {
            add(line_of("pf_guest_port"),
                "<pf_guest_port> has no effect without <enable_network/>: a run forwards no "
                "port");
        }
        // Asks whether the element was given, not what it holds, because no value of it would have
        // an effect.
        if (lines.count("pf_host_port")) {
            add(line_of("pf_host_port"),
                "<pf_host_port> has no effect: a run takes the host port from its checkpoint, "
                "or picks a free one");
        }
    }

    void shared_settings() {
        if (job.enable_shared_directory) {
            for (const auto& c : copies) {
                // The names are looked up relative to the slot directory, and each missing one is
                // reported on its own line.
                if (!path_exists((in.slot_dir + "/" + c.first).c_str())) {
                    add(c.second, "<copy_to_shared> '" + shown_value(c.first) + "' is not in " +
                                      slot() + ": a run cannot copy it");
                }
            }
            // The findings below are about sharing being off, so they must not be reached when it
            // is on.
            return;
        }
        const char* needs_sharing[] = {"copy_to_shared", "trickle_trigger_file",
                                       "completion_trigger_file", "guest_failure_file"};
        for (const char* key : needs_sharing) {
            if (!lines.count(key)) continue;
            add(lines[key], std::string("<") + key +
                                "> has no effect without <enable_shared_directory/>: the guest "
                                "has no shared directory");
        }
    }

    // The failure report must not be a file the guest writes for another
    // purpose: a trigger would end the job as a failure, an input would fail
    // it before the guest ran.
    void guest_failure_file() {
        const std::string& name = job.guest_failure_file;
        // Must come before the comparisons: an unset name would equal an unset completion trigger
        // and be reported as a clash.
        if (name.empty()) return;
        const char* other = nullptr;
        if (name == job.completion_trigger_file) other = "<completion_trigger_file>";
        for (const std::string& t : job.trickle_trigger_files) {
            if (name == t) other = "<trickle_trigger_file>";
        }
        // A later match replaces an earlier one, so a name used for several purposes still gives a
        // single finding, and <copy_to_shared> is named before the triggers.
        for (const std::string& c : job.copy_to_shared) {
            if (name == c) other = "<copy_to_shared>";
        }
        if (!other) return;
        add(line_of("guest_failure_file"), "<guest_failure_file> '" + shown_value(name) +
                                               "' is also a " + other +
                                               ": a run would end the job as failed by it");
    }

    void disk_image() {
        if (!in.check_disk_image) return;
        if (!in.disk_image_path.empty()) {
            if (!path_exists(in.disk_image_path.c_str()))
                add(0, "the disk image " + in.disk_image_path + " does not exist");
            return;
        }
        if (path_exists((in.slot_dir + "/" + in.disk_image).c_str())) return;
        std::string text = "the disk image " + in.disk_image + " is not in " + slot();
        // The options are mentioned only when by_hand is set.
        if (in.by_hand)
            text += " (--disk-image FILE names it; --no-disk-image leaves it unchecked)";
        add(0, text);
    }
};

// Appends by length, so NUL bytes survive for check_job_file() to find. After a read error it
// returns false, and text may hold part of the file.
bool load_text(const std::string& path, std::string& text) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread() returns 0 at the end of the file and on an error alike; ferror() tells them apart
    // and has to be asked before fclose().
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The same finding on many lines is said once, on its first line, with how
// often and where last: a file of one mistake repeated stays readable.
void count_repeats(std::vector<JOB_FINDING>& findings) {
    struct SEEN {
        // A position in kept rather than a pointer, because kept moves its elements as it grows.
        size_t index;
        size_t times;
        int last_line;
    };
    std::unordered_map<std::string, SEEN> seen;
    std::vector<JOB_FINDING> kept;
    // Expects findings sorted by line, so that the first one met is on the lowest line and the
    // last one met on the highest.
    for (JOB_FINDING& f : findings) {
        auto it = seen.find(f.text);
        if (it == seen.end()) {
            // kept.size() is the index the finding is about to get. The text is copied into the
            // map here, before the next statement moves the finding away.
            seen.emplace(f.text, SEEN{kept.size(), 1, f.line});
            kept.push_back(std::move(f));
        } else {
            it->second.times++;
            it->second.last_line = f.line;
        }
    }
    for (const auto& s : seen) {
        if (s.second.times == 1) continue;
        kept[s.second.index].text += " (" + std::to_string(s.second.times) +
                                     " times, the last on line " +
                                     std::to_string(s.second.last_line) + ")";
    }
    findings.swap(kept);
}

}  // namespace

// Charged for each finding on top of its text, so many short findings use up the limit as well: a
// line of 52 bytes costs 100.
const size_t LOG_LINE_OVERHEAD = 48;

void log_job_findings(const std::string& file, const std::vector<JOB_FINDING>& findings) {
    size_t logged = 0, bytes = 0;
    for (const JOB_FINDING& f : findings) {
        std::string line = format_finding(file, f);
        // What the log adds: the line, its time-stamped prefix and "WARNING: ".
        size_t cost = line.size() + LOG_LINE_OVERHEAD;
        // Stops at the first finding that does not fit, even if a shorter one follows. What is
        // logged is therefore an unbroken start of the list, and the rest can be counted by
        // subtraction. The closing line is not charged to the limit.
        if (bytes + cost > JOB_FINDINGS_LOG_MAX) break;
        bytes += cost;
        logged++;
        log_msg("WARNING: %s\n", line.c_str());
    }
    if (logged < findings.size()) {
        log_msg(
            "WARNING: %s: %zu more problems are not logged; 'keldrun --check-job %s' lists "
            "them all\n",
            file.c_str(), findings.size() - logged, file.c_str());
    }
}

// Returns an empty string when no key is close enough to suggest.
std::string nearest_job_key(const std::string& name) {
    std::string wanted = lower(name);
    std::string best;
    size_t best_distance = std::string::npos;
    for (const JOB_KEY& k : job_keys()) {
        std::string key = k.name;
        size_t d = edit_distance(wanted, key);
        // A part of a key ("memory_size", "shared_directory") names it too.
        bool part = wanted.size() >= 4 && key.find(wanted) != std::string::npos;
        // "shared_directory" is seven edits away from "enable_shared_directory", too far for the
        // limit below; as a part of the key it counts as one edit. The minimum of four letters
        // keeps scraps that occur in many keys from matching.
        if (part) d = std::min(d, size_t(1));
        // Strictly less, so of several keys equally near, the first in job_keys() wins.
        if (d < best_distance) {
            best_distance = d;
            best = key;
        }
    }
    // Few edits for a long name; none beyond a third of it.
    if (best_distance > 3 || best_distance * 3 > wanted.size()) return "";
    // A name of five letters gets here with one edit (3 <= 5) but not with two (6 > 5); three
    // edits need at least nine letters.
    return best;
}

// Findings from the scan, from the single elements and from the whole job go into one list, which
// is sorted and then folded. An unreadable file returns before that, with the list empty.
int check_job_file(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& findings) {
    findings.clear();
    std::string text;
    if (!load_text(in.path, text)) return JOB_CHECK_UNREADABLE;
    // The run's reader takes a NUL byte for the end of the file.
    size_t nul = text.find('\0');
    int nul_line =
        nul == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + nul, '\n');
    // Cut before the scan, so that elements a run would not reach are not judged.
    if (nul != std::string::npos) text.resize(nul);
    JOB_SCAN scan = scan_job_elements(text);
    // Replaces the whole list, so it comes before the NUL finding is put in front and before the
    // checker starts to append.
    findings = scan.findings;
    if (nul_line)
        findings.insert(findings.begin(), {nul_line, "a NUL byte: a run reads no further"});
    CHECKER checker(in, findings);
    for (const JOB_ELEMENT& el : scan.elements) checker.element(el);
    // After an incomplete scan, a setting not seen may still be in the file, and a finding such as
    // "no <os_name>" could be untrue.
    if (scan.complete) checker.settings();
    std::stable_sort(findings.begin(), findings.end(),
                     [](const JOB_FINDING& a, const JOB_FINDING& b) {
                         unsigned la = a.line ? a.line : ~0u, lb = b.line ? b.line : ~0u;
                         return la < lb;
                     });
    // Has to follow the sort, which puts the lowest line of a repeated finding first.
    count_repeats(findings);
    return findings.empty() ? JOB_CHECK_CLEAN : JOB_CHECK_PROBLEMS;
}

std::string format_finding(const std::string& file, const JOB_FINDING& f) {
    if (f.line == 0) return file + ": " + f.text;
    return file + ":" + std::to_string(f.line) + ": " + f.text;
}
