// keldrun: runs one KAVRO job inside a VirtualBox VM.
#include "wrapper/check_commands.h"
#include "wrapper/help_text.h"
#include "wrapper/startup.h"

int main(int argc, char** argv) {
    // "--help", "--version" and the checks answer before any job state (lock
    // file, log redirection) is set up, so they are safe to run anywhere.
    if (int request = info_request(argc, argv)) return print_info(request, stdout);
    std::string job_file;
    int image_index = 0;
    switch (check_request(argc, argv, job_file, image_index)) {
        case CHECK_JOB:
            return run_job_check(job_file, image_index, stdout);
        case CHECK_HOST:
            return run_host_check_command(stdout);
        default:
            break;
    }
    return wrapper_main(argc, argv);
}
