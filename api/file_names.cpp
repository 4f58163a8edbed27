// Resolution of logical file names through link files.
#include "api/file_names.h"

#include <cstdio>

#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/string_helpers.h"
#include "lib/xml_lines.h"

namespace {

// First line (at most 511 characters) of a file that is not itself a
// symbolic link; false when there is none to read.
bool read_link_line(const char* logical, char* line, int len) {
    if (is_symlink(logical)) return false;
    FILE* f = open_file(logical, "r");
    if (!f) return false;
    bool got = fgets(line, len, f) != nullptr;
    fclose(f);
    return got;
}

}  // namespace

int resolve_filename(const char* logical, char* physical, int len) {
    if (!logical) return ERR_NULL;
    strlcpy(physical, logical, len);
    char line[512];
    if (read_link_line(logical, line, sizeof line)) find_str(line, "<soft_link>", physical, len);
    return 0;
}

int resolve_filename_string(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    char line[512];
    if (read_link_line(logical, line, sizeof line)) find_string(line, "<soft_link>", physical);
    return 0;
}
