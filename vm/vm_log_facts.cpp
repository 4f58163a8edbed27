// What one VM process's VBox.log has said; see the header.
#include "vm/vm_log_facts.h"

#include <initializer_list>

#include "vm/vbox_log_lines.h"
#include "vm/vm_output_parsing.h"

namespace {

struct WORDS {
    LOG_WORD_TEST test;
    std::initializer_list<const char*> words;
};

// VirtualBox's failure words for each test. The first three VMX names are
// those of older releases; current VirtualBox reports disabled VT-x under the
// five after them. VERR_SVM_HOST_SVME_NOT_ENABLED (7.2.10 on Linux): KVM holds
// AMD-V without having switched it on for others. VERR_NO_LOW_MEMORY
// (iprt_err.h: "Out of memory condition when allocating memory with low
// physical backing") is the host out of memory as much as VERR_NO_MEMORY.
const WORDS VIRTUALBOX_WORDS[] = {
    {LOG_VM_EXTENSIONS_DISABLED,
     {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
      "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
      "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_LOCKING_FAILED", "VERR_VMX_MSR_VMX_ENABLE_FAILED",
      "VERR_VMX_MSR_SMX_VMX_ENABLE_FAILED"}},
    {LOG_VM_EXTENSIONS_NOT_SUPPORTED, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}},
    {LOG_VM_EXTENSIONS_IN_USE,
     {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE", "VERR_SVM_HOST_SVME_NOT_ENABLED"}},
    {LOG_HOST_OUT_OF_MEMORY, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"}},
};

// The guest's own word, which it writes through its log port.
const char* const GUEST_OUT_OF_MEMORY_WORD = "EXIT_OUT_OF_MEMORY";

}  // namespace

std::string VM_LOG_FACTS::note_line(const std::string& line) {
    std::string own = virtualbox_part_of_log_line(line);
    for (const WORDS& w : VIRTUALBOX_WORDS) {
        if (seen_[w.test]) continue;
        for (const char* word : w.words) {
            if (own.find(word) != std::string::npos) seen_[w.test] = true;
        }
    }
    if (line.find(GUEST_OUT_OF_MEMORY_WORD) != std::string::npos) {
        seen_[LOG_GUEST_OUT_OF_MEMORY] = true;
    }
    if (vm_pid_ == 0) parse_vm_process_id(own, vm_pid_);
    note_runtime_error_line(own);
    std::string from, to;
    if (parse_vm_state_line(own, from, to)) note_state_line(from, to);
    size_t guest = line.find("Guest Log:");
    if (guest != std::string::npos) {
        if (guest_text_ + line.size() - guest > MAX_PENDING_GUEST_TEXT) {
            guest_dropped_++;
        } else {
            guest_lines_.push_back(line.substr(guest));
            guest_text_ += line.size() - guest;
        }
    }
    return own;
}

std::vector<std::string> VM_LOG_FACTS::take_guest_lines(long& dropped) {
    std::vector<std::string> lines;
    lines.swap(guest_lines_);
    dropped = guest_dropped_;
    guest_text_ = 0;
    guest_dropped_ = 0;
    return lines;
}

// VirtualBox logs the raise before it acts, its state lines as it suspends
// the VM, then Console's line (VM.cpp vmR3SetRuntimeErrorCommon): a raise
// whose Console line comes before any state line did not suspend the VM,
// and one with no flags ("fFlags=0") never does.
void VM_LOG_FACTS::note_runtime_error_line(const std::string& own) {
    RUNTIME_ERROR_RAISED raised;
    if (parse_runtime_error_raised(own, raised)) {
        error_ = VBOX_RUNTIME_ERROR();
        error_.id = raised.id;
        raised_ = raised.flags != "0";
        return;
    }
    CONSOLE_RUNTIME_ERROR console;
    if (!parse_console_runtime_error(own, console)) return;
    if (console.id != error_.id) {
        error_ = VBOX_RUNTIME_ERROR();
        error_.id = console.id;
    }
    error_.message = console.message;
    error_.fatal = console.fatal;
    raised_ = false;
}

void VM_LOG_FACTS::note_state_line(const std::string& from, const std::string& to) {
    bool suspends = (from == "RUNNING" && to == "SUSPENDING") ||
                    (from == "RUNNING_LS" && to == "SUSPENDING_LS");
    if (raised_ && suspends) {
        held_ = true;
        suspensions_++;
    } else if (to == "RUNNING" || to == "RUNNING_LS" || to.compare(0, 12, "POWERING_OFF") == 0 ||
               vmm_state_is_final(to) || vmm_state_is_fatal_error(to)) {
        held_ = false;
    }
    raised_ = false;
}
