// VirtualBox's logs: slot copies of the VM and service logs, their tails, the
// guest log echo and the failure dump. The VERR_/EXIT_ word tests answer from
// every line of the VM process's log that the watcher has read.
//
// The slot copy of a log is kept identical to its source by appending only
// what the source gained since the last copy; a source that shrank, was
// replaced or no longer matches the copy is copied afresh. So a poll costs
// the same whatever the size of the log. The copy state lives here, one
// entry per copy path (main thread only).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

constexpr off_t TAIL_BYTES = 8192;
constexpr off_t CHECK_BYTES = 64;  // bytes compared before trusting a copy

struct COPY_STATE {
    dev_t device = 0;
    ino_t inode = 0;
    off_t copied = 0;
};

std::map<std::string, COPY_STATE>& copy_states() {
    static std::map<std::string, COPY_STATE> states;
    return states;
}

bool copy_range(int from, int to, off_t begin, off_t end) {
    char buf[65536];
    while (begin < end) {
        size_t want = static_cast<size_t>(std::min<off_t>(end - begin, sizeof(buf)));
        ssize_t n = pread(from, buf, want, begin);
        if (n <= 0) return false;
        if (pwrite(to, buf, static_cast<size_t>(n), begin) != n) return false;
        begin += n;
    }
    return true;
}

std::string read_range(int fd, off_t begin, off_t end) {
    std::string out;
    if (end <= begin) return out;
    out.resize(static_cast<size_t>(end - begin));
    off_t done = 0;
    while (done < end - begin) {
        ssize_t n = pread(fd, &out[done], static_cast<size_t>(end - begin - done), begin + done);
        if (n <= 0) break;
        done += n;
    }
    out.resize(static_cast<size_t>(done));
    return out;
}

// The copy already holds the source's first `state.copied` bytes.
bool copy_is_prefix(int src, int dst, const struct stat& s, const struct stat& d,
                    const COPY_STATE& state) {
    if (state.device != s.st_dev || state.inode != s.st_ino) return false;
    if (s.st_size < state.copied || d.st_size != state.copied) return false;
    off_t from = std::max<off_t>(0, state.copied - CHECK_BYTES);
    return read_range(src, from, state.copied) == read_range(dst, from, state.copied);
}

// Brings the copy up to date; returns its descriptor (or -1), open for reading.
int sync_copy(const std::string& source, const std::string& copy) {
    int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return -1;
    int dst = open(copy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat s, d;
    if (dst < 0 || fstat(src, &s) != 0 || fstat(dst, &d) != 0) {
        if (dst >= 0) close(dst);
        close(src);
        return -1;
    }
    COPY_STATE& state = copy_states()[copy];
    if (!copy_is_prefix(src, dst, s, d, state)) {
        state = COPY_STATE{};
        if (ftruncate(dst, 0) != 0) {
            close(dst);
            close(src);
            return -1;
        }
        state = COPY_STATE{s.st_dev, s.st_ino, 0};
    }
    if (copy_range(src, dst, state.copied, s.st_size)) {
        state.copied = s.st_size;
    } else {
        state = COPY_STATE{};  // unknown contents: copy afresh next time
    }
    close(src);
    return dst;
}

std::string read_copy(int fd, bool tail) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "";
    off_t begin = tail ? std::max<off_t>(0, st.st_size - TAIL_BYTES) : 0;
    return read_range(fd, begin, st.st_size);
}

int read_log(const std::string& source, const std::string& copy, std::string& log, bool tail) {
    if (!path_exists(source.c_str())) return ERR_NOT_FOUND;
    // Without a slot copy the source itself is read.
    int fd = copy.empty() ? open(source.c_str(), O_RDONLY | O_CLOEXEC) : sync_copy(source, copy);
    std::string text;
    if (fd >= 0) {
        text = read_copy(fd, tail);
        close(fd);
    }
    if (tail) trim_tail_to_whole_lines(text);
    log = text;
    return 0;
}

}  // namespace

int VIRTUAL_MACHINE::read_vm_log(std::string& log, bool tail) {
    return read_log(vm_base_name + "/Logs/VBox.log", slot_path("VBox.log"), log, tail);
}

int VIRTUAL_MACHINE::read_service_log(std::string& log, bool tail) {
    return read_log(virtualbox_home_directory + "/VBoxSVC.log", slot_path("VBoxSVC.log"), log,
                    tail);
}

int VIRTUAL_MACHINE::read_trace_log(std::string& log, bool tail) {
    return read_log(slot_path("vbox_trace.txt"), "", log, tail);
}

void VIRTUAL_MACHINE::copy_vm_log() {
    int fd = sync_copy(vm_base_name + "/Logs/VBox.log", slot_path("VBox.log"));
    if (fd >= 0) close(fd);
}

void VIRTUAL_MACHINE::report_guest_log_lines() {
    long dropped = 0;
    for (const std::string& line : watcher.log_facts().take_guest_lines(dropped)) {
        log_msg("%s\n", line.c_str());
    }
    if (dropped) log_msg("(%ld more Guest Log lines not shown)\n", dropped);
}

void VIRTUAL_MACHINE::read_new_log_lines() {
    watcher.read_log_now();
    report_guest_log_lines();
    copy_vm_log();
}

// The tail of a log for the dump. The job's end removes the VM with its own
// log before the dump, so the slot copy (up to date from the last poll) then
// stands in for it; a log that never existed says so rather than leave its
// section blank.
static std::string dump_section(int rc, std::string text, const std::string& copy,
                                const char* file) {
    if (rc == ERR_NOT_FOUND && !copy.empty()) rc = read_log(copy, "", text, true);
    if (rc == ERR_NOT_FOUND) return std::string("(") + file + " not found)\n";
    return text;
}

void VIRTUAL_MACHINE::print_hypervisor_logs(bool include_error_logs) {
    std::string service, vm, trace;
    unsigned long code = 0;
    int service_rc = read_service_log(service, true);
    int vm_rc = read_vm_log(vm, true);
    int trace_rc = read_trace_log(trace, true);
    read_vm_exit_status(code);
    if (include_error_logs) {
        service = dump_section(service_rc, service, slot_path("VBoxSVC.log"), "VBoxSVC.log");
        vm = dump_section(vm_rc, vm, slot_path("VBox.log"), "VBox.log");
        trace = dump_section(trace_rc, trace, "", "vbox_trace.txt");
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                service.c_str(), vm.c_str(), trace.c_str());
    }
    if (code != 0) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(code),
                static_cast<unsigned int>(code));
    }
    fflush(stderr);
}

bool VIRTUAL_MACHINE::log_shows_vm_extensions_disabled() const {
    return watcher.log_facts().shows(LOG_VM_EXTENSIONS_DISABLED);
}

bool VIRTUAL_MACHINE::log_shows_vm_extensions_not_supported() const {
    return watcher.log_facts().shows(LOG_VM_EXTENSIONS_NOT_SUPPORTED);
}

bool VIRTUAL_MACHINE::log_shows_vm_extensions_in_use() const {
    return watcher.log_facts().shows(LOG_VM_EXTENSIONS_IN_USE);
}

bool VIRTUAL_MACHINE::log_shows_host_out_of_memory() const {
    return watcher.log_facts().shows(LOG_HOST_OUT_OF_MEMORY);
}

bool VIRTUAL_MACHINE::log_shows_guest_out_of_memory() const {
    return watcher.log_facts().shows(LOG_GUEST_OUT_OF_MEMORY);
}
