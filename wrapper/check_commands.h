// "--check-job [FILE]" and "--check-host": the two checks a project team and
// a volunteer run by hand. Neither starts the runtime, a VM or a client, and
// neither leaves a file behind; both print one line per finding on the given
// stream and answer with an exit status. Main thread only.
#pragma once

#include <cstdio>
#include <string>

enum { CHECK_NONE = 0, CHECK_JOB = 1, CHECK_HOST = 2 };

// CHECK_JOB or CHECK_HOST when argv asks for a check; job_file is then the
// word after "--check-job" when there is one that is no option, else "".
// image_index is the value of a "--vmimage" on the same line (0 when none).
int check_request(int argc, const char* const* argv, std::string& job_file, int& image_index);

// 0 when the job description is clean, 1 with problems, 2 when it cannot be
// read. An empty file means "vbox_job.xml" here, found as a run finds it.
int run_job_check(const std::string& file, int image_index, FILE* out);

// 0 when a job could run on this computer, 1 otherwise. The probes read below
// KELDRUN_TEST_PROBE_ROOT when that is set (tests point it at fixtures).
int run_host_check_command(FILE* out);
