// When an hour range suspends work, and which range a schedule uses on a
// given day.
#include "init_data/hour_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

HOUR_RANGE range(double start, double end) {
    HOUR_RANGE r;
    r.start_hour = start;
    r.end_hour = end;
    return r;
}

TEST(HourRange, Suspended) {
    struct CASE {
        double start, end, hour;
        bool suspended;
    } cases[] = {
        {22, 6, 12, true},  {22, 6, 23, false}, {22, 6, 5, false},   {22, 6, 6, true},
        {22, 6, 22, false}, {8, 17, 7, true},   {8, 17, 17.5, true}, {8, 17, 17, false},
        {8, 17, 8, false},  {0, 24, 3, false},  {0, 24, 0, false},   {24, 0, 12, true},
        {24, 0, 0, true},   {5, 5, 1, false},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(range(c.start, c.end).suspended(c.hour), c.suspended)
            << c.start << "-" << c.end << " at " << c.hour;
    }
}

TEST(HourRange, Mode) {
    EXPECT_EQ(range(0, 24).mode(), HOURS_ALWAYS);
    EXPECT_EQ(range(3, 3).mode(), HOURS_ALWAYS);
    EXPECT_EQ(range(24, 0).mode(), HOURS_NEVER);
    EXPECT_EQ(range(8, 17).mode(), HOURS_BETWEEN);
    EXPECT_EQ(range(22, 6).mode(), HOURS_BETWEEN);
}

class HourScheduleTest : public ::testing::Test {
  protected:
    // Local time is UTC for these cases; each test binary is its own process.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// 2024-01-07 was a Sunday (weekday 0).
double utc(int day_of_month, int hour, int minute) {
    return 1704585600.0 + (day_of_month - 7) * 86400.0 + hour * 3600.0 + minute * 60.0;
}

TEST_F(HourScheduleTest, WeekdayEntryOverridesEveryDayRange) {
    HOUR_SCHEDULE s;
    s.clear();
    s.every_day = range(8, 17);
    s.set_day(1, 20, 23);                      // Monday
    EXPECT_TRUE(s.suspended(utc(7, 7, 0)));    // Sunday 07:00, every-day range
    EXPECT_FALSE(s.suspended(utc(7, 12, 0)));  // Sunday 12:00
    EXPECT_TRUE(s.suspended(utc(8, 12, 0)));   // Monday 12:00, Monday's range
    EXPECT_FALSE(s.suspended(utc(8, 21, 30)));
    EXPECT_TRUE(s.suspended(utc(8, 23, 1)));  // minutes count: 23:01 is past 23
    s.unset_day(1);
    EXPECT_FALSE(s.suspended(utc(8, 12, 0)));
}

TEST_F(HourScheduleTest, DaysOutsideTheWeekAreIgnored) {
    HOUR_SCHEDULE s;
    s.clear();
    s.set_day(7, 1, 2);
    s.set_day(-1, 1, 2);
    s.unset_day(9);
    for (int d = 0; d < 7; d++) EXPECT_FALSE(s.has_day(d));
    s.set_day(6, range(3, 4));
    EXPECT_TRUE(s.has_day(6));
    EXPECT_EQ(s.week_days[6].end_hour, 4);
}

}  // namespace
