// Trickle and completion trigger files in the guest's shared directory.
#include "wrapper/trigger_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/shared_files.h"

static bool exists_nofollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// False when the trigger cannot be read as a regular file (text is then "").
static bool read_trigger_text(const std::string& path, const std::string& name, std::string& text) {
    text.clear();
    int fd = open_regular_nofollow(path.c_str());
    bool truncated = false;
    int rc = fd < 0 ? ERR_FOPEN : read_at_most(fd, TRICKLE_TRIGGER_MAX_BYTES, text, truncated);
    if (fd >= 0) close(fd);
    if (rc) {
        text.clear();
        log_msg("can't read trickle trigger file %s\n", name.c_str());
    } else if (truncated) {
        log_msg(
            "WARNING: trickle trigger file %s is larger than %zu bytes; only its first %zu bytes "
            "are sent.\n",
            name.c_str(), TRICKLE_TRIGGER_MAX_BYTES, TRICKLE_TRIGGER_MAX_BYTES);
    }
    return rc == 0;
}

static void warn_once(TRIGGER_WARNINGS& warned, const std::string& name, const std::string& why) {
    if (!warned.insert(name).second) return;
    log_msg("WARNING: trickle trigger file %s %s\n", name.c_str(), why.c_str());
}

static std::string why_not_sent(int rc) {
    std::string why = "is kept: its trickle-up was not accepted (" + std::to_string(rc) + ", " +
                      error_text(rc) + ")";
    if (rc == ERR_NO_OPTION) why += "; trickle-ups are off unless keldrun runs with --trickle";
    return why + ".";
}

void scan_trickle_trigger_files(const char* shared_dir, const std::vector<std::string>& names,
                                const TRICKLE_SENDER& send, TRIGGER_WARNINGS& warned) {
    for (const std::string& name : names) {
        if (name.size() > TRIGGER_NAME_MAX) {
            warn_once(warned, name, "is not watched: its name is longer than 255 characters.");
            continue;
        }
        if (!is_plain_file_name(name)) {
            warn_once(warned, name, "is not watched: it is not a plain file name in shared.");
            continue;
        }
        std::string path = std::string(shared_dir) + "/" + name;
        if (!exists_nofollow(path)) continue;
        std::string text;
        bool readable = read_trigger_text(path, name, text);
        // The message is the text up to its first NUL. The runtime refuses an
        // empty one, and trying would overwrite a trickle-up still waiting
        // for the client; the guest may not have written it yet.
        if (readable && text.c_str()[0] == 0) {
            warn_once(warned, name,
                      "is kept: it holds no text, and an empty trickle-up cannot be sent.");
            continue;
        }
        int rc = send(name.c_str(), text.c_str());
        // The client has not yet taken the last trickle-up: this trigger and
        // those after it wait, in order, for a later scan.
        if (rc == ERR_IN_PROGRESS) return;
        if (rc == 0) {
            log_msg("Trickle-up message from trigger file %s written for the client (%zu bytes).\n",
                    name.c_str(), strlen(text.c_str()));
        }
        // One that cannot be read (a link, a device) never reads better: it goes.
        if (rc && readable) {
            warn_once(warned, name, why_not_sent(rc));
            continue;
        }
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

void scan_trickle_triggers(const VIRTUAL_MACHINE& vm, const TRICKLE_SENDER& send,
                           TRIGGER_WARNINGS& warned) {
    scan_trickle_trigger_files("shared", vm.trickle_trigger_files, send, warned);
}
