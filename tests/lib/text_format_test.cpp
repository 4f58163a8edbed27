// Formatters of times, durations and sizes. Local time is pinned to UTC so
// the expected texts hold on any machine.
#include "lib/text_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/error_codes.h"

namespace {

class TextFormat : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library may hold a zone read earlier in the process; tzset makes it take up the
        // new TZ.
        tzset();
    }
};

// 2023-11-14 22:13:20 UTC
const double T = 1700000000;

// The last field is hundredths, cut rather than rounded, so 0.999 gives 99 and not the next
// second. 3723.45 is 3600 + 2 * 60 + 3 with .45 left over. Negative input prints as zero, and
// hours run on past 99.
TEST_F(TextFormat, HoursMinutesSecondsHundredths) {
    struct CASE {
        double secs;
        const char* want;
    } cases[] = {
        {3723.45, "1h02m03s45"}, {0, "0h00m00s00"},        {0.999, "0h00m00s99"},
        {-5, "0h00m00s00"},      {360000, "100h00m00s00"},
    };
    for (const CASE& c : cases) {
        char buf[32];
        secs_to_hmsf(c.secs, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.secs;
    }
}

TEST_F(TextFormat, DateTimeTexts) {
    char buf[32];
    time_to_compact_string(T, buf, sizeof buf);
    EXPECT_STREQ(buf, "20231114221320");
    // Size 5 leaves four characters and the terminator, which is just the year.
    time_to_compact_string(T, buf, 5);
    EXPECT_STREQ(buf, "2023");
    EXPECT_STREQ(time_to_string(T), "14-Nov-2023 22:13:20");
    // Zero prints as dashes instead of the 1970 date.
    EXPECT_STREQ(time_to_string(0), "---");
    EXPECT_STREQ(precise_time_to_string(T + 0.25), "2023-11-14 22:13:20.2500");
    // A fraction that rounds to a whole second moves to the next second.
    EXPECT_STREQ(precise_time_to_string(T + 0.99996), "2023-11-14 22:13:21.0000");
}

TEST_F(TextFormat, Durations) {
    struct CASE {
        double secs;
        const char* want;
    } cases[] = {
        {0, "00:00:00"},    {59, "00:00:59"},           {61, "00:01:01"},
        {3661, "01:01:01"}, {90061, "1 days 01:01:01"}, {864000, "10 days 00:00:00"},
    };
    // 90061 is 86400 + 3661, hence one day and 01:01:01; the word stays "days" even for one.
    for (const CASE& c : cases) EXPECT_EQ(duration_string(c.secs), c.want) << c.secs;
}

// precision names the smallest unit shown, and that unit takes the decimals. Leading zero units
// are left out, later ones stay: 0.5 days in seconds is "12 hr 0 min 0.00 sec". A year counts
// 365.25 days, so 400 days leave 34.75.
TEST_F(TextFormat, TimeSpans) {
    struct CASE {
        double days;
        TIME_SPAN_UNIT precision;
        const char* want;
    } cases[] = {
        {1.5, SPAN_HOURS, "1 day 12.00 hr "},     {1, SPAN_DAYS, "1.00 day "},
        {400, SPAN_DAYS, "1 yr 34.75 days "},     {0.5, SPAN_SECONDS, "12 hr 0 min 0.00 sec "},
        {2.0 / 86400, SPAN_MINUTES, "0.03 min "}, {730.5, SPAN_YEARS, "2.000 yr "},
    };
    for (const CASE& c : cases) {
        char buf[128];
        // ASSERT stops here on failure, since buf might then hold no text to compare.
        ASSERT_EQ(time_span_to_string(c.days, c.precision, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.want) << c.days;
    }
    char buf[8];
    EXPECT_EQ(time_span_to_string(-1, SPAN_DAYS, buf, sizeof buf), ERR_NULL);
    EXPECT_EQ(time_span_to_string(1, SPAN_DAYS, nullptr, 0), ERR_NULL);
}

// A nonzero total picks the unit for both numbers, so 2 GB of 1.5 TB is about 0.0013 TB and prints
// as 0.00. With total 0 the count stands alone in its own unit.
TEST_F(TextFormat, ByteCounts) {
    const double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    struct CASE {
        double done;
        double total;
        const char* want;
    } cases[] = {
        {512, 0, "512 bytes"},
        {1023, 0, "1023 bytes"},
        {1536, 0, "1.50 KB"},
        {3 * GB, 0, "3.00 GB"},
        {TB, 0, "1.00 TB"},
        {MB / 2, 2 * MB, "0.50/2.00 MB"},
        {100, 1000, "100/1000 bytes"},
        {2 * GB, 1.5 * TB, "0.00/1.50 TB"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        nbytes_to_string(c.done, c.total, buf, sizeof buf);
        EXPECT_STREQ(buf, c.want) << c.done << "/" << c.total;
    }
    char small[5];
    nbytes_to_string(1536, 0, small, sizeof small);
    EXPECT_STREQ(small, "1.50");
}

}  // namespace
