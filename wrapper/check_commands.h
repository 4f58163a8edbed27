// "--check-job [FILE]" and "--check-host": the two checks a project team and
// a volunteer run by hand. Neither starts the runtime, a VM or a client, and
// neither leaves a file behind; both print one line per finding on the given
// stream and answer with an exit status. Main thread only.
#pragma once

#include <cstdio>
#include <string>

#include "wrapper/options.h"

// Tells a person what on the command line keldrun could not use, one line
// each on out, and returns the exit status 2. Nothing else has been done.
int report_usage_problems(const WRAPPER_OPTIONS& opts, FILE* out);

// 0 when the job description is clean, 1 with problems, 2 when it cannot be
// read. An empty job_file means "vbox_job.xml" here, found as a run finds it.
// The other options of the line count as they would in a run: "--vmimage"
// names the image, "--nthreads" the CPU count; "--disk-image" and
// "--no-disk-image" say where the image is, or that it is not at hand.
int run_job_check(const WRAPPER_OPTIONS& opts, FILE* out);

// 0 when a job could run on this computer, 1 otherwise. The probes read below
// KELDRUN_TEST_PROBE_ROOT when that is set (tests point it at fixtures), and
// a VBoxManage call may take vbm_timeout_for_tests() when that is set.
int run_host_check_command(FILE* out);

// Tests cannot wait out the bounds on a hung VBoxManage call; they set a
// shorter one in KELDRUN_TEST_VBOXMANAGE_TIMEOUT (seconds). 0 when unset.
double vbm_timeout_for_tests();
