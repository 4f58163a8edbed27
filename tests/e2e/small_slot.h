// A slot directory that is a small file system of its own, for tests of a
// full or read-only disk: a tmpfs mounted on the slot in a mount namespace
// of the test process only (and a user namespace when not root), so that no
// root right is needed and nothing outlives the test.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_slot.h"

inline bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Mounts a 2 MiB file system on the slot, in a mount namespace of this test
// process only (a user namespace too when not root). False when the machine
// does not allow it.
inline bool mount_small_slot(const E2E_SLOT& e) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("keldrun-slot", e.slot.c_str(), "tmpfs", 0, "size=2m,mode=0755") == 0;
}

struct UNMOUNT_SLOT {
    std::string slot;
    ~UNMOUNT_SLOT() {
        if (!slot.empty()) umount2(slot.c_str(), MNT_DETACH);
    }
};

// Writes until the file system refuses; true when it said "no space".
inline bool fill_up(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::string block(65536, 'x');
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0) {
    }
    int err = errno;
    // Fill the last partial block too, so not even a short file fits.
    while (write(fd, "x", 1) == 1) {
    }
    close(fd);
    return n < 0 && err == ENOSPC;
}

// Makes the slot mounted by mount_small_slot read-only; false if refused.
inline bool make_slot_read_only(const E2E_SLOT& e) {
    return mount("keldrun-slot", e.slot.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                 "size=2m,mode=0755") == 0;
}
