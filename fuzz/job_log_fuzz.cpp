// Reads arbitrary bytes as a job's stderr.txt, as "keldrun --explain" does.
// Beyond memory faults and hangs it checks that the file, read tail first,
// tells the same end as its whole text: newlines added after the input put
// the tail's start inside it. Run with a file argument to replay one input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "wrapper/job_log_reader.h"

namespace {

bool same(const JOB_END& a, const JOB_END& b) {
    return a.reading == b.reading && a.outcome == b.outcome && a.cause == b.cause &&
           a.status == b.status && a.code == b.code && a.vm == b.vm &&
           a.virtualbox == b.virtualbox && a.elapsed == b.elapsed && a.cpu == b.cpu &&
           a.checkpoints == b.checkpoints && a.step == b.step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size / 2 < JOB_LOG_TAIL_BYTES) text.append(JOB_LOG_TAIL_BYTES - size / 2, '\n');
    if (!write_scratch_file("keldrun-job-log", text.data(), text.size())) return 0;
    JOB_END whole = job_end_of_text(text);
    if (!same(read_job_end(scratch_file.c_str()), whole)) abort();
    return 0;
}
