// Finding the job logs below the paths given; see log_file_finder.h.
#include "wrapper/log_file_finder.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

const char JOB_LOG_NAME[] = "stderr.txt";

namespace {

struct ENTRY {
    std::string name;
    unsigned char type;
    unsigned long long ino;
};

std::string joined(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

void LOG_FILE_FINDER::find(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return on_error(path, errno);
    KEY key{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
    if (S_ISDIR(st.st_mode)) return visit_directory(path, key);
    if (S_ISREG(st.st_mode)) return visit_log(path, key);
    on_error(path, EINVAL);
}

void LOG_FILE_FINDER::visit_directory(const std::string& path, KEY key) {
    if (!seen_directories_.insert(key).second) return;
    DIR* dir = opendir(path.c_str());
    if (!dir) return on_error(path, errno);
    // Read whole before descending, so that one directory is open at a time
    // however deep the tree.
    std::vector<ENTRY> entries;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        entries.push_back({e->d_name, e->d_type, static_cast<unsigned long long>(e->d_ino)});
    }
    int error = errno;
    closedir(dir);
    if (error) on_error(path, error);
    std::sort(entries.begin(), entries.end(),
              [](const ENTRY& a, const ENTRY& b) { return a.name < b.name; });
    for (const ENTRY& e : entries) visit_entry(path, e.name, e.type, KEY{key.dev, e.ino});
}

// Only directories, links and names of logs cost a stat.
void LOG_FILE_FINDER::visit_entry(const std::string& dir, const std::string& name,
                                  unsigned char type, KEY entry_key) {
    bool is_log_name = name == JOB_LOG_NAME;
    if (type == DT_REG) {
        if (is_log_name) visit_log(joined(dir, name), entry_key);
        return;
    }
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return;
    std::string path = joined(dir, name);
    struct stat st;
    // A dangling link or an entry removed meanwhile is no log of anyone's.
    if (stat(path.c_str(), &st) != 0) {
        if (is_log_name) on_error(path, errno);
        return;
    }
    KEY key{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
    if (S_ISDIR(st.st_mode)) return visit_directory(path, key);
    if (S_ISREG(st.st_mode) && is_log_name) visit_log(path, key);
}

void LOG_FILE_FINDER::visit_log(const std::string& path, KEY key) {
    if (seen_logs_.insert(key).second) on_log(path);
}
