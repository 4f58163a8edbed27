// The names are shown to users and matched by tools, so each table is
// checked in full, with a value just outside it for the fallback.
#include "lib/name_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compares name functions, each taking an int and returning text, with the full list of strings
// expected from them. Every row of the table holds one function, its known values with their
// names, some values it must not know, and the text it gives for those. A single loop walks the
// rows, so a new function needs only a new row, and a new value needs an entry in the row of its
// function.
struct TABLE {
    const char* what;
    const char* (*name)(int);
    // Values are plain ints, so a renumbered constant in the library fails here even if its name
    // is unchanged.
    std::vector<std::pair<int, const char*>> values;
    // Besides the neighbours of the range, this can hold gaps inside it, such as 3 and 64 among
    // the suspend reasons.
    std::vector<int> others;
    const char* fallback;
};

TEST(NameTables, EveryValueAndTheFallback) {
    // Rows are filled by position, in the order the fields are declared. The suspend reasons need
    // the most care: up to 4096 they are single bits, but they are matched as whole values. So 3,
    // which is 1 and 2 together, gets the fallback, and 4097 has a name of its own although it
    // equals 4096 + 1. From there to 4100 the values simply count up.
    const TABLE tables[] = {
        {"network status",
         network_status_string,
         {{0, "online"},
          {1, "need connection"},
          {2, "don't need connection"},
          {3, "reference site lookup pending"}},
         {-1, 4},
         "unknown"},
        {"rpc reason",
         rpc_reason_string,
         {{1, "Requested by user"},
          {2, "To report completed tasks"},
          {3, "To fetch work"},
          {4, "To send trickle-up message"},
          {5, "Requested by account manager"},
          {6, "Project initialization"},
          {7, "Requested by project"}},
         {0, 8},
         "Unknown reason"},
        {"suspend reason",
         suspend_reason_string,
         {{1, "on batteries"},
          {2, "computer is in use"},
          {4, "user request"},
          {8, "time of day"},
          {16, "CPU benchmarks in progress"},
          {32, "need disk space - check preferences"},
          {128, "no recent user activity"},
          {256, "initial delay"},
          {512, "an exclusive app is running"},
          {1024, "CPU is busy"},
          {2048, "network transfer limit exceeded"},
          {4096, "requested by operating system"},
          {4097, "not connected to WiFi network"},
          {4098, "battery low"},
          {4099, "battery thermal protection"},
          {4100, "GUI not active"}},
         {0, 3, 64, 4101},
         "unknown reason"},
        {"run mode",
         run_mode_string,
         {{1, "always"}, {2, "according to prefs"}, {3, "never"}},
         {0, 4},
         "unknown"},
        {"battery state",
         battery_state_string,
         {{1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}},
         {0, 5},
         "unknown"},
        {"result state",
         result_state_string,
         {{0, "new"},
          {1, "downloading"},
          {2, "downloaded"},
          {3, "compute error"},
          {4, "uploading"},
          {5, "uploaded"},
          {6, "aborted"},
          {7, "upload failed"}},
         {-1, 8},
         "unknown"},
        {"scheduler state",
         scheduler_state_string,
         {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}},
         {-1, 3},
         "unknown"},
        {"task state",
         task_state_string,
         {{0, "UNINITIALIZED"},
          {1, "EXECUTING"},
          {2, "EXITED"},
          {3, "WAS_SIGNALED"},
          {4, "EXIT_UNKNOWN"},
          {5, "ABORT_PENDING"},
          {6, "ABORTED"},
          {7, "COULDNT_START"},
          {8, "QUIT_PENDING"},
          {9, "SUSPENDED"},
          {10, "COPY_PENDING"}},
         {-1, 11},
         "Unknown"},
        {"batch state",
         batch_state_string,
         {{0, "uninitialized"},
          {1, "in progress"},
          {2, "completed"},
          {3, "aborted"},
          {4, "retired"}},
         {-1, 5},
         "unknown"},
    };
    for (const TABLE& t : tables) {
        // EXPECT_STREQ compares the characters, not the pointers, and a null result fails the
        // check without crashing. The label is printed on failure because the line number is the
        // same for every table.
        for (const auto& v : t.values) EXPECT_STREQ(t.name(v.first), v.second) << t.what;
        // The number is printed too, since the fallback text alone would not tell which value was
        // wrongly given a name.
        for (int v : t.others) EXPECT_STREQ(t.name(v), t.fallback) << t.what << " " << v;
    }
}

}  // namespace
