// A fresh directory under $TMPDIR (or /tmp) for one test, removed with its
// contents when the object goes away.
#pragma once

#include <cstdlib>
#include <string>

class TEMP_DIR {
  public:
    std::string path;
    TEMP_DIR() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/keldrun-api-XXXXXX";
        char* made = mkdtemp(&pattern[0]);
        if (made) path = made;
    }
    ~TEMP_DIR() {
        if (path.empty()) return;
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};
