// Reading and crash-safe writing of the checkpoint file.
#include "wrapper/checkpoint_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/job_state.h"

const char* const CHECKPOINT_FILENAME = "vbox_checkpoint.txt";

void load_checkpoint_file(const char* path, CHECKPOINT& cp) {
    cp = CHECKPOINT();
    FILE* f = fopen(path, "r");
    if (!f) return;
    CHECKPOINT read;
    int n = fscanf(f, "%lf %lf %d %d", &read.elapsed_time, &read.cpu_time, &read.pf_host_port,
                   &read.remote_desktop_port);
    fclose(f);
    if (n == 4) cp = read;
}

static int write_all(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_WRITE;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// A rename is only durable once the directory holding the name is synced.
static int sync_parent_directory(const char* path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_FOPEN;
    int rc = fsync(fd) == 0 ? 0 : ERR_FSYNC;
    close(fd);
    return rc;
}

int save_checkpoint_file(const char* path, const CHECKPOINT& cp) {
    char line[512];
    int len = snprintf(line, sizeof(line), "%f %f %d %d\n", cp.elapsed_time, cp.cpu_time,
                       cp.pf_host_port, cp.remote_desktop_port);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(line)) return ERR_WRITE;
    // The temporary file lives beside the target so the rename stays on one
    // file system and is atomic. Its name is fixed (one wrapper per slot): a
    // kill between its creation and the rename leaves this one file, which
    // the next save takes over, rather than a new one per kill.
    std::string tmp = std::string(path) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ERR_FOPEN;
    // The checkpoint was always an ordinary readable file, whatever the umask.
    fchmod(fd, 0644);
    int rc = write_all(fd, line, static_cast<size_t>(len));
    if (!rc && fsync(fd) != 0) rc = ERR_FSYNC;
    if (close(fd) != 0 && !rc) rc = ERR_WRITE;
    if (!rc && rename(tmp.c_str(), path) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(tmp.c_str());
        return rc;
    }
    return sync_parent_directory(path);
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
