// The run of a job once main() has parsed its command line and found it is
// no hand-run request: the real runtime, then start-up and supervision.
#pragma once

#include "wrapper/options.h"

// With the real runtime it does not return: every end of the job, the
// exit with 197 of a duration used up before the start included, leaves
// through the runtime.
int wrapper_main(const WRAPPER_OPTIONS& opts);
