// Giving a running job back to the client.
#include "wrapper/give_back.h"

#include "api/termination_signals.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"

// Ends a run that the client is to start again later. stop_for_signal comes through give_job_back
// only when the VM may be running; otherwise it leaves the VM alone and builds the same temporary
// exit itself.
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

JOB_EXIT stop_for_signal(VIRTUAL_MACHINE& vm, int sig, bool vm_may_run) {
    log_msg(
        "%s received: keldrun stops as on the client's quit; the job runs again when the client "
        "restarts it.\n",
        termination_signal_name(sig));
    // The null note keeps the NOTE lines out of the log.
    JOB_EXIT e = vm_may_run ? give_job_back(vm, nullptr, nullptr) : JOB_EXIT::retry_later(nullptr);
    return e.because(CAUSE_SIGNAL);
}
