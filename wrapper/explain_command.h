// "keldrun --explain [--csv] PATH...": why the jobs whose logs lie under the
// paths ended, for a project team with a result store of thousands. It reads
// the logs only (no VM, no client, no file written) and prints on out the
// table of causes, or with csv one row per log; what cannot be read is said
// on err, and the others are read on. Called on the main thread; it reads
// the logs in threads of its own, and prints in the order of the walk.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// 0 when every path was read and held a log; 1 when a path is missing or a
// directory or log could not be read (the rest is still reported), when no
// log was found, or when out could not be written.
// Logs read at once, and the most threads that read them.
constexpr size_t EXPLAIN_BATCH = 1024;
constexpr size_t EXPLAIN_READERS_MAX = 8;

int run_explain_command(const std::vector<std::string>& paths, bool csv, FILE* out, FILE* err);
