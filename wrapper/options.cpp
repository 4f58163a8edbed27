// Command-line scanning for the wrapper, from one table of options.
#include "wrapper/options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "lib/edit_distance.h"
#include "lib/string_helpers.h"

namespace {

enum OPTION_VALUE {
    NO_VALUE,       // a switch
    NEEDS_VALUE,    // the next argument, whatever it is
    OPTIONAL_FILE,  // the next argument unless it looks like an option
};

// Sets the option from its value; false, with why filled, when the value is
// of no use to it (the option then keeps its default).
using APPLY = bool (*)(WRAPPER_OPTIONS& opts, const char* value, std::string& why);

// One row of the table below. Parsing, the list of known names and the spelling hints all read
// these rows, so a new option needs only a row and its apply function.
struct OPTION {
    const char* name;
    const char* short_name;  // or nullptr
    OPTION_VALUE value;
    // Receives null for a NO_VALUE option, and for an OPTIONAL_FILE one with no file after it. A
    // function that can receive null must return true, because a refused value is recorded as
    // text.
    APPLY apply;
};

// A finite number, 0 or more, and nothing after it.
bool read_amount(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // In turn: no digits at all (an empty value too), trailing text as in "5s", overflow as in
    // "1e999", and "inf" or "nan", which strtod accepts without setting errno.
    if (end == text || *end || errno || !is_finite(v) || v < 0) return false;
    // Written only on success, so a refused value leaves the default in place.
    out = v;
    return true;
}

bool apply_trickle(WRAPPER_OPTIONS& o, const char* v, std::string& why) {
    // Set before the attempt; apply() reads it only when the result is false.
    why = "is not a number of seconds, 0 or more";
    return read_amount(v, o.trickle_interval);
}

bool apply_nthreads(WRAPPER_OPTIONS& o, const char* v, std::string& why) {
    why = "is not a number of CPUs, 0 or more";
    return read_amount(v, o.thread_count);
}

bool apply_vmimage(WRAPPER_OPTIONS& o, const char* v, std::string& why) {
    why = "is not a whole number, 0 or more";
    char* end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    // "3.5" fails at the point, since strtol stops there. The INT_MAX test matters where long is
    // wider than int: 2147483648 fits in the long but not in image_index.
    if (end == v || *end || errno || n < 0 || n > INT_MAX) return false;
    o.image_index = static_cast<int>(n);
    return true;
}

bool apply_register_only(WRAPPER_OPTIONS& o, const char*, std::string&) {
    o.register_only = true;
    return true;
}

bool apply_query_every_second(WRAPPER_OPTIONS& o, const char*, std::string&) {
    o.query_every_second = true;
    return true;
}

bool apply_help(WRAPPER_OPTIONS& o, const char*, std::string&) {
    // The first of --help and --version on the line wins; the later one is accepted without
    // complaint.
    if (!o.info) o.info = INFO_HELP;
    return true;
}

bool apply_version(WRAPPER_OPTIONS& o, const char*, std::string&) {
    if (!o.info) o.info = INFO_VERSION;
    return true;
}

bool apply_check_job(WRAPPER_OPTIONS& o, const char* v, std::string&) {
    // One check per run, the first named. A later --check-job still returns true, so it is not
    // reported as a bad value, and its file is not kept.
    if (o.check) return true;
    o.check = CHECK_JOB;
    // v is null when no file followed, and a std::string must not be assigned from null.
    o.job_file = v ? v : "";
    return true;
}

bool apply_disk_image(WRAPPER_OPTIONS& o, const char* v, std::string& why) {
    why = "is not a file name";
    // Only "--disk-image=" or an empty argument gets here. Refusing it keeps "disk_image is not
    // empty" equal to "the option was given", which parse_options relies on.
    if (!*v) return false;
    o.disk_image = v;
    return true;
}

bool apply_no_disk_image(WRAPPER_OPTIONS& o, const char*, std::string&) {
    o.no_disk_image = true;
    return true;
}

bool apply_check_host(WRAPPER_OPTIONS& o, const char*, std::string&) {
    if (!o.check) o.check = CHECK_HOST;
    return true;
}

bool apply_explain(WRAPPER_OPTIONS& o, const char*, std::string&) {
    if (!o.check) o.check = CHECK_EXPLAIN;
    return true;
}

bool apply_csv(WRAPPER_OPTIONS& o, const char*, std::string&) {
    o.csv = true;
    return true;
}

const OPTION OPTIONS[] = {
    {"--trickle", nullptr, NEEDS_VALUE, apply_trickle},
    {"--nthreads", nullptr, NEEDS_VALUE, apply_nthreads},
    {"--vmimage", nullptr, NEEDS_VALUE, apply_vmimage},
    {"--register_only", nullptr, NO_VALUE, apply_register_only},
    {"--query_every_second", nullptr, NO_VALUE, apply_query_every_second},
    {"--help", "-h", NO_VALUE, apply_help},
    {"--version", "-V", NO_VALUE, apply_version},
    {"--check-job", nullptr, OPTIONAL_FILE, apply_check_job},
    {"--check-host", nullptr, NO_VALUE, apply_check_host},
    {"--disk-image", nullptr, NEEDS_VALUE, apply_disk_image},
    {"--no-disk-image", nullptr, NO_VALUE, apply_no_disk_image},
    {"--explain", nullptr, NO_VALUE, apply_explain},
    {"--csv", nullptr, NO_VALUE, apply_csv},
};

// Matches whole names only, with no abbreviations. The pointer is into the static table, so it
// stays valid for the whole run.
const OPTION* find_option(const std::string& name) {
    for (const OPTION& o : OPTIONS) {
        if (name == o.name || (o.short_name && name == o.short_name)) return &o;
    }
    return nullptr;
}

// "--name=value" of an option that takes a value: the option and the value.
const OPTION* split_assignment(const char* arg, std::string& value) {
    // Splits at the first '=', so a value may hold more of them: "--disk-image=a=b" gives "a=b".
    const char* eq = strchr(arg, '=');
    if (!eq || strncmp(arg, "--", 2) != 0) return nullptr;
    const OPTION* o = find_option(std::string(arg, eq - arg));
    // A switch takes no value, so "--csv=1" is not split. It ends up in ignored, where
    // nearest_option cuts it at the '=' and suggests "--csv".
    if (!o || o->value == NO_VALUE) return nullptr;
    value = eq + 1;
    return o;
}

void apply(WRAPPER_OPTIONS& opts, const OPTION& o, const char* value) {
    std::string why;
    if (!o.apply(opts, value, why)) opts.bad_values.push_back({o.name, value, why});
}

}  // namespace

