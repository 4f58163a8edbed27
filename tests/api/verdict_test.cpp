// The verdict line: its exact text, the quoting of values, the outcome each
// way out gives, and the line the runtime's exits write.
#include "api/verdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "api/runtime.h"
#include "api/runtime_exit.h"
#include "api/runtime_state.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Follows the verdict line from its parts to the real thing: the formatting of a filled VERDICT,
// the outcome worked out from path, status and cause, the names of the causes, and at last the
// runtime's exits, run as death tests whose standard error is matched. sample() supplies a
// complete VERDICT that the formatting tests print as it is or change in a field or two. The exit
// tests work through state kept in the process instead: cause, code and facts are set first, and
// the way out puts them into the line.
VERDICT sample() {
    VERDICT v;
    v.outcome = OUTCOME_FAILURE;
    v.cause = CAUSE_GURU_MEDITATION;
    v.status = 194;
    v.code = 194;
    v.vm = "gurumeditation";
    v.virtualbox = "7.1.4r165100";
    v.elapsed = 3601.6;
    v.cpu = 1799.4;
    v.checkpoints = 5;
    return v;
}

// Times are rounded to the nearest second: 3601.6 gives 3602 and 1799.4 gives 1799. The sample has
// no step, and the field is then left out altogether, not printed as none.
TEST(VerdictLine, FieldsInTheirOrder) {
    EXPECT_EQ(format_verdict_line(sample()),
              "keldrun verdict: outcome=failure cause=guru-meditation status=194 code=194 "
              "vm=gurumeditation virtualbox=7.1.4r165100 elapsed=3602 cpu=1799 checkpoints=5\n");
}

TEST(VerdictLine, ValuesAndTheirQuoting) {
    struct CASE {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*change)(VERDICT&);
        const char* tail;  // the end of the line from " vm="
    } cases[] = {
        {"nothing known", [](VERDICT& v) { v.vm = v.virtualbox = ""; },
         " vm=none virtualbox=none elapsed=3602 cpu=1799 checkpoints=5\n"},
        {"step always quoted", [](VERDICT& v) { v.step = "snapshot"; },
         " checkpoints=5 step=\"snapshot\"\n"},
        {"step with blanks", [](VERDICT& v) { v.step = "poweroff VM"; },
         " checkpoints=5 step=\"poweroff VM\"\n"},
        {"quote and backslash escaped", [](VERDICT& v) { v.step = "say \"a\\b\""; },
         " step=\"say \\\"a\\\\b\\\"\"\n"},
        {"version with a blank", [](VERDICT& v) { v.virtualbox = "7.0.18 OSE"; },
         " virtualbox=\"7.0.18 OSE\" elapsed="},
        {"backslash alone is quoted", [](VERDICT& v) { v.virtualbox = "a\\b"; },
         " virtualbox=\"a\\\\b\" elapsed="},
        {"a newline cannot split the line", [](VERDICT& v) { v.virtualbox = "7.2.4\nWARNING"; },
         " virtualbox=\"7.2.4 WARNING\" elapsed="},
        {"times that make no sense read 0",
         [](VERDICT& v) {
             v.elapsed = -5;
             // Not a number. It compares false with everything, so a test for "less than 0" alone
             // would let it through.
             v.cpu = 0.0 / 0.0;
         },
         " elapsed=0 cpu=0 checkpoints=5\n"},
    };
    for (const CASE& c : cases) {
        VERDICT v = sample();
        c.change(v);
        std::string line = format_verdict_line(v);
        // Looked for anywhere in the line, since several of the tails stop at " elapsed=".
        EXPECT_NE(line.find(c.tail), std::string::npos) << c.name << ": " << line;
        // The first newline must be the last character, which makes it the only one: whatever a
        // value holds, the verdict stays on one line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    }
}

TEST(VerdictLine, StatusIsTheLowByteAndCodeStaysWhole) {
    VERDICT v = sample();
    // An exit status has eight bits: -148 becomes 256 - 148 = 108, the number a shell shows. The
    // code field keeps the value as given.
    v.status = -148;
    v.code = -148;
    std::string line = format_verdict_line(v);
    EXPECT_NE(line.find(" status=108 code=-148 "), std::string::npos) << line;
}

