// The guest's failure file.
#include "wrapper/guest_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include "api/exit_status.h"
#include "lib/error_codes.h"
#include "vm/vbm_result.h"
#include "wrapper/shared_files.h"

bool is_status_keldrun_gives(int status) {
    // 2 and 3: a refused command line, an unwritable slot; then the low
    // bytes of the codes keldrun finishes a job with on its own: its errors,
    // and its names for a VBoxManage that failed without a code of its own.
    static const int GIVEN[] = {EXIT_OK,
                                2,
                                EXIT_SLOT_NOT_WRITABLE,
                                ERR_EXEC & 0xff,
                                ERR_XML_PARSE & 0xff,
                                ERR_FOPEN & 0xff,
                                ERR_WRITE & 0xff,
                                ERR_FILE_MISSING & 0xff,
                                ERR_TIMEOUT & 0xff,
                                VBM_E_FAILED & 0xff,
                                VBM_E_SYNTAX & 0xff,
                                EXIT_CRASHED,
                                EXIT_ABORTED,
                                EXIT_DURATION_EXCEEDED,
                                EXIT_GUEST_OUT_OF_MEMORY};
    for (int given : GIVEN) {
        if (status == given) return true;
    }
    return false;
}

// The guest's words without the blanks around them, cut short, and with
// anything that could disturb a terminal or the log's lines replaced.
static std::string printable(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    std::string out;
    for (size_t i = begin; i <= end && out.size() < GUEST_FAILURE_TEXT_MAX; i++) {
        char c = text[i];
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

// The status at the start of line, and the text after it; false (with the
// problem) when the line starts with no status the guest may choose.
static bool read_status(const std::string& line, GUEST_FAILURE& g) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) at = line.size();
    size_t digits = line.find_first_not_of("0123456789", at);
    if (digits == std::string::npos) digits = line.size();
    bool ends_well = digits == line.size() || line[digits] == ' ' || line[digits] == '\t' ||
                     line[digits] == '\r';
    if (digits == at || digits - at > 3 || !ends_well) {
        g.problem = "its first line does not start with a status";
        return false;
    }
    int status = std::stoi(line.substr(at, digits - at));
    g.text = printable(line.substr(digits));
    if (status < 1 || status > 255) {
        g.problem = "status " + std::to_string(status) + " is not 1 to 255";
        return false;
    }
    if (is_status_keldrun_gives(status)) {
        g.problem = "status " + std::to_string(status) + " is one keldrun gives itself";
        return false;
    }
    g.status = status;
    return true;
}

GUEST_FAILURE parse_guest_failure(const std::string& content, bool whole) {
    GUEST_FAILURE g;
    size_t end = content.find('\n');
    if (end == std::string::npos && !whole) return g;
    g.reported = true;
    g.usable = read_status(content.substr(0, end), g);
    if (!g.usable) g.status = EXIT_ABORTED;
    return g;
}

GUEST_FAILURE read_guest_failure(const char* shared_dir, const std::string& name, bool whole) {
    if (name.empty() || !is_plain_file_name(name)) return GUEST_FAILURE();
    std::string path = std::string(shared_dir) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return GUEST_FAILURE();
    int fd = open_regular_nofollow(path.c_str());
    std::string content;
    bool truncated = false;
    int rc = fd < 0 ? ERR_FOPEN : read_at_most(fd, GUEST_FAILURE_MAX_BYTES, content, truncated);
    if (fd >= 0) close(fd);
    if (rc == 0) return parse_guest_failure(content, whole || truncated);
    // Something is there that cannot be read as a file (a link, a
    // directory): the guest still said that its job failed.
    GUEST_FAILURE g;
    g.reported = true;
    g.status = EXIT_ABORTED;
    g.problem = "it is not a regular file keldrun can read";
    return g;
}
