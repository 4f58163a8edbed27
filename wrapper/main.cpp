// keldrun: runs one KAVRO job inside a VirtualBox VM.
#include <string.h>

#include "wrapper/check_commands.h"
#include "wrapper/entry.h"
#include "wrapper/explain_command.h"
#include "wrapper/help_text.h"
#include "wrapper/options.h"
#include "wrapper/start_place.h"
#include "wrapper/watchdog.h"

int main(int argc, char** argv) {
    // keldrun's own helper, which keldrun starts with this word alone.
    if (argc > 1 && strcmp(argv[1], WATCHDOG_ARG) == 0) return watchdog_main(argc, argv);
    WRAPPER_OPTIONS opts;
    parse_options(argc, argv, opts);
    // "--help", "--version" and the checks answer before any job state (lock
    // file, log redirection) is set up, so they are safe to run anywhere.
    if (opts.info) return print_info(opts.info, stdout);
    // Outside a client's slot a person or a project's script started keldrun,
    // terminal or not: a slip is told, not run with. Checks are always run by
    // hand.
    if (has_usage_problems(opts) && (opts.check || !in_client_slot())) {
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
    int refused = refuse_start_here(stderr);
    if (refused >= 0) return refused;
    // A client's line keeps the old rule: what is not known is logged, then ignored.
    return wrapper_main(opts);
}
