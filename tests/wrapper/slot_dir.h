// A fresh temporary slot directory per test, entered on construction and
// removed with its contents afterwards.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

class SLOT_DIR {
  public:
    SLOT_DIR() {
        const char* base = getenv("TMPDIR");
        // The six X characters are the template that mkdtemp overwrites in place, so path holds
        // the real directory name only after that call.
        path = std::string(base && *base ? base : "/tmp") + "/keldrun-wrapper-XXXXXX";
        if (!mkdtemp(&path[0])) abort();
        char cwd[PATH_MAX];
        // Remembered for the destructor; the root directory stands in when the current one cannot
        // be read.
        old_cwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
        if (chdir(path.c_str()) != 0) abort();
    }
    ~SLOT_DIR() {
        // Leaves the directory before deleting it. If that fails, the directory stays behind.
        if (chdir(old_cwd.c_str()) != 0) return;
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) return;
    }
    // A copy would remove the same directory a second time.
    SLOT_DIR(const SLOT_DIR&) = delete;
    SLOT_DIR& operator=(const SLOT_DIR&) = delete;

    // Names are relative to the current directory, which is the slot while an object lives.
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string path;

  private:
    std::string old_cwd;
};
