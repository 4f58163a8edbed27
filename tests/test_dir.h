// The one temporary directory of the unit tests: a fresh folder under
// $TMPDIR (or /tmp) per test, removed with its contents when the object goes
// away (unreadable folders a test made included). TEST_DIR::ENTER also makes
// it the current directory for its life, for code that works on its current
// directory as on a slot; the old one comes back afterwards.
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class TEST_DIR {
  public:
    enum MODE { STAY, ENTER };

    explicit TEST_DIR(MODE mode = STAY) {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-test-XXXXXX";
        // Without its directory a test would work on whatever is current.
        if (!mkdtemp(&path[0])) abort();
        if (mode == ENTER) {
            char cwd[PATH_MAX];
            old_cwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
            if (chdir(path.c_str()) != 0) abort();
        }
    }
    ~TEST_DIR() {
        if (!old_cwd.empty() && chdir(old_cwd.c_str()) != 0) return;
        std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    TEST_DIR(const TEST_DIR&) = delete;
    TEST_DIR& operator=(const TEST_DIR&) = delete;

    std::string path;

    std::string at(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        write_file(at(name), bytes);
    }
    std::string read(const std::string& name) const { return read_file(at(name)); }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0;
    }

    // A file's whole bytes, "" when it cannot be read; and writing one whole.
    // Names relative to the current directory.
    static std::string read_file(const std::string& name) {
        std::string out;
        FILE* f = fopen(name.c_str(), "rb");
        if (!f) return out;
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
        fclose(f);
        return out;
    }
    static void write_file(const std::string& name, const std::string& bytes) {
        FILE* f = fopen(name.c_str(), "wb");
        if (!f) return;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

  private:
    std::string old_cwd;
};
