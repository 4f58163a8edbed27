// keldrun: runs one KAVRO job inside a VirtualBox VM.
#include <unistd.h>

#include "wrapper/check_commands.h"
#include "wrapper/explain_command.h"
#include "wrapper/help_text.h"
#include "wrapper/options.h"
#include "wrapper/startup.h"

// A client starts keldrun with no terminal; a terminal means a person, who
// is better told of a mistyped option than left with a job run in the
// current directory (and its disk image deleted at the end).
static bool started_by_person() {
    return isatty(STDIN_FILENO) || isatty(STDERR_FILENO);
}

int main(int argc, char** argv) {
    WRAPPER_OPTIONS opts;
    parse_options(argc, argv, opts);
    // "--help", "--version" and the checks answer before any job state (lock
    // file, log redirection) is set up, so they are safe to run anywhere.
    if (opts.info) return print_info(opts.info, stdout);
    // Checks are always run by hand: a slip there is told, whoever runs them.
    if (has_usage_problems(opts) && (opts.check || started_by_person())) {
        return report_usage_problems(opts, stderr);
    }
    switch (opts.check) {
        case CHECK_JOB:
            return run_job_check(opts, stdout);
        case CHECK_HOST:
            return run_host_check_command(stdout);
        case CHECK_EXPLAIN:
            return run_explain_command(opts.explain_paths, opts.csv, stdout, stderr);
        default:
            break;
    }
    // A client's line keeps the old rule: what is not known is logged, then ignored.
    return wrapper_main(argc, argv);
}
