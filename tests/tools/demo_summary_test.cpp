// The demo's words for how a job ended: one wording for a status in the
// event line and the summary, a slot listing whose columns hold for long
// names, and no listing of a slot that is about to be removed.
#include "tools/demo/demo_summary.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/test_dir.h"
#include "tools/demo/demo_events.h"

namespace {

// What print_summary writes.
std::string summary_text(const RUN_OUTCOME& o, const std::string& slot, const std::string& log,
                         const std::string& timeline, bool removing) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print_summary(out, o, slot, log, timeline, removing);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

RUN_OUTCOME finished_with(int exit_status) {
    RUN_OUTCOME o;
    o.known = o.ran = true;
    o.exit_status = exit_status;
    return o;
}

TEST(DemoStatusWords, EventLineAndSummaryNameAStatusAlike) {
    struct CASE {
        int finish_status;  // what keldrun passed to kavro_finish
        int exit_status;    // what the process's parent saw
        const char* words;
    };
    const CASE cases[] = {
        {0, 0, "exit status 0"},
        {194, 194, "exit status 194"},
        {-112, 144, "error -112 (exit status 144)"},
        {-108, 148, "error -108 (exit status 148)"},
        {512, 0, "status 512 (exit status 0)"},  // a VM process's raw wait status
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.finish_status);
        EXPECT_EQ(finish_status_text(c.finish_status), c.words);
        const std::string line =
            "01:46:50 (14510): called kavro_finish(" + std::to_string(c.finish_status) + ")";
        DEMO_PROGRESS progress;
        std::string event;
        ASSERT_TRUE(log_line_event(line, progress, event));
        EXPECT_EQ(event, std::string("finished with ") + c.words);

        TEST_DIR slot;
        std::string summary =
            summary_text(finished_with(c.exit_status), slot.path, line + "\n", "", false);
        EXPECT_NE(summary.find(std::string("  keldrun: ") + c.words), std::string::npos) << summary;
    }
}

// The summary takes the error's words from the log only when they are the
// exit status the client saw, not those of an earlier run's end.
TEST(DemoStatusWords, SummaryOfACutJobFileNamesTheErrorAndItsExitStatus) {
    TEST_DIR slot;
    const std::string log =
        "2026-12-22 01:46:49 (14510): can't parse job file: -112\n"
        "01:46:50 (14510): called kavro_finish(-112)\n";
    std::string summary = summary_text(finished_with(144), slot.path, log, "", false);
    EXPECT_NE(summary.find("  keldrun: error -112 (exit status 144) - vbox_job.xml is no job "
                           "description keldrun can read (can't parse job file: -112)"),
              std::string::npos)
        << summary;
    summary = summary_text(finished_with(0), slot.path, log, "", false);
    EXPECT_NE(summary.find("  keldrun: exit status 0"), std::string::npos) << summary;
}

TEST(DemoSlotListing, LongNamesKeepTheColumnsAligned) {
    TEST_DIR slot;
    slot.write("VBox.log", std::string(2048, 'x'));
    slot.write("previous_client_transcript.jsonl", std::string(10810, 'x'));
    slot.write("a_name_longer_than_any_column_so_far_of_the_summary.txt", "");
    ASSERT_EQ(mkdir(slot.at("shared").c_str(), 0755), 0);
    std::vector<std::string> lines = slot_listing(slot.path);
    ASSERT_EQ(lines.size(), 4u);
    // Sizes end in one column; the directory's mark starts where sizes do.
    size_t end = lines[0].size();
    for (const std::string& l : lines) {
        if (l.find("(directory)") != std::string::npos) continue;
        EXPECT_EQ(l.size(), end) << l;
        EXPECT_EQ(l.compare(l.size() - 6, 6, " bytes"), 0) << l;
    }
    EXPECT_NE(lines[1].find("a_name_longer_than_any_column_so_far_of_the_summary.txt "),
              std::string::npos);
    size_t size_column = end - std::string("     10810 bytes").size();
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find_first_not_of(' ', l.find(' ')), l.find_first_not_of(' ', size_column))
            << "the name runs into the size in '" << l << "'";
    }
    EXPECT_EQ(lines[3].find("(directory)"), size_column) << lines[3];
}

// With --remove the slot is gone when the summary is read: no files, no
// paths into it.
TEST(DemoSlotListing, SlotAboutToBeRemovedIsNotListed) {
    TEST_DIR slot;
    slot.write("stderr.txt", "01:46:50 (14510): called kavro_finish(0)\n");
    std::string kept = summary_text(finished_with(0), slot.path, "", "/t/timeline.svg", false);
    EXPECT_NE(kept.find("files left in the slot"), std::string::npos) << kept;
    EXPECT_NE(kept.find("    stderr.txt "), std::string::npos) << kept;
    std::string removed = summary_text(finished_with(0), slot.path, "", "", true);
    EXPECT_NE(removed.find("  keldrun: exit status 0"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("stderr.txt"), std::string::npos) << removed;
    EXPECT_EQ(removed.find(slot.path), std::string::npos) << removed;
}

}  // namespace
