// GLOBAL_PREFS: the user's computing preferences from the
// "global_preferences" section of init_data.xml (or a preferences file):
// when and how hard to compute, disk, memory and network limits, work
// buffering.
//
// keldrun reads: cpu_usage_limit (the VM's CPU cap), max_bytes_sec_down and
// max_bytes_sec_up (its network bandwidth limit), daily_xfer_limit_mb
// (whether the VM's network bytes are counted and reported). Every other
// field, the hour schedules included, is parsed and written back only so
// that the record round-trips.
//
// Parsing corrects or ignores out-of-range values per field without a
// message, honours venues (alternative sets chosen by the host's venue name)
// and per-weekday hour ranges, and records in PREFS_FIELD_FLAGS which fields
// it stored. Parsers return 0, or ERR_XML_PARSE at a premature end of input,
// a malformed token or a day outside 0 to 6 (what was stored stays).
// Writers always return 0. Plain values, no shared state; parsing reads the
// clock (now_seconds) to cap mod_time.
#pragma once

#include "init_data/hour_schedule.h"

class XML_READER;
class TEXT_STREAM;

// Which preferences a parse stored; one flag per preference.
class PREFS_FIELD_FLAGS {
  public:
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    PREFS_FIELD_FLAGS() { clear(); }
    void clear();
    // Every flag but suspend_cpu_usage.
    void set_all();
    bool any_set() const;
    // Any of the flags that decide whether and when work runs.
    bool any_run_condition_set() const;
};

class GLOBAL_PREFS {
  public:
    double mod_time;  // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOUR_SCHEDULE cpu_schedule;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // bytes per second
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOUR_SCHEDULE net_schedule;
    bool network_wifi_only;
    double ram_max_used_busy_pct;  // fractions, written as percent
    double ram_max_used_idle_pct;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_pct;  // fraction, written as percent
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;

    GLOBAL_PREFS();
    // Defaults for every preference; source texts, mod_time and host_specific stay.
    void set_defaults();
    // set_defaults() and the source texts, mod_time and host_specific too.
    void init();
    // The flags an absent element should leave at these values after a parse.
    void reset_flags();
    // Reader just after the "global_preferences" start tag (or at the start of
    // a preferences file). host_venue "" selects a venue without a name.
    int parse(XML_READER& xp, const char* host_venue, bool& found_venue, PREFS_FIELD_FLAGS& flags);
    // Like parse() but on top of the current values.
    int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                       PREFS_FIELD_FLAGS& flags);
    // Reader just after a "day_prefs" start tag.
    int parse_day(XML_READER& xp);
    // ERR_FOPEN when the file cannot be opened.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);
    int write(TEXT_STREAM& out) const;
    // Only the flagged fields, and nothing at all when no flag is set.
    int write_subset(TEXT_STREAM& out, const PREFS_FIELD_FLAGS& flags) const;
    void write_day_prefs(TEXT_STREAM& out) const;
};
