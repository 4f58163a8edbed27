// keldrun: runs one KAVRO job inside a VirtualBox VM.
#include "wrapper/help_text.h"
#include "wrapper/startup.h"

int main(int argc, char** argv) {
    // "--help" and "--version" answer before any job state (lock file, log
    // redirection) is set up, so they are safe to run anywhere.
    if (int request = info_request(argc, argv)) return print_info(request, stdout);
    return wrapper_main(argc, argv);
}
