// Shared by the fuzz targets whose code under test works on its current
// directory: a per-process scratch directory that each input runs in, the
// libFuzzer options those targets add, and require() for their checks.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Inputs run inside a scratch directory of their own, the current directory
// while each runs (the code under test works on its current directory, as
// on a slot); between inputs the process is back where it started.
std::string scratch_dir;
int start_dir = -1;

bool make_scratch_dir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    scratch_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return start_dir >= 0 && mkdtemp(&scratch_dir[0]) != nullptr;
}

bool enter_scratch_dir() {
    return chdir(scratch_dir.c_str()) == 0;
}

void leave_scratch_dir() {
    if (fchdir(start_dir) != 0) abort();
}

// libFuzzer options added unless given: -close_fd_mask=2 sends the code's
// log lines to /dev/null and keeps libFuzzer's and the sanitizers' reports;
// an absolute -artifact_prefix keeps a crash input where the run started,
// not in the scratch directory.
void add_fuzzer_options(int* argc, char*** argv) {
    static std::string added[2];
    static std::vector<char*> args;
    auto given = [&](const char* flag) {
        for (int i = 1; i < *argc; i++) {
            if (strncmp((*argv)[i], flag, strlen(flag)) == 0) return true;
        }
        return false;
    };
    char cwd[4096];
    if (!given("-close_fd_mask=")) added[0] = "-close_fd_mask=2";
    if (!given("-artifact_prefix=") && getcwd(cwd, sizeof cwd)) {
        added[1] = std::string("-artifact_prefix=") + cwd + "/";
    }
    args.assign(*argv, *argv + *argc);
    for (std::string& option : added) {
        if (!option.empty()) args.insert(args.begin() + 1, &option[0]);
    }
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
}

// A property the target checks; a failure is a crash libFuzzer reports.
void require(bool ok) {
    if (!ok) abort();
}

}  // namespace
