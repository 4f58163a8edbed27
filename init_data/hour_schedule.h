// Hours of the day during which computing or network use is allowed: one
// range (HOUR_RANGE) and a schedule of an every-day range with optional
// per-weekday overrides (HOUR_SCHEDULE), as the cpu_schedule and net_schedule
// of the user's preferences. Plain values, no shared state.
//
// keldrun reads no schedule: they are parsed and written back with the
// preferences only so that the record round-trips.
#pragma once

constexpr int HOURS_ALWAYS = 7000;
constexpr int HOURS_NEVER = 7001;
constexpr int HOURS_BETWEEN = 7002;

class HOUR_RANGE {
  public:
    bool present = false;
    double start_hour = 0;  // 0 to 24
    double end_hour = 0;

    // Whether work is suspended at `hour` (0 to 24). A start after the end
    // means the allowed range wraps past midnight.
    bool suspended(double hour) const;
    // HOURS_ALWAYS, HOURS_NEVER or HOURS_BETWEEN.
    int mode() const;
};

class HOUR_SCHEDULE {
  public:
    HOUR_RANGE every_day;
    HOUR_RANGE week_days[7];  // 0 = Sunday, as localtime numbers them

    void clear();
    // Days outside 0 to 6 are ignored.
    void set_day(int day, double start, double end);
    void set_day(int day, const HOUR_RANGE& range);
    void unset_day(int day);
    bool has_day(int day) const;
    // At local time `t` (seconds since the epoch): the weekday's range when
    // it has one, else the every-day range.
    bool suspended(double t) const;
};
