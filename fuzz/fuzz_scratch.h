// Shared by the fuzz targets: a per-process scratch directory that each
// input runs in (for code under test that works on its current directory),
// or a scratch file each input is written to (for a reader of one file), the
// libFuzzer options the targets add, and require() for their checks.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

// Inputs run inside a scratch directory of their own, the current directory
// while each runs (the code under test works on its current directory, as
// on a slot); between inputs the process is back where it started.
inline std::string scratch_dir;
inline int start_dir = -1;

inline bool make_scratch_dir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    scratch_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return start_dir >= 0 && mkdtemp(&scratch_dir[0]) != nullptr;
}

inline bool enter_scratch_dir() {
    return chdir(scratch_dir.c_str()) == 0;
}

inline void leave_scratch_dir() {
    if (fchdir(start_dir) != 0) abort();
}

// One file per process, made once (named after name) and rewritten for
// every input; scratch_file is its path.
inline std::string scratch_file;
inline int scratch_file_fd = -1;

inline void remove_scratch_file() {
    if (scratch_file_fd >= 0) unlink(scratch_file.c_str());
}

inline bool write_scratch_file(const char* name, const void* data, size_t size) {
    if (scratch_file_fd < 0) {
        const char* tmp = getenv("TMPDIR");
        scratch_file = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
        scratch_file_fd = mkstemp(&scratch_file[0]);
        if (scratch_file_fd < 0) return false;
        atexit(remove_scratch_file);
    }
    // Overwrite, then cut to length: truncating to zero first makes ext4
    // flush the file on every close.
    if (size && pwrite(scratch_file_fd, data, size, 0) != static_cast<ssize_t>(size)) return false;
    return ftruncate(scratch_file_fd, static_cast<off_t>(size)) == 0;
}

// libFuzzer options added unless given: -close_fd_mask=2 sends the code's
// log lines to /dev/null and keeps libFuzzer's and the sanitizers' reports;
// an absolute -artifact_prefix keeps a crash input where the run started,
// not in the scratch directory.
inline void add_fuzzer_options(int* argc, char*** argv) {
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
inline void require(bool ok) {
    if (!ok) abort();
}
