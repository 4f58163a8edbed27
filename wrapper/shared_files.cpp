// No-follow file access for the guest-controlled shared directory.
#include "wrapper/shared_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"

bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name == ".") return false;
    return name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// Opens the next component below dirfd; intermediate ones must be real
// directories, the last one a regular file.
static int open_component(int dirfd, const std::string& part, bool last) {
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (!last) flags |= O_DIRECTORY;
    return openat(dirfd, part.c_str(), flags);
}

int open_regular_nofollow(const char* path) {
    std::string p(path ? path : "");
    if (p.empty()) return -1;
    int dirfd = open(p[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    size_t pos = 0;
    int fd = -1;
    while (dirfd >= 0) {
        while (pos < p.size() && p[pos] == '/') pos++;
        size_t end = p.find('/', pos);
        bool last = end == std::string::npos || p.find_first_not_of('/', end) == std::string::npos;
        std::string part = p.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        int next = part.empty() ? -1 : open_component(dirfd, part, last);
        close(dirfd);
        dirfd = -1;
        if (next < 0) break;
        if (last) {
            fd = next;
            break;
        }
        dirfd = next;
        pos = end;
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Regular files never block; plain blocking reads are simpler from here.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int read_at_most(int fd, size_t limit, std::string& out, bool& truncated) {
    out.clear();
    truncated = false;
    char buf[8192];
    while (true) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) return 0;
        size_t room = limit - out.size();
        if (static_cast<size_t>(n) > room) {
            out.append(buf, room);
            truncated = true;
            return 0;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

static int copy_fd(int in, int out) {
    char buf[65536];
    while (true) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return ERR_WRITE;
            done += w;
        }
    }
}

const char* const PARTIAL_COPY_NAME = ".keldrun-copy.part";

bool remove_partial_copy(const char* dir) {
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return false;
    // unlinkat removes a link itself, never what it points at.
    bool removed = unlinkat(dirfd, PARTIAL_COPY_NAME, 0) == 0;
    close(dirfd);
    return removed;
}

// Gives the finished copy its name without replacing anything the guest put
// there meanwhile. Returns 0, 1 when the name was taken, or ERR_RENAME.
static int publish_copy(int dirfd, const char* name) {
    if (renameat2(dirfd, PARTIAL_COPY_NAME, dirfd, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return 1;
    if (errno != EINVAL && errno != ENOSYS) return ERR_RENAME;
    // A file system without the no-replace flag: a hard link is just as
    // exclusive, and the temporary name goes afterwards.
    if (linkat(dirfd, PARTIAL_COPY_NAME, dirfd, name, 0) != 0) {
        return errno == EEXIST ? 1 : ERR_RENAME;
    }
    unlinkat(dirfd, PARTIAL_COPY_NAME, 0);
    return 0;
}

// Writes src into the temporary name, whole and synced to disk.
static int write_partial_copy(int in, int dirfd) {
    unlinkat(dirfd, PARTIAL_COPY_NAME, 0);
    int out = openat(dirfd, PARTIAL_COPY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644);
    if (out < 0) return ERR_FOPEN;
    int rc = copy_fd(in, out);
    if (rc == 0 && fsync(out) != 0) rc = ERR_FSYNC;
    if (close(out) != 0 && rc == 0) rc = ERR_WRITE;
    return rc;
}

int copy_into_dir_exclusive(const char* src, const char* dir, const char* name) {
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return ERR_OPENDIR;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        close(dirfd);
        return 1;
    }
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(dirfd);
        return ERR_FOPEN;
    }
    // The copy gets its name only once it is whole and on disk: a kill in
    // between leaves the temporary name, which the next start removes.
    int rc = write_partial_copy(in, dirfd);
    if (rc == 0) rc = publish_copy(dirfd, name);
    if (rc == 0 && fsync(dirfd) != 0) rc = ERR_FSYNC;
    if (rc != 0) unlinkat(dirfd, PARTIAL_COPY_NAME, 0);
    close(in);
    close(dirfd);
    return rc;
}
