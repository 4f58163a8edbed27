// Trickle and completion trigger files in the guest's shared directory.
#include "wrapper/trigger_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/shared_files.h"

static bool exists_nofollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static void read_trigger_text(const std::string& path, const std::string& name, std::string& text) {
    char prefix[256];
    text.clear();
    int fd = open_regular_nofollow(path.c_str());
    bool truncated = false;
    int rc = fd < 0 ? ERR_FOPEN : read_at_most(fd, TRICKLE_TRIGGER_MAX_BYTES, text, truncated);
    if (fd >= 0) close(fd);
    if (rc) {
        text.clear();
        fprintf(stderr, "%s can't read trickle trigger file %s\n",
                wrapper_log_prefix(prefix, sizeof(prefix)), name.c_str());
    } else if (truncated) {
        fprintf(stderr,
                "%s WARNING: trickle trigger file %s is larger than %zu bytes; only its first "
                "%zu bytes are sent.\n",
                wrapper_log_prefix(prefix, sizeof(prefix)), name.c_str(), TRICKLE_TRIGGER_MAX_BYTES,
                TRICKLE_TRIGGER_MAX_BYTES);
    }
}

void scan_trickle_trigger_files(const char* shared_dir, const std::vector<std::string>& names,
                                const TRICKLE_SENDER& send) {
    for (const std::string& name : names) {
        if (name.size() > 255 || !is_plain_file_name(name)) continue;
        std::string path = std::string(shared_dir) + "/" + name;
        if (!exists_nofollow(path)) continue;
        std::string text;
        read_trigger_text(path, name, text);
        send(name.c_str(), text.c_str());
        // unlink removes a link itself, never what it points at.
        unlink(path.c_str());
    }
}

bool completion_trigger_due(const char* shared_dir, const std::string& name, double now,
                            double& seen_at) {
    if (seen_at != 0 && now > seen_at + COMPLETION_GRACE_SECONDS) return true;
    if (seen_at == 0 && exists_nofollow(std::string(shared_dir) + "/" + name)) seen_at = now;
    return false;
}

void scan_trickle_triggers(const VIRTUAL_MACHINE& vm, const TRICKLE_SENDER& send) {
    scan_trickle_trigger_files("shared", vm.trickle_trigger_files, send);
}
