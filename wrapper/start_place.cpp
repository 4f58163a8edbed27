// Who started keldrun, and whether it can run here; see start_place.h.
#include "wrapper/start_place.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "api/exit_status.h"
#include "api/verdict.h"

static bool exists(const char* name) {
    return faccessat(AT_FDCWD, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

bool in_client_slot() {
    return exists("init_data.xml");
}

static const char* current_directory(char* buf, size_t size) {
    return getcwd(buf, size) ? buf : ".";
}

int refuse_start_here(FILE* err) {
    char dir[PATH_MAX];
    if (!in_client_slot() && !exists("vbox_job.xml")) {
        fprintf(err,
                "keldrun: runs one KAVRO job in a VirtualBox VM; the KAVRO client starts it in "
                "the job's slot directory.\n"
                "keldrun: %s holds no job (neither vbox_job.xml nor init_data.xml); nothing was "
                "done. 'keldrun --help' says more.\n",
                current_directory(dir, sizeof dir));
        fflush(err);
        return EXIT_NOTHING_TO_RUN;
    }
    // The effective user's right, as the files will be created with it.
    if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0) {
        int e = errno;
        fprintf(err,
                "keldrun: can't write in the slot directory %s (%s): no log, lock file or "
                "result could be kept there; nothing was started.\n",
                current_directory(dir, sizeof dir), strerror(e));
        fflush(err);
        // The verdict line cannot go to the slot's log: it goes where this did.
        set_end_cause(CAUSE_SLOT_UNWRITABLE);
        write_verdict_line(EXIT_PATH_PLAIN, EXIT_SLOT_NOT_WRITABLE);
        return EXIT_SLOT_NOT_WRITABLE;
    }
    return -1;
}
