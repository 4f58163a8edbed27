// DIRECTORY_LISTER: the visible entries of one directory, in readdir order.
//
// Names starting with "." are skipped. The lister owns its directory handle
// and closes it in close() or its destructor. One thread at a time.
#pragma once

#include <dirent.h>

#include <string>

class DIRECTORY_LISTER {
  public:
    DIR* dir = nullptr;  // null when closed or when opening failed

    DIRECTORY_LISTER() = default;
    explicit DIRECTORY_LISTER(const char* path) { open(path); }
    ~DIRECTORY_LISTER() { close(); }
    DIRECTORY_LISTER(const DIRECTORY_LISTER&) = delete;
    DIRECTORY_LISTER& operator=(const DIRECTORY_LISTER&) = delete;

    void open(const char* path);
    // Next entry's name; false at the end or when the directory is not open.
    bool scan(std::string& name);
    void close();
};
