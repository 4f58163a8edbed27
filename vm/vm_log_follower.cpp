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

}  // namespace

VM_LOG_FOLLOWER::~VM_LOG_FOLLOWER() {
    close_file();
}

void VM_LOG_FOLLOWER::close_file() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    offset_ = 0;
    partial_.clear();
    told_replaced_ = false;
}

void VM_LOG_FOLLOWER::follow(const std::string& path) {
    close_file();
    path_ = path;
}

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
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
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
    if (st.st_size < offset_) {
        // Cut short under us: what follows is new text from its start.
        offset_ = 0;
        partial_.clear();
        news.replaced = true;
    }
    char buf[CHUNK];
    while (offset_ < st.st_size) {
        ssize_t n = pread(fd_, buf, sizeof(buf), offset_);
        if (n <= 0) break;
        offset_ += n;
        split_lines(buf, buf + n, news.lines);
    }
    struct stat named;
    if (!told_replaced_ &&
        (stat(path_.c_str(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_)) {
        told_replaced_ = true;
        news.replaced = true;
    }
    return news;
}
