/*
 * Pins down the text that job ends are reported in, as CSV rows and as a table of causes, by
 * comparing it with literal strings. No log is read here: end_of builds a JOB_END from a reading,
 * a cause and a version, and a test sets further fields where its row needs them. A CSV row comes
 * back directly as a string, while CAUSE_TABLE collects ends through add and then writes to a
 * stream, which printed captures in memory.
 */
#include "wrapper/explain_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

JOB_END end_of(JOB_LOG_READING reading, const char* cause, const char* virtualbox) {
    JOB_END end;
    end.reading = reading;
    end.cause = cause;
    end.virtualbox = virtualbox;
    return end;
}

// The stream has to be closed before text and size are read, since open_memstream brings them up
// to date only on a flush or close. The buffer is the caller's to free, hence the copy into a
// string first.
std::string printed(const CAUSE_TABLE& table) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    table.print(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

}  // namespace

// A comma, a quote or a line break puts the field in quotes, and a quote inside is doubled. Spaces
// and parentheses alone change nothing.
TEST(ExplainReport, CsvFieldsAreQuotedWhereCsvNeedsIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"results/1/stderr.txt", "results/1/stderr.txt"},
        {"a,b/stderr.txt", "\"a,b/stderr.txt\""},
        {"say \"hi\"/stderr.txt", "\"say \"\"hi\"\"/stderr.txt\""},
        {"two\nlines", "\"two\nlines\""},
        {"premature-shutdown (inferred)", "premature-shutdown (inferred)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.first), c.second) << c.first;
}

TEST(ExplainReport, CsvRowMarksHowTheCauseWasRead) {
    JOB_END end = end_of(READ_INFERRED, "vm-crashed", "6.1.50r161033");
    end.outcome = "failure";
    end.status = "194";
    end.checkpoints = "3";
    // Elapsed and cpu were not set, so they stay as empty fields and the 3 still lands in the
    // eighth column.
    EXPECT_EQ(csv_row("x,y/stderr.txt", end),
              "\"x,y/stderr.txt\",failure,vm-crashed (inferred),194,6.1.50r161033,,,3\n");
    end = end_of(READ_VERDICT, "completed", "7.0.18r162988");
    end.outcome = "success";
    end.status = "0";
    end.elapsed = "3600";
    end.cpu = "7000";
    end.checkpoints = "6";
    EXPECT_EQ(csv_row("r/stderr.txt", end),
              "r/stderr.txt,success,completed,0,7.0.18r162988,3600,7000,6\n");
    // These readings carry no cause of their own, so the row puts a fixed word in that column; a
    // file that is no log and one that failed to be read share the same word.
    EXPECT_EQ(csv_row("n", end_of(READ_NOT_A_LOG, "", "")), "n,,unreadable,,,,,\n");
    EXPECT_EQ(csv_row("f", end_of(READ_FAILED, "", "")), "f,,unreadable,,,,,\n");
    EXPECT_EQ(csv_row("u", end_of(READ_UNFINISHED, "", "7.1.12")), "u,,unfinished,,7.1.12,,,\n");
    EXPECT_EQ(std::string(CSV_HEADER),
              "file,outcome,cause,status,virtualbox,elapsed,cpu,checkpoints\n");
}

// Shares are of all ends added: 4 of 10 is 40.0%. Rows go by falling count, and the four rows with
// one file each go by name. A cause read from a verdict and the same cause inferred are counted
// apart.
TEST(ExplainReport, TableCountsSharesAndVersionsPerCause) {
    CAUSE_TABLE table;
    for (int i = 0; i < 3; i++) table.add(end_of(READ_VERDICT, "completed", "7.0.18r162988"));
    table.add(end_of(READ_VERDICT, "completed", "6.1.50r161033"));
    table.add(end_of(READ_VERDICT, "virtualbox-missing", ""));
    table.add(end_of(READ_INFERRED, "completed", ""));
    table.add(end_of(READ_INFERRED, "vm-crashed", "6.1.50r161033"));
    table.add(end_of(READ_UNFINISHED, "", "7.1.12r169651"));
    table.add(end_of(READ_NOT_A_LOG, "", ""));
    table.add(end_of(READ_FAILED, "", ""));
    EXPECT_EQ(printed(table),
              "cause                    files   share  VirtualBox (files)\n"
              "completed                    4   40.0%  7.0.18r162988 (3), 6.1.50r161033 (1)\n"
              "unreadable                   2   20.0%\n"
              "completed (inferred)         1   10.0%  unknown (1)\n"
              "unfinished                   1   10.0%  7.1.12r169651 (1)\n"
              "virtualbox-missing           1   10.0%  none (1)\n"
              "vm-crashed (inferred)        1   10.0%  6.1.50r161033 (1)\n"
              "10 files: 5 with a verdict, 2 inferred from an older keldrun's lines, 1 unfinished, "
              "2 unreadable\n");
}

TEST(ExplainReport, ManyVersionsAreCountedBeyondTheFirstFew) {
    CAUSE_TABLE table;
    // Version 7.0.v is added v + 1 times. The six most frequent are named, and the other three,
    // 7.0.0 to 7.0.2, are summed up as 1 + 2 + 3 = 6 files.
    for (int v = 0; v < 9; v++) {
        for (int n = 0; n <= v; n++)
            table.add(end_of(READ_VERDICT, "completed", ("7.0." + std::to_string(v)).c_str()));
    }
    std::string text = printed(table);
    EXPECT_NE(
        text.find("7.0.8 (9), 7.0.7 (8), 7.0.6 (7), 7.0.5 (6), 7.0.4 (5), 7.0.3 (4), 3 more (6)\n"),
        std::string::npos)
        << text;
}
