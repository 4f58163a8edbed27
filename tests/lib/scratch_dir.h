// Test support for the system helpers: a private scratch directory per test
// and a count of the process's open descriptors.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class SCRATCH_DIR {
  public:
    std::string path;

    SCRATCH_DIR() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-lib-XXXXXX";
        if (mkdtemp(&pattern[0])) path = pattern;
    }
    ~SCRATCH_DIR() {
        if (path.empty()) return;
        std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    SCRATCH_DIR(const SCRATCH_DIR&) = delete;
    SCRATCH_DIR& operator=(const SCRATCH_DIR&) = delete;

    std::string at(const std::string& name) const { return path + "/" + name; }

    void write(const std::string& name, const std::string& bytes) const {
        FILE* f = fopen(at(name).c_str(), "wb");
        if (!f) return;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    std::string read(const std::string& name) const {
        std::string out;
        FILE* f = fopen(at(name).c_str(), "rb");
        if (!f) return "<missing>";
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
        fclose(f);
        return out;
    }
};

inline int open_fd_count() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;  // the listing's own descriptor
}
