// The job description checker; see job_check.h.
#include "wrapper/job_check.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "lib/edit_distance.h"
#include "lib/file_helpers.h"
#include "lib/xml_reader.h"
#include "vm/virtual_machine.h"
#include "wrapper/job_file.h"
#include "wrapper/shared_files.h"

namespace {

enum KIND { TEXT, NUMBER, WHOLE, FLAG, NAME, NAMES };

struct KEY {
    const char* name;
    KIND kind;
};

const KEY KEYS[] = {
    {"os_name", TEXT},
    {"vm_disk_controller_type", TEXT},
    {"vm_disk_controller_model", TEXT},
    {"memory_size_mb", TEXT},
    {"job_duration", NUMBER},
    {"minimum_checkpoint_interval", NUMBER},
    {"fraction_done_filename", TEXT},
    {"enable_vorn_dataformat", FLAG},
    {"enable_network", FLAG},
    {"enable_shared_directory", FLAG},
    {"enable_floppyio", FLAG},
    {"enable_remotedesktop", FLAG},
    {"pf_guest_port", WHOLE},
    {"pf_host_port", WHOLE},
    {"copy_to_shared", NAMES},
    {"trickle_trigger_file", NAMES},
    {"completion_trigger_file", NAME},
};

// Longest trigger name the loop looks for; longer ones are never found.
const size_t TRIGGER_NAME_MAX = 255;

const KEY* find_key(const std::string& name) {
    for (const KEY& k : KEYS) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The reader's element text, through the same FILE-based stream a run uses.
struct SNIPPET_READER {
    FILE* f;
    TEXT_STREAM stream;
    XML_READER xp;

    explicit SNIPPET_READER(const std::string& snippet) {
        f = fmemopen(const_cast<char*>(snippet.data()), snippet.size(), "r");
        stream.init_file(f);
        xp.init(&stream);
        if (f) xp.get_tag();
    }
    ~SNIPPET_READER() {
        if (f) fclose(f);
    }
};

std::string wrong_kind(const JOB_ELEMENT& el, KIND kind) {
    std::string tag = "<" + el.name + ">";
    std::string seen = el.value.empty() ? "nothing" : "'" + shown_value(el.value) + "'";
    std::string wanted;
    switch (kind) {
        case FLAG:
            wanted = "1 or 0 (or <" + el.name + "/> for 1)";
            break;
        case NUMBER:
            wanted = "a number of seconds";
            break;
        case WHOLE:
            wanted = "a whole number";
            break;
        default:
            wanted = "plain text";
            seen = "an element inside it";
    }
    return tag + " takes " + wanted + ", not " + seen + "; a run ignores it";
}

class CHECKER {
  public:
    CHECKER(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& out) : in(in), out(out) {}

    void element(const JOB_ELEMENT& el) {
        const KEY* key = find_key(el.name);
        if (!key) return unknown(el);
        if (el.broken) return;
        if (key->kind != NAMES && lines.count(el.name)) {
            add(el.line, "<" + el.name + "> again (first on line " +
                             std::to_string(lines[el.name]) + "); the last one counts");
        }
        if (!lines.count(el.name)) lines[el.name] = el.line;
        if (key->kind == NAME || key->kind == NAMES) return shared_name(el);
        SNIPPET_READER r(el.snippet);
        if (!r.f || !read_job_setting(r.xp, vm)) return add(el.line, wrong_kind(el, key->kind));
        last_lines[el.name] = el.line;
    }

    void settings() {
        memory_and_os();
        numbers();
        ports();
        shared_settings();
        disk_image();
    }

  private:
    const JOB_CHECK_INPUT& in;
    std::vector<JOB_FINDING>& out;
    VIRTUAL_MACHINE vm;
    std::map<std::string, int> lines;       // first line of each setting
    std::map<std::string, int> last_lines;  // the line of the value that counts
    std::vector<std::pair<std::string, int>> copies;

    void add(int line, const std::string& text) { out.push_back({line, text}); }
    int line_of(const char* key) { return last_lines.count(key) ? last_lines[key] : 0; }
    std::string slot() const { return in.slot_dir == "." ? "the slot directory" : in.slot_dir; }

    void unknown(const JOB_ELEMENT& el) {
        std::string near = nearest_job_key(el.name);
        std::string text = "unknown element <" + shown_value(el.name) + ">";
        text += near.empty() ? "; a run ignores it" : "; did you mean <" + near + ">?";
        add(el.line, text);
    }

    // The name a run would look up in "shared": refused unless plain.
    void shared_name(const JOB_ELEMENT& el) {
        SNIPPET_READER r(el.snippet);
        std::string name;
        if (!r.f || !r.xp.read_string(el.name.c_str(), name)) {
            add(el.line, wrong_kind(el, TEXT));
            return;
        }
        if (name.empty() && el.name == "completion_trigger_file") {
            vm.completion_trigger_file.clear();
            return;
        }
        if (!is_plain_file_name(name)) {
            add(el.line, "<" + el.name + "> '" + shown_value(name) +
                             "' is refused: a run takes only a plain file name (no '/', not "
                             "'..')");
            return;
        }
        last_lines[el.name] = el.line;
        if (el.name == "copy_to_shared") {
            vm.copy_to_shared.push_back(name);
            copies.emplace_back(name, el.line);
        } else if (el.name == "trickle_trigger_file") {
            vm.trickle_trigger_files.push_back(name);
        } else {
            vm.completion_trigger_file = name;
        }
        // The loop looks trigger names up in a 256-byte path.
        if (el.name != "copy_to_shared" && name.size() > TRIGGER_NAME_MAX) {
            add(el.line, "<" + el.name + "> is longer than 255 characters: it is never found");
        }
    }

    void memory_and_os() {
        if (!lines.count("os_name")) add(0, "no <os_name>: the guest's OS type is left empty");
        if (!lines.count("memory_size_mb")) {
            add(0, "no <memory_size_mb>: the VM's memory size is left empty");
            return;
        }
        const std::string& m = vm.memory_size_mb;
        bool digits = !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
            return isdigit(static_cast<unsigned char>(c));
        });
        if (!digits || std::all_of(m.begin(), m.end(), [](char c) { return c == '0'; })) {
            add(line_of("memory_size_mb"), "<memory_size_mb> '" + shown_value(m) +
                                               "' is not a whole number of megabytes above 0, "
                                               "which the VM's memory setting needs");
        }
    }

