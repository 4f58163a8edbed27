// The edit distance between two words, for "did you mean" suggestions: a
// misspelled option on the command line, a misspelled element of a job
// description. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

// The least number of one-byte insertions, deletions and substitutions that
// turn a into b (Levenshtein distance).
size_t edit_distance(const std::string& a, const std::string& b);