TEST(VerdictOutcome, EachWayOut) {
    // None of the three inputs decides alone. Finishing with 194 is a failure or an abort
    // depending on the cause, and a temporary exit with 0 is a quit or a rescheduling.
    struct CASE {
        EXIT_PATH path;
        int status;
        END_CAUSE cause;
        VERDICT_OUTCOME outcome;
    } cases[] = {
        {EXIT_PATH_FINISH, 0, CAUSE_COMPLETED, OUTCOME_SUCCESS},
        {EXIT_PATH_FINISH, 0, CAUSE_REGISTER_ONLY, OUTCOME_SUCCESS},
        {EXIT_PATH_FINISH, 194, CAUSE_PREMATURE_SHUTDOWN, OUTCOME_FAILURE},
        {EXIT_PATH_FINISH, 194, CAUSE_CLIENT_ABORT, OUTCOME_ABORTED},
        {EXIT_PATH_TEMPORARY, 0, CAUSE_SESSION_LOCKED, OUTCOME_RESCHEDULED},
        {EXIT_PATH_TEMPORARY, 0, CAUSE_CLIENT_QUIT, OUTCOME_QUIT},
        {EXIT_PATH_TEMPORARY, 0, CAUSE_SIGNAL, OUTCOME_QUIT},
        {EXIT_PATH_TEMPORARY, 0, CAUSE_HEARTBEAT_LOST, OUTCOME_RESCHEDULED},
        // No marker file and status 0: the client runs the job again.
        {EXIT_PATH_PLAIN, 0, CAUSE_CLIENT_QUIT, OUTCOME_QUIT},
        {EXIT_PATH_PLAIN, 194, CAUSE_CLIENT_ABORT, OUTCOME_ABORTED},
        {EXIT_PATH_PLAIN, 197, CAUSE_DURATION_USED_UP, OUTCOME_FAILURE},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(verdict_outcome(c.path, c.status, c.cause), c.outcome)
            << end_cause_name(c.cause) << " " << c.status;
    }
}

TEST(EndCause, NamesAreUniqueAndReadBack) {
    std::set<std::string> seen;
    // Walks every value below END_CAUSE_COUNT, so a cause added before that end mark is covered
    // without touching the test.
    for (int i = 0; i < END_CAUSE_COUNT; i++) {
        const char* name = end_cause_name(static_cast<END_CAUSE>(i));
        EXPECT_TRUE(seen.insert(name).second) << name;
        // strspn() gives the length of the leading run of allowed characters; it equals the whole
        // length only if the name has nothing but small letters and hyphens.
        EXPECT_EQ(strspn(name, "abcdefghijklmnopqrstuvwxyz-"), strlen(name)) << name;
        // Preset, so that a lookup returning true without storing a result shows up for every
        // cause except CAUSE_UNKNOWN itself.
        END_CAUSE back = CAUSE_UNKNOWN;
        EXPECT_TRUE(end_cause_from_name(name, back)) << name;
        EXPECT_EQ(back, i) << name;
    }
    END_CAUSE unused;
    // The name is spelled with a hyphen; the same words with a blank are not accepted.
    EXPECT_FALSE(end_cause_from_name("guru meditation", unused));
    // A value past the end gets a name too, so a caller never has to deal with a missing one.
    EXPECT_STREQ(end_cause_name(END_CAUSE_COUNT), "unknown");
}

// The README's table of causes is the vocabulary's documentation: every name
// has its row, and no row names a cause keldrun does not give.
TEST(EndCause, ReadmeTableListsTheVocabulary) {
    std::ifstream in(KELDRUN_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::set<std::string> rows;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        // The heading opens the table. The rule line under it starts with a bar but has no
        // backquote, so it neither adds a row nor ends the table; the first line without a leading
        // bar does.
        if (line.rfind("| Cause |", 0) == 0)
            in_table = true;
        else if (in_table && line.rfind("| `", 0) == 0) {
            // The name starts after the three characters "| `". In "| `signal` |" the closing
            // backquote is at 9, so 9 - 3 = 6 characters are taken.
            size_t end = line.find('`', 3);
            rows.insert(line.substr(3, end - 3));
        } else if (in_table && line.rfind("|", 0) != 0) {
            in_table = false;
        }
    }
    for (int i = 0; i < END_CAUSE_COUNT; i++) {
        const char* name = end_cause_name(static_cast<END_CAUSE>(i));
        // erase() returns how many entries it removed, 1 for a documented name. What is left in
        // rows afterwards are names that no cause has.
        EXPECT_EQ(rows.erase(name), 1u) << name << " has no row in the README's table of causes";
    }
    for (const std::string& extra : rows)
        ADD_FAILURE() << "README names an unknown cause: " << extra;
}

