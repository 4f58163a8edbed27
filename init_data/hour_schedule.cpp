// Hour ranges and the weekly schedule built from them.
#include "init_data/hour_schedule.h"

#include <ctime>

// Decides whether an hour falls outside an allowed range, and picks the weekday's range or the
// every-day one for a given local time.
bool HOUR_RANGE::suspended(double hour) const {
    double s = start_hour, e = end_hour;
    if (s == e || (s == 0 && e == 24)) return false;
    if (s == 24 && e == 0) return true;
    // With 9 to 17, hour 17 is still allowed and 17.5 is suspended.
    if (s < e) return hour < s || hour > e;
    // With 22 to 6, hour 23 is allowed, while 6 and 12 are suspended.
    return e <= hour && hour < s;
}

int HOUR_RANGE::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return HOURS_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return HOURS_NEVER;
    return HOURS_BETWEEN;
}

void HOUR_SCHEDULE::clear() {
    every_day = HOUR_RANGE();
    for (HOUR_RANGE& r : week_days) r = HOUR_RANGE();
}

void HOUR_SCHEDULE::set_day(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    week_days[day].present = true;
    week_days[day].start_hour = start;
    week_days[day].end_hour = end;
}

void HOUR_SCHEDULE::set_day(int day, const HOUR_RANGE& range) {
    // The range's own present flag is ignored; the day becomes present regardless.
    set_day(day, range.start_hour, range.end_hour);
}

void HOUR_SCHEDULE::unset_day(int day) {
    if (day < 0 || day > 6) return;
    // The hours stay stored but has_day() now hides them.
    week_days[day].present = false;
}

bool HOUR_SCHEDULE::has_day(int day) const {
    return day >= 0 && day <= 6 && week_days[day].present;
}

bool HOUR_SCHEDULE::suspended(double t) const {
    time_t seconds = (time_t)t;
    struct tm local;
    if (!localtime_r(&seconds, &local)) return every_day.suspended(0);
    // Fractional hours: 13:30:00 gives 13.5.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.0;
    const HOUR_RANGE& range = has_day(local.tm_wday) ? week_days[local.tm_wday] : every_day;
    return range.suspended(hour);
}
