// Trickle and completion trigger files in the guest's shared directory.
#include "wrapper/trigger_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "wrapper/job_description.h"
#include "wrapper/shared_files.h"

static bool exists_nofollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static TRIGGER_STAMP stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

static bool same_stamp(const TRIGGER_STAMP& a, const TRIGGER_STAMP& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// False when the trigger cannot be read as a regular file (text is then "").
// stamp: the file that was read, to tell it from one the guest writes later.
static bool read_trigger_text(const std::string& path, const std::string& name, std::string& text,
                              TRIGGER_STAMP& stamp) {
    text.clear();
    int fd = open_regular_nofollow(path.c_str());
    bool truncated = false;
    int rc = fd < 0 ? ERR_FOPEN : read_at_most(fd, TRICKLE_TRIGGER_MAX_BYTES, text, truncated);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) stamp = stamp_of(st);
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
    return "is kept: its trickle-up was not accepted (" + std::to_string(rc) + ", " +
           error_text(rc) + "); trickle-ups are off unless keldrun runs with --trickle.";
}

static bool watchable(const std::string& name, TRIGGER_WARNINGS& warned) {
    if (name.size() > TRIGGER_NAME_MAX) {
        warn_once(warned, name, "is not watched: its name is longer than 255 characters.");
        return false;
    }
    if (!is_plain_file_name(name)) {
        warn_once(warned, name, "is not watched: it is not a plain file name in shared.");
        return false;
    }
    return true;
}

static bool is_waiting(const TRICKLE_QUEUE& queue, const std::string& name) {
    for (const WAITING_TRICKLE_UP& up : queue.waiting) {
        if (up.from_trigger && up.variety == name) return true;
    }
    return false;
}

void queue_trickle_triggers(const char* shared_dir, const std::vector<std::string>& names,
                            TRICKLE_QUEUE& queue, TRIGGER_WARNINGS& warned) {
    for (const std::string& name : names) {
        if (!watchable(name, warned) || is_waiting(queue, name)) continue;
        if (exists_nofollow(std::string(shared_dir) + "/" + name)) {
            WAITING_TRICKLE_UP up;
            up.variety = name;
            up.from_trigger = true;
            queue.waiting.push_back(up);
        }
    }
}

void queue_periodic_trickle_up(TRICKLE_QUEUE& queue, const std::string& text) {
    for (WAITING_TRICKLE_UP& up : queue.waiting) {
        if (up.from_trigger) continue;
        up.text = text;
        return;
    }
    WAITING_TRICKLE_UP up;
    up.variety = "cpu_time";
    up.text = text;
    queue.waiting.push_back(up);
}

// The trigger's text, or false when it is not to be sent now: gone (the
// guest took it back), unreadable (a link, a device: removed, since it never
// reads better) or empty (kept: the guest may not have written it yet).
static bool trigger_text(const std::string& path, const std::string& name, std::string& text,
                         TRIGGER_STAMP& stamp, TRIGGER_WARNINGS& warned) {
    if (!exists_nofollow(path)) return false;
    if (!read_trigger_text(path, name, text, stamp)) {
        unlink(path.c_str());  // a link itself, never what it points at
        return false;
    }
    // The message is the text up to its first NUL; the runtime refuses an
    // empty one.
    if (text.c_str()[0] != 0) return true;
    warn_once(warned, name, "is kept: it holds no text, and an empty trickle-up cannot be sent.");
    return false;
}

static void log_written(const WAITING_TRICKLE_UP& up, const std::string& text) {
    if (!up.from_trigger) {
        log_msg("Status Report: Trickle-Up Event.\n");
        return;
    }
    log_msg("Trickle-up message from trigger file %s written for the client (%zu bytes).\n",
            up.variety.c_str(), strlen(text.c_str()));
}

static void log_write_failed(const WAITING_TRICKLE_UP& up, int rc) {
    if (!up.from_trigger) {
        log_msg("Sending Trickle-Up Event failed (%d); it is tried again.\n", rc);
        return;
    }
    log_msg(
        "WARNING: trickle trigger file %s is kept: its trickle-up could not be written (%d, "
        "%s); it is tried again.\n",
        up.variety.c_str(), rc, error_text(rc));
}

// A message may wait long (a full disk): a trigger the guest wrote again in
// the meantime is a new message, and stays for the next scan.
static void remove_if_unchanged(const std::string& path, const TRIGGER_STAMP& sent) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && same_stamp(stamp_of(st), sent)) unlink(path.c_str());
}

void send_waiting_trickle_ups(const char* shared_dir, TRICKLE_QUEUE& queue,
                              const TRICKLE_SENDER& send, TRIGGER_WARNINGS& warned) {
    while (!queue.waiting.empty()) {
        WAITING_TRICKLE_UP& up = queue.waiting.front();
        std::string path = std::string(shared_dir) + "/" + up.variety;
        // Read once, when its turn first comes, not on every try after.
        if (up.from_trigger && up.text.empty() &&
            !trigger_text(path, up.variety, up.text, up.stamp, warned)) {
            queue.waiting.pop_front();
            continue;
        }
        const std::string& text = up.text;
        int rc = send(up.variety.c_str(), text.c_str());
        // The client has not yet taken the last trickle-up: all wait their turn.
        if (rc == ERR_IN_PROGRESS) return;
        if (rc == ERR_NO_OPTION) {
            // Nothing can be sent in this run; the file waits for one that can.
            warn_once(warned, up.variety, why_not_sent(rc));
            queue.waiting.pop_front();
            continue;
        }
        if (rc) {
            // Most likely a full disk: the message keeps its place and its file.
            if (!queue.head_failed) log_write_failed(up, rc);
            queue.head_failed = true;
            return;
        }
        queue.head_failed = false;
        log_written(up, text);
        if (up.from_trigger) remove_if_unchanged(path, up.stamp);
        queue.waiting.pop_front();
    }
}

void scan_trickle_trigger_files(const char* shared_dir, const std::vector<std::string>& names,
                                TRICKLE_QUEUE& queue, const TRICKLE_SENDER& send,
                                TRIGGER_WARNINGS& warned) {
    queue_trickle_triggers(shared_dir, names, queue, warned);
    send_waiting_trickle_ups(shared_dir, queue, send, warned);
}

bool completion_trigger_due(const char* shared_dir, const std::string& name, double now,
                            double& seen_at) {
    if (seen_at != 0 && now > seen_at + COMPLETION_GRACE_SECONDS) return true;
    if (seen_at == 0 && exists_nofollow(std::string(shared_dir) + "/" + name)) seen_at = now;
    return false;
}

void queue_job_trickle_triggers(const JOB_DESCRIPTION& job, TRICKLE_QUEUE& queue,
                                TRIGGER_WARNINGS& warned) {
    queue_trickle_triggers("shared", job.trickle_trigger_files, queue, warned);
}

void send_job_trickle_ups(TRICKLE_QUEUE& queue, const TRICKLE_SENDER& send,
                          TRIGGER_WARNINGS& warned) {
    send_waiting_trickle_ups("shared", queue, send, warned);
}
