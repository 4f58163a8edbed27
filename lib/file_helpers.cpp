// File helpers: retrying open and remove, copy, whole-file load, path tests.
#include "lib/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/string_helpers.h"

char kavro_failed_file[4096];

namespace {

constexpr int OPEN_RETRIES = 5;
constexpr double REMOVE_RETRY_SECONDS = 5;
constexpr size_t COPY_BLOCK = 65536;

// 0 to `scale` seconds.
double random_pause(double scale) {
    return scale * rand() / 2147483647.0;
}

FILE* fopen_cloexec(const char* path, const char* mode) {
    // "e" makes the descriptor close-on-exec atomically, so a VBoxManage
    // started by the other thread at that moment cannot inherit it.
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    FILE* f = fopen(path, m.c_str());
    if (f) fcntl(fileno(f), F_SETFD, fcntl(fileno(f), F_GETFD) | FD_CLOEXEC);
    return f;
}

bool entry_exists(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0;
}

bool same_file(int fd, const char* path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Copies until end of file; ERR_FREAD on a read error, ERR_FWRITE on a short write.
int copy_blocks(FILE* in, FILE* out) {
    static_assert(COPY_BLOCK <= 1 << 20, "copy block lives on the stack");
    char block[COPY_BLOCK];
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0) {
        if (fwrite(block, 1, n, out) != n) return ERR_FWRITE;
    }
    return ferror(in) ? ERR_FREAD : 0;
}

}  // namespace

FILE* open_file(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
    FILE* f = fopen_cloexec(path, mode);
    for (int retry = 0; !f && retry < OPEN_RETRIES; retry++) {
        // Only interrupted opens can succeed on a second try; the pause
        // itself may be cut short by a signal and clobber errno.
        if (errno != EINTR) return nullptr;
        sleep_seconds(random_pause(1));
        f = fopen_cloexec(path, mode);
    }
    return f;
}

bool path_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

bool is_directory(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int make_dir(const char* path) {
    if (is_directory(path)) return 0;
    // chmod instead of a zero umask: the umask is process-wide, and the
    // other thread may be creating files at this moment.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int copy_file(const char* src, const char* dst) {
    FILE* in = open_file(src, "r");
    if (!in) return ERR_FOPEN;
    // Opening dst for writing would empty src when both name one file.
    if (same_file(fileno(in), dst)) {
        fclose(in);
        return 0;
    }
    FILE* out = open_file(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int rc = copy_blocks(in, out);
    // The bits of the file read, not of a symbolic link that named it.
    struct stat sb;
    if (fstat(fileno(in), &sb) == 0) {
        if (fchown(fileno(out), sb.st_uid, sb.st_gid) != 0) {
            // Only root may give a file away; keep our own ownership.
        }
        fchmod(fileno(out), sb.st_mode & 0777);
    }
    fclose(in);
    if (fclose(out) != 0 && rc == 0) rc = ERR_FWRITE;
    return rc;
}

int remove_file(const char* path) {
    // lstat, so that a dangling symbolic link is removed rather than ignored.
    if (!entry_exists(path)) return 0;
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    double start = monotonic_seconds();
    do {
        sleep_seconds(random_pause(2));
        if (unlink(path) == 0 || errno == ENOENT) return 0;
    } while (monotonic_seconds() - start < REMOVE_RETRY_SECONDS);
    strlcpy(kavro_failed_file, path, sizeof kavro_failed_file);
    return ERR_UNLINK;
}

int load_file(const char* path, char*& buf, int max_len, bool tail) {
    buf = nullptr;
    double size;
    int rc = file_size(path, size);
    if (rc) return rc;
    FILE* f = fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t want = static_cast<size_t>(size);
    if (max_len > 0 && size > max_len) {
        if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
        want = static_cast<size_t>(max_len);
    }
    // Only what is read is allocated: a tail of a huge log stays small.
    buf = static_cast<char*>(malloc(want + 1));
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t got = fread(buf, 1, want, f);
    buf[got] = 0;
    fclose(f);
    return 0;
}

int load_file_string(const char* path, std::string& out, int max_len, bool tail) {
    out.clear();
    char* buf;
    int rc = load_file(path, buf, max_len, tail);
    if (rc) return rc;
    out = buf;
    free(buf);
    return 0;
}

void absolute_path(const char* name, char* out) {
    if (!getcwd(out, 4096)) {
        out[0] = 0;
        return;
    }
    if (name[0]) {
        strlcat(out, "/", 4096);
        strlcat(out, name, 4096);
    }
}

namespace {

int write_whole(int fd, const char* text, size_t len) {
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
int sync_parent_directory(const char* path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_FOPEN;
    int rc = fsync(fd) == 0 ? 0 : ERR_FSYNC;
    close(fd);
    return rc;
}

}  // namespace

int replace_file_durably(const char* path, const std::string& text) {
    // The temporary file lives beside the target so the rename stays on one
    // file system and is atomic. Its name is fixed (one writer per file): a
    // kill between its creation and the rename leaves this one file, which
    // the next write takes over, rather than a new one per kill.
    std::string tmp = std::string(path) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ERR_FOPEN;
    // An ordinary readable file, whatever the umask.
    fchmod(fd, 0644);
    int rc = write_whole(fd, text.data(), text.size());
    if (!rc && fsync(fd) != 0) rc = ERR_FSYNC;
    if (close(fd) != 0 && !rc) rc = ERR_WRITE;
    if (!rc && rename(tmp.c_str(), path) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(tmp.c_str());
        return rc;
    }
    return sync_parent_directory(path);
}
