// A strict, line-counting scan of a job description's structure, for the
// job checker. The run's reader is lax and token by token: it cannot say on
// which line a problem sits, nor tell a misspelled end tag from a missing
// one. This scan splits the file into the elements directly inside
// <vbox_job>, each with its line and its exact text, and reports what is
// wrong with the structure itself. Values are judged elsewhere, by the run's
// own readers. Main thread only; no state between calls.
#pragma once

#include <string>
#include <vector>

// One problem; line 0 means the file as a whole.
struct JOB_FINDING {
    int line = 0;
    std::string text;
};

// A child element of <vbox_job>.
struct JOB_ELEMENT {
    std::string name;
    int line = 0;
    std::string snippet;  // its text from '<' to the last '>', as in the file
    std::string value;    // its first run of text, trimmed ("" when empty)
    bool broken = false;  // its end tag is wrong: the snippet is not one element
    bool nested = false;  // an element stands inside it
};

struct JOB_SCAN {
    std::vector<JOB_ELEMENT> elements;
    std::vector<JOB_FINDING> findings;
    bool complete = false;  // the root and its end tag were both found
};

JOB_SCAN scan_job_elements(const std::string& text);

// A value as a finding shows it: at most SHOWN_VALUE_MAX characters, with
// control bytes as '?', so that a finding stays one readable line.
constexpr size_t SHOWN_VALUE_MAX = 60;
std::string shown_value(const std::string& value);
