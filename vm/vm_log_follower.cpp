// Reading the new lines of VBox.log; see the header.
#include "vm/vm_log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// A line longer than this is no VirtualBox line worth reading whole (a
// guest's output without line feeds): it is dropped rather than kept growing.
constexpr size_t LONGEST_LINE = 64 * 1024;
constexpr size_t CHUNK = 64 * 1024;
// Bytes compared before each read: a log the VM process writes again from
// its start (cut short, or replaced in place) no longer holds them there.
constexpr size_t CHECKED_BYTES = 64;

}  // namespace

VM_LOG_FOLLOWER::~VM_LOG_FOLLOWER() {
    close_file();
}

void VM_LOG_FOLLOWER::close_file() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    offset_ = 0;
    partial_.clear();
    last_bytes_.clear();
    told_replaced_ = false;
}

void VM_LOG_FOLLOWER::follow(const std::string& path, bool skip_present) {
    close_file();
    path_ = path;
    skipping_ = skip_present && stat(path.c_str(), &skip_) == 0;
}

namespace {

// The same file, untouched since: VirtualBox deletes the old log where it
// keeps no history, and the new one may get its inode number, never its
// change time.
bool same_file_unchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void VM_LOG_FOLLOWER::stop() {
    close_file();
    path_.clear();
}

bool VM_LOG_FOLLOWER::open_file() {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        close_file();
        return false;
    }
    if (skipping_ && same_file_unchanged(st, skip_)) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    skipping_ = false;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

bool VM_LOG_FOLLOWER::rewritten(off_t size) {
    if (size < offset_) return true;
    if (last_bytes_.empty()) return false;
    std::string now(last_bytes_.size(), '\0');
    off_t at = offset_ - static_cast<off_t>(last_bytes_.size());
    ssize_t n = pread(fd_, &now[0], now.size(), at);
    return n != static_cast<ssize_t>(now.size()) || now != last_bytes_;
}

void VM_LOG_FOLLOWER::split_lines(const char* p, const char* end, std::vector<std::string>& lines) {
    while (p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf ? lf : end;
        size_t room = partial_.size() < LONGEST_LINE ? LONGEST_LINE - partial_.size() : 0;
        partial_.append(p, std::min(room, static_cast<size_t>(stop - p)));
        if (!lf) return;
        lines.push_back(partial_);
        partial_.clear();
        p = lf + 1;
    }
}

VM_LOG_FOLLOWER::NEWS VM_LOG_FOLLOWER::read_new() {
    NEWS news;
    if (path_.empty() || (fd_ < 0 && !open_file())) {
        news.missing = true;
        return news;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return news;
    if (rewritten(st.st_size)) {
        // Cut short under us: what follows is new text from its start.
        offset_ = 0;
        partial_.clear();
        last_bytes_.clear();
        news.replaced = true;
    }
    char buf[CHUNK];
    while (offset_ < st.st_size) {
        ssize_t n = pread(fd_, buf, sizeof(buf), offset_);
        if (n <= 0) break;
        offset_ += n;
        split_lines(buf, buf + n, news.lines);
        size_t keep = std::min(CHECKED_BYTES, static_cast<size_t>(n));
        last_bytes_.append(buf + n - keep, keep);
        if (last_bytes_.size() > CHECKED_BYTES) {
            last_bytes_.erase(0, last_bytes_.size() - CHECKED_BYTES);
        }
    }
    struct stat named;
    if (!told_replaced_ &&
        (stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_)) {
        told_replaced_ = true;
        news.replaced = true;
    }
    return news;
}
