// Directory listing over opendir/readdir.
#include "lib/directory_lister.h"

void DIRECTORY_LISTER::open(const char* path) {
    // Releases a handle left from an earlier open, which the assignment below would leak.
    close();
    dir = opendir(path);
}

bool DIRECTORY_LISTER::scan(std::string& name) {
    if (!dir) return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

void DIRECTORY_LISTER::close() {
    if (dir) closedir(dir);
    // Lets the destructor run after an explicit close without closing twice.
    dir = nullptr;
}
