// Reads arbitrary bytes as the job description "vbox_job.xml", which comes
// with the job and may be damaged or hostile. Beyond memory faults, leaks and
// hangs, a name that the reader accepts for a file in the guest's "shared"
// directory (copies, trickle and completion triggers, the failure file) must
// stay inside that directory, and the job checker must stay within the
// file's lines. Run with a file argument to replay one input.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "wrapper/job_check.h"
#include "wrapper/job_description.h"
#include "wrapper/job_file.h"
#include "wrapper/shared_files.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_fuzzer_options(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_scratch_file("keldrun-job", data, size)) return 0;
    JOB_DESCRIPTION job;
    int parsed = parse_job_file_at(job, scratch_file.c_str());
    for (const std::string& name : job.copy_to_shared) require(is_plain_file_name(name));
    for (const std::string& name : job.trickle_trigger_files) require(is_plain_file_name(name));
    for (const std::string* name : {&job.completion_trigger_file, &job.guest_failure_file}) {
        require(name->empty() || is_plain_file_name(*name));
    }
    // The checker must never call a file clean that a run cannot read, and
    // must point only at lines the file has.
    // The scratch file stands in for the disk image, so a file can be clean.
    std::vector<JOB_FINDING> findings;
    size_t slash = scratch_file.rfind('/');
    int rc = check_job_file(
        {scratch_file, scratch_file.substr(0, slash), scratch_file.substr(slash + 1)}, findings);
    require(rc == JOB_CHECK_PROBLEMS || rc == JOB_CHECK_CLEAN);
    require((rc == JOB_CHECK_CLEAN) == findings.empty());
    require(rc != JOB_CHECK_CLEAN || parsed == 0);
    int lines = 1 + static_cast<int>(std::count(data, data + size, '\n'));
    for (const JOB_FINDING& f : findings) require(f.line >= 0 && f.line <= lines);
    return 0;
}
