#include "wrapper/options.h"

#include <gtest/gtest.h>

#include <vector>

struct OptionsCase {
    std::vector<const char*> args;  // after the program name
    double trickle;
    double threads;
    int image;
    bool register_only;
    std::vector<std::string> ignored;
    std::vector<std::string> valueless;
};

TEST(ParseOptions, TableOfCommandLines) {
    const OptionsCase cases[] = {
        {{}, 0, 0, 0, false, {}, {}},
        {{"--trickle", "3600"}, 3600, 0, 0, false, {}, {}},
        {{"--nthreads", "2.5", "--vmimage", "2"}, 0, 2.5, 2, false, {}, {}},
        {{"--register_only", "--trickle", "1.5"}, 1.5, 0, 0, true, {}, {}},
        {{"--bogus", "7", "--nthreads", "4"}, 0, 4, 0, false, {"--bogus", "7"}, {}},
        // A misspelling is kept for the log, and its would-be value with it.
        {{"--thread", "4", "--register-only"},
         0,
         0,
         0,
         false,
         {"--thread", "4", "--register-only"},
         {}},
        // A value that is itself an option name is still the value.
        {{"--trickle", "--nthreads", "3"}, 0, 0, 0, false, {"3"}, {}},
        // Values missing at the end are ignored, never read past argv.
        {{"--nthreads", "2", "--trickle"}, 0, 2, 0, false, {}, {"--trickle"}},
        {{"--vmimage"}, 0, 0, 0, false, {}, {"--vmimage"}},
    };
    for (const OptionsCase& c : cases) {
        std::vector<const char*> argv = {"keldrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        WRAPPER_OPTIONS opts;
        parse_options(static_cast<int>(argv.size()), argv.data(), opts);
        std::string where = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_DOUBLE_EQ(opts.trickle_interval, c.trickle) << where;
        EXPECT_DOUBLE_EQ(opts.thread_count, c.threads) << where;
        EXPECT_EQ(opts.image_index, c.image) << where;
        EXPECT_EQ(opts.register_only, c.register_only) << where;
        EXPECT_EQ(opts.ignored, c.ignored) << where;
        EXPECT_EQ(opts.valueless, c.valueless) << where;
    }
}
