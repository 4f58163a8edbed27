// Fraction-done file reader.
#include "wrapper/progress_file.h"

#include <stdio.h>
#include <unistd.h>

#include "wrapper/job_description.h"
#include "wrapper/shared_files.h"

void read_fraction_file(const char* path, double& fraction) {
    // The file usually lies in the guest's shared directory: never follow a
    // link there, never block on a FIFO.
    int fd = open_regular_nofollow(path);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return;
    }
    if (fseek(f, -32, SEEK_END) != 0) rewind(f);
    double candidate = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        double value;
        if (sscanf(line, "%lf", &value) == 1) candidate = value;
    }
    fclose(f);
    if (!(candidate >= 0)) candidate = 0;  // negative or NaN
    if (candidate > 1) candidate = 1;
    fraction = candidate;
}

void read_progress_file(double& fraction, const JOB_DESCRIPTION& job) {
    read_fraction_file(job.fraction_done_filename.c_str(), fraction);
}