// "--explain" reads every argument that is no option as a path to read.
static void take_explain_paths(WRAPPER_OPTIONS& opts, std::vector<std::string>& after_dashes) {
    if (opts.check != CHECK_EXPLAIN) {
        if (opts.csv) opts.misuses.push_back("'--csv' goes with --explain");
        opts.ignored.insert(opts.ignored.end(), after_dashes.begin(), after_dashes.end());
        return;
    }
    std::vector<std::string> unknown;
    // The scan put paths among the unknown arguments, since --explain may come after them. For
    // "a.txt -x b --explain", a.txt and b become paths and -x stays in ignored to be reported.
    for (std::string& arg : opts.ignored) {
        // A lone "-" counts as a path.
        bool looks_like_option = arg.size() > 1 && arg[0] == '-';
        (looks_like_option ? unknown : opts.explain_paths).push_back(arg);
    }
    opts.ignored = unknown;
    // Arguments after "--" are taken unexamined, so a path may start with '-'.
    opts.explain_paths.insert(opts.explain_paths.end(), after_dashes.begin(), after_dashes.end());
    if (opts.explain_paths.empty()) {
        opts.misuses.push_back("--explain needs a file or a directory to read");
    }
}

void parse_options(int argc, const char* const* argv, WRAPPER_OPTIONS& opts) {
    std::vector<std::string> after_dashes;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!arg) continue;
        // "--" has this meaning only once --explain has been read and is the check in force.
        if (opts.check == CHECK_EXPLAIN && strcmp(arg, "--") == 0) {
            for (i++; i < argc; i++) {
                if (argv[i]) after_dashes.push_back(argv[i]);
            }
            break;
        }
        std::string value;
        // Tried first, so that "--name=value" never consumes the next argument.
        if (const OPTION* o = split_assignment(arg, value)) {
            apply(opts, *o, value.c_str());
            continue;
        }
        const OPTION* o = find_option(arg);
        if (!o) {
            opts.ignored.push_back(arg);
        } else if (o->value == NO_VALUE) {
            apply(opts, *o, nullptr);
        } else if (o->value == OPTIONAL_FILE) {
            // A following option is left for the next turn of the loop. A file whose name starts
            // with '-' can still be given as "--check-job=-name".
            bool has_file = i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-';
            apply(opts, *o, has_file ? argv[++i] : nullptr);
        } else if (i + 1 < argc && argv[i + 1]) {
            // Takes the next argument even if it is an option: "--trickle --csv" reports "--csv"
            // as a bad number and does not switch csv on.
            apply(opts, *o, argv[++i]);
        } else {
            opts.valueless.push_back(o->name);
        }
    }
    // They name the image a job file is checked against; a run takes its own.
    if (opts.check != CHECK_JOB) {
        // Tested after the loop, because --check-job may stand later on the line than these two.
        if (!opts.disk_image.empty()) opts.check_job_only.push_back("--disk-image");
        if (opts.no_disk_image) opts.check_job_only.push_back("--no-disk-image");
    }
    take_explain_paths(opts, after_dashes);
}

