// The misspelling guess behind "did you mean": near names and parts of a
// known name find it; short or distant names find nothing rather than a
// wrong guess.
#include "wrapper/job_check.h"

#include <gtest/gtest.h>

TEST(NearestJobKey, GuessesOnlyPlausibleMisspellings) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"job_duraton", "job_duration"},
        {"memory_size", "memory_size_mb"},
        {"Enable_Network", "enable_network"},
        {"shared_directory", "enable_shared_directory"},
        {"enable_floppy", "enable_floppyio"},
        {"trickle_trigger_files", "trickle_trigger_file"},
        {"pf_guest", "pf_guest_port"},
        {"os", ""},
        {"timeout", ""},
        {"image", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_job_key(c.name), c.expected) << c.name;
}
