// What the VBox.log of one VM process has said so far, learnt line by line
// as the watcher reads each new line once: the VM process's id, the failure
// words keldrun's decisions look for, the guest's lines still to echo, and
// the runtime errors on which VirtualBox paused the VM itself.
// The decisions see every line since the VM process started, however much
// (a statistics dump, a guru meditation's register dump) follows the one
// that matters. Pure: no file, process or clock. Threads: one at a time.
#pragma once

#include <string>
#include <vector>

// The failure word tests on VBox.log.
enum LOG_WORD_TEST {
    LOG_VM_EXTENSIONS_DISABLED,
    LOG_VM_EXTENSIONS_NOT_SUPPORTED,
    LOG_VM_EXTENSIONS_IN_USE,
    LOG_HOST_OUT_OF_MEMORY,
    LOG_GUEST_OUT_OF_MEMORY,
    LOG_WORD_TESTS
};

// A runtime error VirtualBox raised (VM.cpp), with what Console said of it
// (ConsoleImpl.cpp): "HostMemoryLow" (EM.cpp), "DrvVD_DISKFULL" (DrvVD.cpp),
// "DevATA_DISKFULL" (DevATA.cpp), ...
struct VBOX_RUNTIME_ERROR {
    std::string id;
    std::string message;  // empty until Console's line
    bool fatal = false;
};

class VM_LOG_FACTS {
  public:
    // Text of the guest's lines kept for the echo; more is counted, not kept.
    static constexpr size_t MAX_PENDING_GUEST_TEXT = 256 * 1024;

    // One whole line, in the order VirtualBox wrote it (without its line
    // feed). Returns the part of it that VirtualBox wrote itself.
    std::string note_line(const std::string& line);

    // A word of the test's list has been seen: VirtualBox's words in
    // VirtualBox's text only, the guest's out-of-memory word in the guest's.
    bool shows(LOG_WORD_TEST test) const { return seen_[test]; }
    // The VM process's id from VirtualBox's "Process ID: " line, 0 until seen.
    int vm_pid() const { return vm_pid_; }
    // The guest's lines since the last call, each from "Guest Log:" to its
    // end; dropped says how many did not fit between two calls.
    std::vector<std::string> take_guest_lines(long& dropped);

    // VirtualBox suspended the VM itself on a runtime error (the first state
    // line after "VM: Raising runtime error" went from RUNNING to
    // SUSPENDING), and no state line since says the VM runs again.
    bool held_by_runtime_error() const { return held_; }
    // The runtime error raised last.
    const VBOX_RUNTIME_ERROR& runtime_error() const { return error_; }
    // How often a runtime error has suspended the VM.
    long runtime_suspensions() const { return suspensions_; }

  private:
    void note_runtime_error_line(const std::string& own);
    void note_state_line(const std::string& from, const std::string& to);

    bool seen_[LOG_WORD_TESTS] = {};
    int vm_pid_ = 0;
    std::vector<std::string> guest_lines_;
    size_t guest_text_ = 0;
    long guest_dropped_ = 0;
    VBOX_RUNTIME_ERROR error_;
    bool raised_ = false;  // raised, and no state line or Console line since
    bool held_ = false;
    long suspensions_ = 0;
};
