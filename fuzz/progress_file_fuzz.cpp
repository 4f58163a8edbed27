// Reads arbitrary bytes as the fraction-done file, which the guest writes
// into its shared directory. Beyond memory faults, leaks and hangs it checks
// that the fraction handed on is always within 0..1 (never NaN), whatever
// the file holds. Run with a file argument to replay one input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "wrapper/progress_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_scratch_file("keldrun-fraction", data, size)) return 0;
    double fraction = -1;  // a regular file always sets it
    read_fraction_file(scratch_file.c_str(), fraction);
    if (!(fraction >= 0 && fraction <= 1)) abort();
    return 0;
}
