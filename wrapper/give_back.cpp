// Giving a running job back to the client.
#include "wrapper/give_back.h"

#include "lib/log_line.h"
#include "vm/virtual_machine.h"

// Stops the VM before building the exit record, which it only returns: the job has not ended until
// the caller passes that record to exit_job.
JOB_EXIT give_job_back(VIRTUAL_MACHINE& vm, const char* note, const char* reason) {
    if (note) {
        char p[256];
        log_msg(
            "NOTE: %s\n%s   This might be a temporary problem and so this job will be "
            "rescheduled for another time.\n",
            note, wrapper_log_prefix(p, sizeof(p)));
    }
    vm.restore_vm_priority();
    vm.poweroff();
    return JOB_EXIT::retry_later(reason);
}