    void numbers() {
        if (vm.job_duration < 0) {
            add(line_of("job_duration"), "<job_duration> is negative; 0 means no set duration");
        }
        if (vm.minimum_checkpoint_interval < 0) {
            add(line_of("minimum_checkpoint_interval"),
                "<minimum_checkpoint_interval> is negative: the VM would be snapshotted "
                "every second");
        }
        if (!vm.fraction_done_filename.empty() && vm.job_duration != 0) {
            add(line_of("fraction_done_filename"),
                "<fraction_done_filename> has no effect while <job_duration> is set: the "
                "fraction done is then the elapsed share of the duration");
        }
    }

    void ports() {
        if (vm.pf_guest_port < 0 || vm.pf_guest_port > 65535) {
            add(line_of("pf_guest_port"), "<pf_guest_port> " + std::to_string(vm.pf_guest_port) +
                                              " is not a TCP port (1 to 65535; 0 for none)");
        }
        if (lines.count("pf_host_port")) {
            add(line_of("pf_host_port"),
                "<pf_host_port> has no effect: a run takes the host port from its checkpoint, "
                "or picks a free one");
        }
    }

    void shared_settings() {
        if (vm.enable_shared_directory) {
            for (const auto& c : copies) {
                if (!path_exists((in.slot_dir + "/" + c.first).c_str())) {
                    add(c.second, "<copy_to_shared> '" + shown_value(c.first) + "' is not in " +
                                      slot() + ": a run cannot copy it");
                }
            }
            return;
        }
        const char* needs_sharing[] = {"copy_to_shared", "trickle_trigger_file",
                                       "completion_trigger_file"};
        for (const char* key : needs_sharing) {
            if (!lines.count(key)) continue;
            add(lines[key], std::string("<") + key +
                                "> has no effect without <enable_shared_directory/>: the guest "
                                "has no shared directory");
        }
    }

    void disk_image() {
        if (!path_exists((in.slot_dir + "/" + in.disk_image).c_str())) {
            add(0, "the disk image " + in.disk_image + " is not in " + slot());
        }
    }
};

bool load_text(const std::string& path, std::string& text) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

std::string nearest_job_key(const std::string& name) {
    std::string wanted = lower(name);
    std::string best;
    size_t best_distance = std::string::npos;
    for (const KEY& k : KEYS) {
        std::string key = k.name;
        size_t d = edit_distance(wanted, key);
        // A part of a key ("memory_size", "shared_directory") names it too.
        bool part = wanted.size() >= 4 && key.find(wanted) != std::string::npos;
        if (part) d = std::min(d, size_t(1));
        if (d < best_distance) {
            best_distance = d;
            best = key;
        }
    }
    // Few edits for a long name; none beyond a third of it.
    if (best_distance > 3 || best_distance * 3 > wanted.size()) return "";
    return best;
}

int check_job_file(const JOB_CHECK_INPUT& in, std::vector<JOB_FINDING>& findings) {
    findings.clear();
    std::string text;
    if (!load_text(in.path, text)) return JOB_CHECK_UNREADABLE;
    // The run's reader takes a NUL byte for the end of the file.
    size_t nul = text.find('\0');
    int nul_line =
        nul == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + nul, '\n');
    if (nul != std::string::npos) text.resize(nul);
    JOB_SCAN scan = scan_job_elements(text);
    findings = scan.findings;
    if (nul_line)
        findings.insert(findings.begin(), {nul_line, "a NUL byte: a run reads no further"});
    CHECKER checker(in, findings);
    for (const JOB_ELEMENT& el : scan.elements) checker.element(el);
    if (scan.complete) checker.settings();
    std::stable_sort(findings.begin(), findings.end(),
                     [](const JOB_FINDING& a, const JOB_FINDING& b) {
                         unsigned la = a.line ? a.line : ~0u, lb = b.line ? b.line : ~0u;
                         return la < lb;
                     });
    return findings.empty() ? JOB_CHECK_CLEAN : JOB_CHECK_PROBLEMS;
}

std::string format_finding(const std::string& file, const JOB_FINDING& f) {
    if (f.line == 0) return file + ": " + f.text;
    return file + ":" + std::to_string(f.line) + ": " + f.text;
}