class VerdictExitTest : public RUNTIME_FIXTURE {
  protected:
    void SetUp() override {
        RUNTIME_FIXTURE::SetUp();
        // Cause, code and facts outlive a test, because they are set in the test process itself.
        // Without this, the case that names no cause could print one from an earlier case.
        reset_verdict_state();
    }
};

// Each of the runtime's ways out writes the line last, with the cause and
// facts the application gave, and the outcome its path means.
TEST_F(VerdictExitTest, RuntimeExitsWriteTheLineLast) {
    struct CASE {
        const char* name;
        END_CAUSE cause;
        void (*leave)();
        int exit_code;
        // A regular expression, hence the escaped parentheses. The closing "\n$" of the first case
        // demands that nothing is written after the verdict.
        const char* line;
    } cases[] = {
        {"finish", CAUSE_COMPLETED, [] { kavro_finish(0); }, 0,
         "called kavro_finish\\(0\\)\nkeldrun verdict: outcome=success cause=completed status=0 "
         "code=0 vm=running virtualbox=7.0.18r162988 elapsed=61 cpu=30 checkpoints=2\n$"},
        {"finish beyond 8 bits", CAUSE_JOB_FILE_INVALID, [] { kavro_finish(-112); }, 144,
         "outcome=failure cause=job-file-invalid status=144 code=-112 vm=running"},
        {"temporary exit", CAUSE_VM_NEVER_ONLINE, [] { temporary_exit(86400, "later", false); }, 0,
         "keldrun verdict: outcome=rescheduled cause=vm-never-online status=0 code=0 "},
        {"plain exit with 0", CAUSE_CLIENT_QUIT, [] { runtime_exit(0); }, 0,
         "keldrun verdict: outcome=quit cause=client-quit status=0 code=0 "},
    };
    for (const CASE& c : cases) {
        // Set in the parent before each death test; the child that leaves has them too, while the
        // parent survives and goes on to the next case.
        set_end_cause(c.cause);
        VERDICT_FACTS f;
        f.vm_state = "running";
        f.virtualbox = "7.0.18r162988";
        f.elapsed = 61;
        f.cpu = 30.2;
        f.checkpoints = 2;
        set_verdict_facts(f);
        // The child's status is the low byte of what was passed: -112 leaves as 256 - 112 = 144,
        // while the line keeps code=-112.
        EXPECT_EXIT(c.leave(), testing::ExitedWithCode(c.exit_code), c.line) << c.name;
    }
}

// With nothing set, the texts read none and the numbers 0, and a plain exit with a status other
// than 0 counts as a failure.
TEST_F(VerdictExitTest, AnEndThatNamedNoCauseSaysUnknown) {
    EXPECT_EXIT(runtime_exit(3), testing::ExitedWithCode(3),
                "keldrun verdict: outcome=failure cause=unknown status=3 code=3 vm=none "
                "virtualbox=none elapsed=0 cpu=0 checkpoints=0\n$");
}

TEST_F(VerdictExitTest, RetryCodeAndStepReachTheLine) {
    set_end_cause(CAUSE_CHECKPOINT_FAILED, "snapshot take");
    // A code set beforehand takes the place of the exit status in the code field; the status field
    // still shows the 0 the process leaves with.
    set_end_code(-2135228409);
    EXPECT_EXIT(temporary_exit(86400, "later", false), testing::ExitedWithCode(0),
                "outcome=rescheduled cause=checkpoint-failed status=0 code=-2135228409 .* "
                "checkpoints=0 step=\"snapshot take\"\n$");
}

}  // namespace
