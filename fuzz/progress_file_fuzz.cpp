// Reads arbitrary bytes as the fraction-done file, which the guest writes
// into its shared directory. Beyond memory faults, leaks and hangs it checks
// that the fraction handed on is always within 0..1 (never NaN), whatever
// the file holds. Run with a file argument to replay one input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "wrapper/progress_file.h"

namespace {

std::string scratch_path;
int scratch_fd = -1;

void remove_scratch() {
    if (scratch_fd >= 0) unlink(scratch_path.c_str());
}

// One file per process, made once and rewritten for every input.
bool write_scratch(const uint8_t* data, size_t size) {
    if (scratch_fd < 0) {
        const char* tmp = getenv("TMPDIR");
        scratch_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-fraction-XXXXXX";
        scratch_fd = mkstemp(&scratch_path[0]);
        if (scratch_fd < 0) return false;
        atexit(remove_scratch);
    }
    // Overwrite, then cut to length: truncating to zero first makes ext4
    // flush the file on every close.
    if (size && pwrite(scratch_fd, data, size, 0) != static_cast<ssize_t>(size)) return false;
    return ftruncate(scratch_fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_scratch(data, size)) return 0;
    double fraction = -1;  // a regular file always sets it
    read_fraction_file(scratch_path.c_str(), fraction);
    if (!(fraction >= 0 && fraction <= 1)) abort();
    return 0;
}
