// Where the demo display gets its facts: files that other processes append
// to (keldrun's log, the client transcript) and the VirtualBox stand-in's
// per-VM state file. Everything here only reads; a file that does not exist
// yet simply has nothing to say. Single-threaded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Follows a file that grows: each call hands out the lines completed since
// the last call. A line still being written is kept back until its line
// feed arrives, so a half-written line is never shown as two.
class LINE_FOLLOWER {
  public:
    std::string path;
    off_t offset = 0;
    std::string partial;

    explicit LINE_FOLLOWER(const std::string& p) : path(p) {}
    // Appends the new complete lines (without line feeds) to lines.
    void read_new(std::vector<std::string>& lines);
};

// The VM process as the stand-in records it under its home.
class VM_STATE {
  public:
    bool present = false;  // a VM process has a state file
    int pid = 0;
    std::string state;  // "running", "paused", "livesnapshotting", ...
};

// Reads the newest VBOX_HOME/vbox-stub/run/*/state.
VM_STATE read_vm_state(const std::string& vbox_home);

// The value of "key=value" lines in text, or "" when absent.
std::string state_field(const std::string& text, const std::string& key);

std::string read_whole_file(const std::string& path);
