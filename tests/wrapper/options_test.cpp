/*
 * Feeds whole command lines to parse_options and checks both what it stores in WRAPPER_OPTIONS and
 * what the helpers then make of it. The tables cover plain options, hand-run requests, disk image
 * options and explain paths; each row becomes an argv with a program name in front. Further tests
 * check nearest_option, the help text and the lines that usage_problem_lines and option_log_lines
 * build from the parsed result. A bad word never stops the parse: it goes into a list for its kind
 * of problem, and the options after it are still read.
 */
#include "wrapper/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "wrapper/help_text.h"

// The numeric fields hold 0 both for an option not given and for one whose value was refused, so
// only the lists tell these apart. bad has one entry per refused value, in command-line order: a
// row that gives --trickle two wrong values lists it twice.
struct OptionsCase {
    std::vector<const char*> args;  // after the program name
    double trickle;
    double threads;
    int image;
    bool register_only;
    std::vector<std::string> ignored;
    std::vector<std::string> valueless;
    std::vector<std::string> bad;  // options whose value was refused
};

TEST(ParseOptions, TableOfCommandLines) {
    const OptionsCase cases[] = {
        {{}, 0, 0, 0, false, {}, {}, {}},
        {{"--trickle", "3600"}, 3600, 0, 0, false, {}, {}, {}},
        {{"--nthreads", "2.5", "--vmimage", "2"}, 0, 2.5, 2, false, {}, {}, {}},
        {{"--register_only", "--trickle", "1.5"}, 1.5, 0, 0, true, {}, {}, {}},
        {{"--bogus", "7", "--nthreads", "4"}, 0, 4, 0, false, {"--bogus", "7"}, {}, {}},
        // A misspelling is kept for the log, and its would-be value with it.
        {{"--thread", "4", "--register-only"},
         0,
         0,
         0,
         false,
         {"--thread", "4", "--register-only"},
         {},
         {}},
        // A value that is itself an option name is still the value, and no number.
        {{"--trickle", "--nthreads", "3"}, 0, 0, 0, false, {"3"}, {}, {"--trickle"}},
        // Values missing at the end are ignored, never read past argv.
        {{"--nthreads", "2", "--trickle"}, 0, 2, 0, false, {}, {"--trickle"}, {}},
        {{"--vmimage"}, 0, 0, 0, false, {}, {"--vmimage"}, {}},
        // "--name=value" is "--name value" for the options that take one.
        {{"--trickle=60", "--nthreads=3", "--vmimage=4"}, 60, 3, 4, false, {}, {}, {}},
        {{"--register_only=1", "--bogus=2"},
         0,
         0,
         0,
         false,
         {"--register_only=1", "--bogus=2"},
         {},
         {}},
        // Values that are no number of the option's kind are refused, not taken as 0.
        {{"--nthreads", "two", "--trickle", "nan", "--vmimage", "1.5"},
         0,
         0,
         0,
         false,
         {},
         {},
         {"--nthreads", "--trickle", "--vmimage"}},
        {{"--nthreads", "-2", "--trickle", "inf", "--vmimage", "-1", "--trickle=", "--nthreads",
          "4x"},
         0,
         0,
         0,
         false,
         {},
         {},
         {"--nthreads", "--trickle", "--vmimage", "--trickle", "--nthreads"}},
        {{"--vmimage", "99999999999"}, 0, 0, 0, false, {}, {}, {"--vmimage"}},
        // The edges: 0 is a value, anything below it is not.
        {{"--trickle", "0", "--nthreads", "0", "--vmimage", "0"}, 0, 0, 0, false, {}, {}, {}},
        {{"--trickle", "-0.5", "--nthreads", "-0.001"},
         0,
         0,
         0,
         false,
         {},
         {},
         {"--trickle", "--nthreads"}},
    };
    for (const OptionsCase& c : cases) {
        // Unlike the argv of main, this one has no null pointer after the last word, so the parser
        // has to stop by the count it is given.
        std::vector<const char*> argv = {"keldrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        WRAPPER_OPTIONS opts;
        parse_options(static_cast<int>(argv.size()), argv.data(), opts);
        // Only the first word labels a failure, and several rows begin with --trickle or
        // --nthreads; compare the other values in the message to find the row.
        std::string where = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_DOUBLE_EQ(opts.trickle_interval, c.trickle) << where;
        EXPECT_DOUBLE_EQ(opts.thread_count, c.threads) << where;
        EXPECT_EQ(opts.image_index, c.image) << where;
        EXPECT_EQ(opts.register_only, c.register_only) << where;
        EXPECT_EQ(opts.ignored, c.ignored) << where;
        EXPECT_EQ(opts.valueless, c.valueless) << where;
        std::vector<std::string> bad;
        // Only the option names are compared here; the wording about a refused value is checked in
        // the UsageProblems tests.
        for (const BAD_OPTION_VALUE& b : opts.bad_values) bad.push_back(b.option);
        EXPECT_EQ(bad, c.bad) << where;
        // The summary has to be true exactly when one of the three lists has an entry. No row here
        // uses an option that belongs to another request, so misuses play no part.
        EXPECT_EQ(has_usage_problems(opts),
                  !c.ignored.empty() || !c.valueless.empty() || !c.bad.empty())
            << where;
    }
}

// info and check are separate answers, so one command line can set both: "--check-job -V --help"
// yields CHECK_JOB together with INFO_VERSION. Within each of them the first request wins, which
// is why --help changes nothing there, and why --check-job after --check-host leaves job_file
// empty.
struct RequestCase {
    std::vector<const char*> args;
    int info;
    int check;
    const char* job_file;
    int image;
};

TEST(ParseOptions, FindsTheHandRunRequests) {
    const RequestCase cases[] = {
        {{"--check-job"}, INFO_NONE, CHECK_JOB, "", 0},
        {{"--check-job", "my.xml", "--vmimage", "2"}, INFO_NONE, CHECK_JOB, "my.xml", 2},
        {{"--check-job=my.xml"}, INFO_NONE, CHECK_JOB, "my.xml", 0},
        // A word that looks like an option is no file name.
        {{"--check-job", "--vmimage", "3"}, INFO_NONE, CHECK_JOB, "", 3},
        {{"--check-host", "--check-job", "x"}, INFO_NONE, CHECK_HOST, "", 0},
        {{"--check-job", "-V", "--help"}, INFO_VERSION, CHECK_JOB, "", 0},
        {{"-h"}, INFO_HELP, CHECK_NONE, "", 0},
        // The value of an option is never taken for a request.
        {{"--trickle", "--help"}, INFO_NONE, CHECK_NONE, "", 0},
    };
    for (const RequestCase& c : cases) {
        std::vector<const char*> argv = {"keldrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        WRAPPER_OPTIONS opts;
        parse_options(static_cast<int>(argv.size()), argv.data(), opts);
        EXPECT_EQ(opts.info, c.info) << c.args[0];
        EXPECT_EQ(opts.check, c.check) << c.args[0];
        EXPECT_EQ(opts.job_file, c.job_file) << c.args[0];
        EXPECT_EQ(opts.image_index, c.image) << c.args[0];
    }
}

// An empty second string means that no option is close enough to suggest. Anything from "=" on
// must not count towards the difference, or a long file name would hide a small slip in the
// option. "--check-hots" has to choose between two similar names: changing two letters gives
// --check-host, while --check-job takes three edits. "-x" gets no suggestion although it is one
// letter away from "-h".
TEST(NearestOption, NamesTheOptionMeantAndNothingFarOff) {
    const std::pair<const char*, const char*> cases[] = {
        {"--chek-job", "--check-job"},
        {"--check-job=myjob.xml", "--check-job"},
        {"--chek-job=myjob.xml", "--check-job"},
        {"--checkjob", "--check-job"},
        {"-check-job", "--check-job"},
        {"--nthread", "--nthreads"},
        {"--register-only", "--register_only"},
        {"--vm-image", "--vmimage"},
        {"--trickel", "--trickle"},
        {"--verison", "--version"},
        {"--check-hots", "--check-host"},
        {"--hlep", "--help"},
        {"myjob.xml", ""},
        {"7", ""},
        {"-x", ""},
        {"--frobnicate", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_option(c.first), c.second) << c.first;
}

// The help text is written by hand: it must not forget an option the scan knows.
TEST(NearestOption, EveryKnownOptionIsInTheHelp) {
    std::string help = help_text();
    // The check goes one way: each name the parser knows must occur in the help, while an extra
    // option described there would go unnoticed.
    for (const std::string& name : known_option_names()) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
}

TEST(UsageProblems, OneLinePerProblemWithTheNearestOption) {
    // The misspelled --chek-job is unknown and so takes no value, which leaves myjob.xml as a
    // second problem of its own. --vmimage stands last on purpose, to have no value. The count
    // passed to parse_options must be kept equal to the length of this array.
    const char* argv[] = {"keldrun", "--chek-job", "myjob.xml", "--nthreads", "two", "--vmimage"};
    WRAPPER_OPTIONS opts;
    parse_options(6, argv, opts);
    // Lines are grouped by kind and not by position: unknown words first, then missing values,
    // then refused ones. That is why --vmimage comes before --nthreads here, though it stands
    // after it on the command line.
    std::vector<std::string> want = {
        "unknown option '--chek-job'; did you mean '--check-job'?",
        "unknown argument 'myjob.xml'",
        "option '--vmimage' needs a value",
        "option '--nthreads': 'two' is not a number of CPUs, 0 or more",
    };
    EXPECT_EQ(usage_problem_lines(opts), want);
}

TEST(ParseOptions, QueryEverySecondIsASwitch) {
    // --trickle directly follows the switch to show that the switch takes no value. If it
    // swallowed the next word, 10 would be left over in ignored and the interval would not be set.
    const char* argv[] = {"keldrun", "--query_every_second", "--trickle", "10"};
    WRAPPER_OPTIONS opts;
    parse_options(4, argv, opts);
    EXPECT_TRUE(opts.query_every_second);
    EXPECT_DOUBLE_EQ(opts.trickle_interval, 10);
    EXPECT_TRUE(opts.ignored.empty());
    WRAPPER_OPTIONS plain;
    const char* without[] = {"keldrun", "--trickle", "10"};
    parse_options(3, without, plain);
    EXPECT_FALSE(plain.query_every_second);
}

// However long the command line, the lines about it are few and short: the
// slot's log must not grow with what a client passes.
TEST(UsageProblems, AHugeCommandLineGivesFewShortLines) {
    // One word of 5002 characters and 30 short ones make 31 unknown arguments. The closing line
    // counts 11 more, so 20 are listed one by one and the total is USAGE_LINES_MAX + 1 lines.
    std::vector<std::string> words = {"--" + std::string(5000, 'y')};
    words.insert(words.end(), 30, "x");
    std::vector<const char*> argv = {"keldrun"};
    // argv points into the strings of words, so words must be complete before this loop and must
    // not change until the parse is done.
    for (const std::string& w : words) argv.push_back(w.c_str());
    WRAPPER_OPTIONS opts;
    parse_options(static_cast<int>(argv.size()), argv.data(), opts);
    for (const auto& lines : {usage_problem_lines(opts), option_log_lines(opts)}) {
        // Has to be an ASSERT: front() and back() below are undefined on an empty list.
        ASSERT_EQ(lines.size(), USAGE_LINES_MAX + 1);
        EXPECT_NE(lines.front().find("yyy...'"), std::string::npos) << lines.front();
        EXPECT_EQ(lines.back().rfind("11 more arguments", 0), 0u) << lines.back();
        for (const std::string& line : lines) EXPECT_LT(line.size(), 200u) << line;
    }
    // Index 1 is the first short word. The log calls it an option even without dashes, where the
    // usage lines would say "unknown argument".
    EXPECT_EQ(option_log_lines(opts)[1], "Ignoring unknown option 'x'.");
}

// The image options tell the job check where the image is; a run takes its
// own, so there they are named as a mistake.
TEST(ParseOptions, DiskImageOptionsBelongToTheJobCheck) {
    // A misplaced option is still stored: "--disk-image a.vdi" without --check-job sets disk_image
    // and also yields a problem line. The second row puts --no-disk-image before --check-job, so
    // whether it belongs can be settled only once the whole line has been read.
    const struct {
        std::vector<const char*> args;
        const char* disk_image;
        bool no_disk_image;
        std::vector<std::string> problems;
    } cases[] = {
        {{"--check-job", "j.xml", "--disk-image", "img/a.vdi"}, "img/a.vdi", false, {}},
        {{"--no-disk-image", "--check-job"}, "", true, {}},
        {{"--disk-image", "a.vdi"},
         "a.vdi",
         false,
         {"option '--disk-image' belongs to --check-job"}},
        {{"--trickle", "5", "--no-disk-image"},
         "",
         true,
         {"option '--no-disk-image' belongs to --check-job"}},
        {{"--check-job", "--disk-image="},
         "",
         false,
         {"option '--disk-image': '' is not a file name"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"keldrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        WRAPPER_OPTIONS opts;
        parse_options(static_cast<int>(argv.size()), argv.data(), opts);
        EXPECT_EQ(opts.disk_image, c.disk_image) << c.args[0];
        EXPECT_EQ(opts.no_disk_image, c.no_disk_image) << c.args[0];
        EXPECT_EQ(usage_problem_lines(opts), c.problems) << c.args[0];
        EXPECT_EQ(has_usage_problems(opts), !c.problems.empty()) << c.args[0];
    }
}

// ignored holds words the parser could not place, misuses holds complete messages about known
// options used in the wrong combination. "--csv a" fills both: csv is set but has no --explain to
// go with, and "a" is no path without it.
struct ExplainCase {
    std::vector<const char*> args;
    int check;
    std::vector<std::string> paths;
    bool csv;
    std::vector<std::string> ignored;
    std::vector<std::string> misuses;
};

// Paths count on either side of the request: in "a --csv --explain b" the word "a" is read before
// --explain is known, yet it must end up in explain_paths and not in ignored. A misspelling such
// as --cvs still goes to ignored, since only "--" turns later words that look like options into
// paths. Without --explain that marker has no effect, so the 5 after --trickle is taken as its
// value and only "--" is left over.
TEST(ParseOptions, ExplainTakesEveryPathOnTheLine) {
    const ExplainCase cases[] = {
        {{"--explain", "results", "more/stderr.txt"},
         CHECK_EXPLAIN,
         {"results", "more/stderr.txt"},
         false,
         {},
         {}},
        {{"--explain", "--csv", "a"}, CHECK_EXPLAIN, {"a"}, true, {}, {}},
        {{"a", "--csv", "--explain", "b"}, CHECK_EXPLAIN, {"a", "b"}, true, {}, {}},
        // After "--" a path may look like an option.
        {{"--explain", "a", "--", "--csv", "-x"},
         CHECK_EXPLAIN,
         {"a", "--csv", "-x"},
         false,
         {},
         {}},
        {{"--explain", "--cvs", "a"}, CHECK_EXPLAIN, {"a"}, false, {"--cvs"}, {}},
        {{"--explain"},
         CHECK_EXPLAIN,
         {},
         false,
         {},
         {"--explain needs a file or a directory to read"}},
        {{"--csv", "a"}, CHECK_NONE, {}, true, {"a"}, {"'--csv' goes with --explain"}},
        // Only the first request counts; the other's words are no paths.
        {{"--check-host", "--explain", "a"}, CHECK_HOST, {}, false, {"a"}, {}},
        // Without --explain, "--" is an argument like any other.
        {{"--", "--trickle", "5"}, CHECK_NONE, {}, false, {"--"}, {}},
    };
    for (const ExplainCase& c : cases) {
        std::vector<const char*> argv = {"keldrun"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        WRAPPER_OPTIONS opts;
        parse_options(static_cast<int>(argv.size()), argv.data(), opts);
        std::string line = c.args[0];
        EXPECT_EQ(opts.check, c.check) << line;
        EXPECT_EQ(opts.explain_paths, c.paths) << line;
        EXPECT_EQ(opts.csv, c.csv) << line;
        EXPECT_EQ(opts.ignored, c.ignored) << line;
        EXPECT_EQ(opts.misuses, c.misuses) << line;
        EXPECT_EQ(has_usage_problems(opts), !c.ignored.empty() || !c.misuses.empty()) << line;
    }
}
