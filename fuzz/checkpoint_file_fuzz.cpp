// Reads arbitrary bytes as "vbox_checkpoint.txt", which a crash or a full
// disk may have left damaged, then writes back what was read and reads it
// again. Beyond memory faults, leaks and hangs it checks the file's promises:
// whatever the reader accepts, the writer stores so that it reads back the
// same (to the six decimals written); a write that fails leaves the previous
// file as it was and no temporary file behind. Files go to a per-process
// scratch directory. Run with a file argument to replay one input.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "wrapper/checkpoint_file.h"

namespace {

std::string scratch_dir;
std::string checkpoint_path;

void remove_scratch() {
    unlink(checkpoint_path.c_str());
    rmdir(scratch_dir.c_str());
}

bool make_scratch_dir() {
    const char* tmp = getenv("TMPDIR");
    scratch_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-ckpt-XXXXXX";
    if (!mkdtemp(&scratch_dir[0])) return false;
    checkpoint_path = scratch_dir + "/" + CHECKPOINT_FILENAME;
    atexit(remove_scratch);
    return true;
}

// Overwrite, then cut to length: truncating to zero first makes ext4 flush
// the file on every close.
bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = (size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) &&
              ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

int entries_in_scratch_dir() {
    DIR* d = opendir(scratch_dir.c_str());
    if (!d) return -1;
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
    }
    closedir(d);
    return count;
}

void require(bool ok) {
    if (!ok) abort();
}

// "%f" keeps six decimals: what reads back is within half a unit of the
// sixth, or exact where the double is coarser than that.
bool same_value(double written, double read) {
    if (std::isnan(written)) return std::isnan(read);
    return written == read || std::fabs(written - read) <= 1e-6;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!make_scratch_dir()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_file(checkpoint_path, data, size)) return 0;
    CHECKPOINT cp;
    load_checkpoint_file(checkpoint_path.c_str(), cp);

    int rc = save_checkpoint_file(checkpoint_path.c_str(), cp);
    require(entries_in_scratch_dir() == 1);
    if (rc != 0) {
        require(read_file(checkpoint_path) ==
                std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    CHECKPOINT again;
    load_checkpoint_file(checkpoint_path.c_str(), again);
    require(same_value(cp.elapsed_time, again.elapsed_time));
    require(same_value(cp.cpu_time, again.cpu_time));
    require(cp.pf_host_port == again.pf_host_port);
    require(cp.remote_desktop_port == again.remote_desktop_port);
    return 0;
}
