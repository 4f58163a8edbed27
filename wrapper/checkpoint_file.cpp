// Reading and crash-safe writing of the checkpoint file.
#include "wrapper/checkpoint_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/job_state.h"

// Keeps a job's progress and forwarded ports across restarts as one line of text. checkpoint_of
// gathers the values from the job and the VM, save_checkpoint writes them and load_checkpoint
// reads them back. The format strings for reading and writing must keep the same four fields in
// the same order.
const char* const CHECKPOINT_FILENAME = "vbox_checkpoint.txt";

void load_checkpoint_file(const char* path, CHECKPOINT& cp) {
    cp = CHECKPOINT();
    FILE* f = fopen(path, "r");
    if (!f) return;
    CHECKPOINT read;
    int n = fscanf(f, "%lf %lf %d %d", &read.elapsed_time, &read.cpu_time, &read.pf_host_port,
                   &read.remote_desktop_port);
    fclose(f);
    // Values go through a separate record, so a line cut off after two numbers leaves cp all
    // zeros.
    if (n == 4) cp = read;
}

int save_checkpoint_file(const char* path, const CHECKPOINT& cp) {
    char line[512];
    int len = snprintf(line, sizeof(line), "%f %f %d %d\n", cp.elapsed_time, cp.cpu_time,
                       cp.pf_host_port, cp.remote_desktop_port);
    // %f can print a huge double with over 300 digits, so two may overflow the buffer; a cut line
    // is refused before the old file is touched.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(line)) return ERR_WRITE;
    return replace_file_durably(path, std::string(line, static_cast<size_t>(len)));
}

CHECKPOINT load_checkpoint() {
    CHECKPOINT cp;
    load_checkpoint_file(CHECKPOINT_FILENAME, cp);
    return cp;
}

int save_checkpoint(const CHECKPOINT& cp) {
    return save_checkpoint_file(CHECKPOINT_FILENAME, cp);
}

CHECKPOINT checkpoint_of(const JOB_STATE& job, const VIRTUAL_MACHINE& vm) {
    return {job.elapsed_time, job.job_cpu_time, vm.pf_host_port, vm.remote_desktop_port};
}

void log_checkpoint_failure(int rc) {
    if (rc == 0) return;
    log_msg("ERROR: Could not save the checkpoint file %s: %s (%d)\n", CHECKPOINT_FILENAME,
            error_text(rc), rc);
}
