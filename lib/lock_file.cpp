// Lock file through fcntl record locks.
#include "lib/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

LOCK_FILE::~LOCK_FILE() {
    if (fd >= 0) ::close(fd);
}

int LOCK_FILE::lock(const char* name) {
    if (fd < 0) {
        // Close-on-exec: programs we start must not keep the file open.
        fd = open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int LOCK_FILE::unlock(const char* name) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    remove_file(name);
    locked = false;
    return 0;
}
