// Reads arbitrary bytes as the files the client leaves in the slot for the
// runtime: an upload status file "kavro_ufs_<name>" (scanned as on an upload
// status notice, then looked up by name) and a link file, here the one the
// job description is reached through, resolved into buffers of several sizes.
// Beyond memory faults, leaks and hangs it checks that a resolved path always
// ends inside its buffer and that a status is only ever found for the file
// that was written. Files go to a per-process scratch directory. Run with a
// file argument to replay one input.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/file_names.h"
#include "api/trickle.h"
#include "fuzz/fuzz_scratch.h"
#include "lib/error_codes.h"

namespace {

const char STATUS_FILE[] = "kavro_ufs_result.dat";
const char LINK_FILE[] = "vbox_job.xml";

void remove_scratch() {
    if (!enter_scratch_dir()) return;
    unlink(STATUS_FILE);
    unlink(LINK_FILE);
    leave_scratch_dir();
    rmdir(scratch_dir.c_str());
}

// Overwrite, then cut to length: truncating to zero first makes ext4 flush
// the file on every close.
bool write_file(const char* path, const uint8_t* data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = (size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) &&
              ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

void drive_upload_status(const uint8_t* data, size_t size) {
    if (!write_file(STATUS_FILE, data, size)) return;
    clear_upload_status_list();
    scan_upload_status_files();
    upload_status("result.dat");
    require(upload_status("kavro_ufs_result.dat") == ERR_NOT_FOUND);
    require(upload_status("") == ERR_NOT_FOUND);
    clear_upload_status_list();
}

void drive_link_file(const uint8_t* data, size_t size) {
    if (!write_file(LINK_FILE, data, size)) return;
    for (int len : {1, 2, 13, 64, 1024}) {
        std::vector<char> physical(static_cast<size_t>(len));
        resolve_filename(LINK_FILE, physical.data(), len);
        require(memchr(physical.data(), 0, physical.size()) != nullptr);
    }
    std::string physical;
    resolve_filename_string(LINK_FILE, physical);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_fuzzer_options(argc, argv);
    if (!make_scratch_dir("keldrun-upload")) abort();
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!enter_scratch_dir()) return 0;
    drive_upload_status(data, size);
    drive_link_file(data, size);
    leave_scratch_dir();
    return 0;
}