bool has_usage_problems(const WRAPPER_OPTIONS& opts) {
    // These are the five lists that problem_lines prints; a new kind of problem has to be added in
    // both places.
    return !opts.ignored.empty() || !opts.valueless.empty() || !opts.bad_values.empty() ||
           !opts.check_job_only.empty() || !opts.misuses.empty();
}

std::vector<std::string> known_option_names() {
    std::vector<std::string> names;
    for (const OPTION& o : OPTIONS) {
        names.push_back(o.name);
        if (o.short_name) names.push_back(o.short_name);
    }
    return names;
}

std::string nearest_option(const std::string& arg) {
    // Only the name is compared. "--trikle=5" becomes "--trikle", one edit from "--trickle"; 1 * 3
    // is within its 8 characters, so it is suggested.
    std::string word = arg.substr(0, arg.find('='));
    // Words that do not even look like options ("myjob.xml") have no near one.
    if (word.size() < 3 || word[0] != '-') return "";
    std::string best;
    size_t best_distance = std::string::npos;
    for (const OPTION& o : OPTIONS) {
        size_t d = edit_distance(word, o.name);
        // Strictly less, so on a tie the earlier row of the table wins.
        if (d < best_distance) {
            best_distance = d;
            best = o.name;
        }
    }
    // A few slips in a long name; never more than a third of it.
    if (best_distance > 3 || best_distance * 3 > word.size()) return "";
    return best;
}

namespace {

// What a line shows of an argument: a command line can be megabytes long.
std::string shown_arg(const std::string& arg) {
    const size_t most = 100;
    return arg.size() <= most ? arg : arg.substr(0, most) + "...";
}

// One line per problem, in the words of the terminal or of the log; at most
// USAGE_LINES_MAX of them, then one line that counts the rest.
std::vector<std::string> problem_lines(const WRAPPER_OPTIONS& opts, bool for_log) {
    std::vector<std::string> lines;
    for (const std::string& raw : opts.ignored) {
        std::string arg = shown_arg(raw), near = nearest_option(raw);
        // Used in the terminal wording only; the log calls both kinds an option.
        std::string kind = raw.size() > 1 && raw[0] == '-' ? "option" : "argument";
        if (for_log) {
            lines.push_back("Ignoring unknown option '" + arg + "'" +
                            (near.empty() ? "" : " (did you mean '" + near + "'?)") + ".");
        } else {
            lines.push_back("unknown " + kind + " '" + arg + "'" +
                            (near.empty() ? "" : "; did you mean '" + near + "'?"));
        }
    }
    for (const std::string& name : opts.valueless) {
        lines.push_back(for_log ? "option " + name + " has no value; ignored."
                                : "option '" + name + "' needs a value");
    }
    for (const BAD_OPTION_VALUE& b : opts.bad_values) {
        std::string value = "'" + shown_arg(b.value) + "' " + b.why;
        lines.push_back(for_log ? "option " + b.option + ": " + value + "; ignored."
                                : "option '" + b.option + "': " + value);
    }
    for (const std::string& name : opts.check_job_only) {
        lines.push_back(for_log ? "option " + name + " belongs to --check-job; ignored."
                                : "option '" + name + "' belongs to --check-job");
    }
    for (const std::string& m : opts.misuses) lines.push_back(for_log ? m + "; ignored." : m);
    if (lines.size() > USAGE_LINES_MAX) {
        // Counted before the resize drops the surplus. With three lines too many, the last line
        // reads "3 more arguments ...", and the result has USAGE_LINES_MAX + 1 lines.
        size_t more = lines.size() - USAGE_LINES_MAX;
        lines.resize(USAGE_LINES_MAX);
        lines.push_back(std::to_string(more) + " more arguments " +
                        (for_log ? "ignored." : "that keldrun cannot use"));
    }
    return lines;
}

}  // namespace

std::vector<std::string> usage_problem_lines(const WRAPPER_OPTIONS& opts) {
    return problem_lines(opts, false);
}

std::vector<std::string> option_log_lines(const WRAPPER_OPTIONS& opts) {
    return problem_lines(opts, true);
}
