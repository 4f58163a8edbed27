// Reads arbitrary bytes as the job description "vbox_job.xml", which comes
// with the job and may be damaged or hostile. Beyond memory faults, leaks and
// hangs, a name that the reader accepts for a file in the guest's "shared"
// directory (copies, trickle and completion triggers, the failure file) must stay inside that
// directory, and the job checker must stay within the file's lines. Run with a file argument to
// replay one input.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wrapper/job_check.h"
#include "wrapper/job_description.h"
#include "wrapper/job_file.h"
#include "wrapper/shared_files.h"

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
        scratch_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-job-XXXXXX";
        scratch_fd = mkstemp(&scratch_path[0]);
        if (scratch_fd < 0) return false;
        atexit(remove_scratch);
    }
    // Overwrite, then cut to length: truncating to zero first makes ext4
    // flush the file on every close.
    if (size && pwrite(scratch_fd, data, size, 0) != static_cast<ssize_t>(size)) return false;
    return ftruncate(scratch_fd, static_cast<off_t>(size)) == 0;
}

// The reader logs every unexpected tag; libFuzzer's -close_fd_mask=2 sends
// that to /dev/null and keeps its own and the sanitizers' reports.
void quiet_stderr(int* argc, char*** argv) {
    for (int i = 1; i < *argc; i++) {
        if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return;
    }
    static char flag[] = "-close_fd_mask=2";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

void require(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_scratch(data, size)) return 0;
    JOB_DESCRIPTION job;
    int parsed = parse_job_file_at(job, scratch_path.c_str());
    for (const std::string& name : job.copy_to_shared) require(is_plain_file_name(name));
    for (const std::string& name : job.trickle_trigger_files) require(is_plain_file_name(name));
    for (const std::string* name : {&job.completion_trigger_file, &job.guest_failure_file}) {
        require(name->empty() || is_plain_file_name(*name));
    }
    // The checker must never call a file clean that a run cannot read, and
    // must point only at lines the file has.
    // The scratch file stands in for the disk image, so a file can be clean.
    std::vector<JOB_FINDING> findings;
    size_t slash = scratch_path.rfind('/');
    int rc = check_job_file(
        {scratch_path, scratch_path.substr(0, slash), scratch_path.substr(slash + 1)}, findings);
    require(rc == JOB_CHECK_PROBLEMS || rc == JOB_CHECK_CLEAN);
    require((rc == JOB_CHECK_CLEAN) == findings.empty());
    require(rc != JOB_CHECK_CLEAN || parsed == 0);
    int lines = 1 + static_cast<int>(std::count(data, data + size, '\n'));
    for (const JOB_FINDING& f : findings) require(f.line >= 0 && f.line <= lines);
    return 0;
}
