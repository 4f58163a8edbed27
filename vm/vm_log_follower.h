// Follows the VM's execution log (VBox.log) as the VM process writes it: each
// read hands over the whole lines added since the last one.
//
// VirtualBox opens the log once and writes it unbuffered, one write per line
// (log.cpp), so a line is whole once its line feed is there. The file is
// followed through one descriptor kept open: a log renamed or deleted while
// the VM runs is still the file the VM writes, and it is read on; the path is
// compared with it only to say that it happened. A file cut short is read
// again from its start, even when it has grown past its old length between
// two reads: the last bytes read are compared each time. Threads: main
// thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

class VM_LOG_FOLLOWER {
  public:
    VM_LOG_FOLLOWER() = default;
    ~VM_LOG_FOLLOWER();
    VM_LOG_FOLLOWER(const VM_LOG_FOLLOWER&) = delete;
    VM_LOG_FOLLOWER& operator=(const VM_LOG_FOLLOWER&) = delete;

    // Follows path from its first byte: the log of a VM process just
    // started. The file may not exist yet; it is opened once it does. With
    // skip_present, the file the path names now is an earlier run's log,
    // which the new VM process will move aside: it is never read.
    void follow(const std::string& path, bool skip_present = false);
    void stop();
    bool following() const { return !path_.empty(); }

    struct NEWS {
        std::vector<std::string> lines;  // whole lines, without their line feed
        bool missing = false;            // no log to read (yet)
        bool replaced = false;  // the path no longer names the file read (said once per file)
    };
    NEWS read_new();

  private:
    void close_file();
    bool open_file();
    bool rewritten(off_t size);
    void split_lines(const char* p, const char* end, std::vector<std::string>& lines);

    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;     // text after the last line feed read
    std::string last_bytes_;  // the bytes just before offset_, to notice a rewrite
    bool told_replaced_ = false;
    bool skipping_ = false;  // a file not to read: the one named at follow()
    struct stat skip_;
};
