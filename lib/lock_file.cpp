// Lock file through fcntl record locks.
#include "lib/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"

LOCK_FILE::~LOCK_FILE() {
    if (fd >= 0) ::close(fd);
}

namespace {

// True when fd is still the file that name gives. A holder removes the name
// on release, so a lock on a descriptor opened before that locks a file that
// no newcomer will ever look at.
bool names_this_file(int fd, const char* name) {
    struct stat by_fd, by_name;
    return fstat(fd, &by_fd) == 0 && stat(name, &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
           by_fd.st_ino == by_name.st_ino;
}

}  // namespace

int LOCK_FILE::lock(const char* name) {
    // Two rounds: the file may have been removed once since it was opened.
    for (int round = 0; round < 2; round++) {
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
        if (names_this_file(fd, name)) {
            locked = true;
            return 0;
        }
        ::close(fd);
        fd = -1;
    }
    return ERR_FCNTL;
}

int LOCK_FILE::unlock(const char* name) {
    // The name goes while the lock is still held, so that whoever locks next
    // locks the file the name gives from then on.
    remove_file(name);
    if (fd >= 0) ::close(fd);
    fd = -1;
    locked = false;
    return 0;
}
