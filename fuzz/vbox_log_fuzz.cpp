// Reads arbitrary bytes as VBox.log, which VirtualBox writes and the guest
// partly fills ("Guest Log:" lines): the process id, whose words each line
// holds, the guest log lines to echo, the VM state lines, the tail trimming,
// and the slot copy of the log, first made from half the log and then brought up
// to date after the other half was appended. Beyond memory faults, leaks and
// hangs it checks that the copy always equals the log, that no guest log line
// is reported twice and that a process id below 1 is never accepted. Files go
// to a per-process scratch directory. Run with a file argument to replay one
// input.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "vm/virtual_machine.h"
#include "vm/vm_log_facts.h"
#include "vm/vm_output_parsing.h"

namespace {

const char VM_NAME[] = "kavro_fuzz";
const char LOG_PATH[] = "kavro_fuzz/Logs/VBox.log";
const char OLD_LOG_PATH[] = "kavro_fuzz/Logs/VBox.log.1";
const char COPY_NAME[] = "VBox.log";

void remove_scratch() {
    if (!enter_scratch_dir()) return;
    unlink(LOG_PATH);
    unlink(OLD_LOG_PATH);
    unlink(COPY_NAME);
    rmdir("kavro_fuzz/Logs");
    rmdir("kavro_fuzz");
    leave_scratch_dir();
    rmdir(scratch_dir.c_str());
}

bool make_log_dirs() {
    if (!enter_scratch_dir()) return false;
    bool ok = mkdir("kavro_fuzz", 0700) == 0 && mkdir("kavro_fuzz/Logs", 0700) == 0;
    leave_scratch_dir();
    return ok;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool append(const char* path, const std::string& text, int flags) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | flags, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void drive_text_readers(const std::string& log) {
    int pid = 0;
    if (parse_vm_process_id(log, pid)) require(pid >= 1);

    std::string tail = log;
    trim_tail_to_whole_lines(tail);
    require(ends_with(log, tail));

    // Every state line's names are quoted text of their own, and any name
    // leads to a machine state or to "unknown". The facts hold what
    // VirtualBox wrote, and each guest line comes out once.
    std::string state = "running";
    VM_LOG_FACTS facts;
    size_t guest_lines = 0;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        std::string line = log.substr(begin, end == std::string::npos ? end : end - begin);
        begin = end == std::string::npos ? log.size() : end + 1;
        std::string own = facts.note_line(line);
        require(line.compare(0, own.size(), own) == 0);
        guest_lines += line.find("Guest Log:") != std::string::npos;
        std::string from, to;
        if (!parse_vm_state_line(own, from, to)) continue;
        require(!to.empty() && to.find('\'') == std::string::npos);
        VMM_STATE_MEANING m = machine_state_after(to, state);
        if (m.known && !m.state.empty()) state = m.state;
        require(!state.empty());
    }

    long dropped = 0;
    std::vector<std::string> echoed = facts.take_guest_lines(dropped);
    require(echoed.size() + static_cast<size_t>(dropped) == guest_lines);
    for (const std::string& line : echoed) require(line.compare(0, 10, "Guest Log:") == 0);
    require(facts.take_guest_lines(dropped).empty() && dropped == 0);
    if (facts.vm_pid()) require(facts.vm_pid() >= 1);
}

// A new VM run starts a new log beside the old one, as VirtualBox rotates it.
void drive_log_copy(const std::string& log) {
    if (rename(LOG_PATH, OLD_LOG_PATH) != 0 && errno != ENOENT) return;
    std::string head = log.substr(0, log.size() / 2);
    if (!append(LOG_PATH, head, O_EXCL)) return;
    VIRTUAL_MACHINE vm;
    vm.vm_base_name = vm.vm_name = VM_NAME;
    std::string copy;
    require(vm.read_vm_log(copy, false) == 0 && copy == head);
    if (!append(LOG_PATH, log.substr(head.size()), 0)) return;
    require(vm.read_vm_log(copy, false) == 0 && copy == log);
    std::string tail;
    require(vm.read_vm_log(tail, true) == 0 && tail.size() <= 8192 && ends_with(log, tail));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_fuzzer_options(argc, argv);
    if (!make_scratch_dir("keldrun-log")) abort();
    atexit(remove_scratch);
    if (!make_log_dirs()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string log(reinterpret_cast<const char*>(data), size);
    drive_text_readers(log);
    if (!enter_scratch_dir()) return 0;
    drive_log_copy(log);
    leave_scratch_dir();
    return 0;
}
