// The hand-run checks; see check_commands.h.
#include "wrapper/check_commands.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "api/file_names.h"
#include "lib/error_codes.h"
#include "vm/host_probes.h"
#include "wrapper/host_check.h"
#include "wrapper/job_check.h"
#include "wrapper/job_description.h"
#include "wrapper/job_file.h"
#include "wrapper/options.h"
#include "wrapper/startup_rules.h"

// Runs the checks a person starts by hand and turns their results into printed lines and an exit
// status. The job check gathers findings on the file, then has the run's own reader parse it as
// well, so a file that would stop a run is reported even without findings. The host check first
// applies the test overrides from the environment, then hands over to run_host_check.
int report_usage_problems(const WRAPPER_OPTIONS& opts, FILE* out) {
    for (const std::string& line : usage_problem_lines(opts)) {
        fprintf(out, "keldrun: %s\n", line.c_str());
    }
    fprintf(out, "keldrun: nothing was done; 'keldrun --help' lists the options.\n");
    fflush(out);
    return 2;
}

// The run's own reader over the whole file, without its log lines: it alone
// decides whether a run stops at this file.
static int run_reader_quietly(const std::string& path) {
    JOB_DESCRIPTION job;
    return parse_job_file_at(job, path.c_str(), false);
}

static std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    // "a/job.xml" gives "a", "/job.xml" gives "/" and a bare "job.xml" gives ".".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int run_job_check(const WRAPPER_OPTIONS& opts, FILE* out) {
    const std::string& file = opts.job_file;
    std::string shown = file.empty() ? "vbox_job.xml" : file;
    std::string path = file;
    if (file.empty()) resolve_filename_string("vbox_job.xml", path);
    // The slot's files are beside the link; the lines are those of its target.
    JOB_CHECK_INPUT in{path, directory_of(shown), disk_image_name(false, opts.image_index)};
    in.disk_image_path = opts.disk_image;
    in.check_disk_image = !opts.no_disk_image;
    in.thread_count = opts.thread_count;
    in.by_hand = true;
    // Done only after directory_of(shown) has been taken, since the slot's directory must come
    // from the unresolved name.
    if (file.empty() && path != shown) shown = path;
    std::vector<JOB_FINDING> findings;
    // Cleared so that an error left by an earlier call is not printed as the reason; if it is
    // still 0 afterwards, "read error" is shown.
    errno = 0;
    if (check_job_file(in, findings) == JOB_CHECK_UNREADABLE) {
        fprintf(out, "%s: can't read it: %s\n", shown.c_str(),
                errno ? strerror(errno) : "read error");
        fflush(out);
        return JOB_CHECK_UNREADABLE;
    }
    for (const JOB_FINDING& f : findings) fprintf(out, "%s\n", format_finding(shown, f).c_str());
    int rc = run_reader_quietly(path);
    if (rc) {
        // An exit status keeps only the low eight bits: an rc of -1 shows as 255.
        fprintf(out, "%s: a run stops at this file with error %d (exit status %d)\n", shown.c_str(),
                rc, rc & 0xff);
    }
    // The reader's error adds a problem only when there are no findings: three findings and an
    // error count as 3, an error alone as 1.
    size_t problems = findings.size() + (rc && findings.empty() ? 1 : 0);
    if (problems == 0) {
        fprintf(out, "%s: no problems found\n", shown.c_str());
    } else {
        fprintf(out, "%s: %zu problem%s\n", shown.c_str(), problems, problems == 1 ? "" : "s");
    }
    fflush(out);
    return problems ? JOB_CHECK_PROBLEMS : JOB_CHECK_CLEAN;
}

double vbm_timeout_for_tests() {
    const char* text = getenv("KELDRUN_TEST_VBOXMANAGE_TIMEOUT");
    if (!text || !*text) return 0;
    char* end = nullptr;
    double seconds = strtod(text, &end);
    // The whole text must be a number above zero: "2.5" gives 2.5, while "2.5s" and "-1" give 0,
    // the same as unset.
    return *end == '\0' && seconds > 0 ? seconds : 0;
}

int run_host_check_command(FILE* out) {
    if (const char* root = getenv("KELDRUN_TEST_PROBE_ROOT")) set_host_probe_root(root);
    double timeout = vbm_timeout_for_tests();
    return run_host_check(out, timeout > 0 ? timeout : HOST_CHECK_VBM_TIMEOUT);
}
