// "keldrun --explain [--csv] PATH...": why the jobs whose logs lie under the
// paths ended, for a project team with a result store of thousands. It reads
// the logs only (no VM, no client, no file written) and prints on out the
// table of causes, or with csv one row per log; what cannot be read is said
// on err, and the others are read on. Main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// 0 when every path was read and held a log; 1 when a path is missing or a
// directory or log could not be read (the rest is still reported), when no
// log was found, or when out could not be written.
int run_explain_command(const std::vector<std::string>& paths, bool csv, FILE* out, FILE* err);
