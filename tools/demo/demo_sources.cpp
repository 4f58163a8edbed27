// Reading the files a running job leaves behind; see demo_sources.h.
#include "tools/demo/demo_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

void LINE_FOLLOWER::read_new(std::vector<std::string>& lines) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // A file that shrank was replaced (the log cycles): start it over.
    if (fstat(fd, &st) == 0 && st.st_size < offset) {
        offset = 0;
        partial.clear();
    }
    char buf[8192];
    for (;;) {
        // Reads at its own offset, as the file is opened afresh on each call. Only bytes really
        // read move the offset, so a failed read is tried again on the next call.
        ssize_t n = pread(fd, buf, sizeof(buf), offset);
        if (n <= 0) break;
        offset += n;
        partial.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
        lines.push_back(partial.substr(start, nl - start));
        start = nl + 1;
    }
    // Keeps the unfinished tail. With "a\nbc" read, the line "a" goes out and "bc" stays; a later
    // "d\n" then completes "bcd".
    partial.erase(0, start);
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string state_field(const std::string& text, const std::string& key) {
    std::string want = key + "=";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The key has to start the line, so "vm_state=x" does not answer for "state". The first
        // matching line wins.
        if (line.compare(0, want.size(), want) == 0) return line.substr(want.size());
    }
    return "";
}

VM_STATE read_vm_state(const std::string& vbox_home) {
    VM_STATE vm;
    std::string run_dir = vbox_home + "/vbox-stub/run";
    DIR* d = opendir(run_dir.c_str());
    if (!d) return vm;
    std::string newest;
    time_t newest_time = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = run_dir + "/" + e->d_name + "/state";
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        // Modification times count whole seconds here; on a tie the entry listed later wins.
        if (newest.empty() || st.st_mtime >= newest_time) {
            newest = path;
            newest_time = st.st_mtime;
        }
    }
    closedir(d);
    if (newest.empty()) return vm;
    std::string text = read_whole_file(newest);
    vm.state = state_field(text, "state");
    vm.pid = atoi(state_field(text, "pid").c_str());
    // A state file that is empty or has no state line counts as no VM, even if it names a pid.
    vm.present = !vm.state.empty();
    return vm;
}
