// Defaults, parsing (with venues and day schedules) and the two writers of
// the computing preferences.
#include "init_data/global_prefs.h"

#include <cstdio>
#include <cstring>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/xml_lines.h"
#include "lib/xml_reader.h"

// ---- flags

void PREFS_FIELD_FLAGS::clear() {
    memset((void*)this, 0, sizeof *this);
}

void PREFS_FIELD_FLAGS::set_all() {
    memset((void*)this, 1, sizeof *this);
    suspend_cpu_usage = false;
}

bool PREFS_FIELD_FLAGS::any_set() const {
    PREFS_FIELD_FLAGS none;
    return memcmp(this, &none, sizeof none) != 0;
}

bool PREFS_FIELD_FLAGS::any_run_condition_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour ||
           net_start_hour || run_if_user_active || run_on_batteries || start_hour;
}

// ---- defaults

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_schedule.clear();
    net_schedule.clear();
    init();
}

void GLOBAL_PREFS::set_defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_schedule.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_schedule.clear();
    network_wifi_only = false;
    ram_max_used_busy_pct = 0.5;
    ram_max_used_idle_pct = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_pct = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    override_file_present = false;
}

void GLOBAL_PREFS::init() {
    set_defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// ---- parsing

namespace {

using FLAG = bool PREFS_FIELD_FLAGS::*;
// Corrects a value in place; false rejects it (the field keeps its value).
using RULE = bool (*)(double& v);

bool as_read(double&) {
    return true;
}
bool negative_to_zero(double& v) {
    if (v < 0) v = 0;
    return true;
}
bool clamp_percent(double& v) {
    if (v < 0) v = 0;
    if (v > 100) v = 100;
    return true;
}
bool tiny_period_to_default(double& v) {
    if (v < 0.0001) v = 60;
    return true;
}
bool usage_limit(double& v) {
    return v > 0 && v <= 100;
}
bool only_non_negative(double& v) {
    return v >= 0;
}
bool percent_to_fraction(double& v) {
    v /= 100;
    return true;
}
// A RAM limit of 0 would stop every job; it means no limit.
bool ram_percent_to_fraction(double& v) {
    if (v == 0) v = 100;
    v /= 100;
    return true;
}

struct DOUBLE_PREF {
    const char* name;
    double GLOBAL_PREFS::*field;
    FLAG flag;
    RULE rule;
};

#define PREF(name, rule) \
    { #name, &GLOBAL_PREFS::name, &PREFS_FIELD_FLAGS::name, rule }
const DOUBLE_PREF DOUBLE_PREFS[] = {
    PREF(battery_charge_min_pct, as_read),
    PREF(battery_max_temperature, as_read),
    PREF(idle_time_to_run, as_read),
    PREF(suspend_if_no_recent_input, as_read),
    PREF(suspend_cpu_usage, as_read),
    PREF(work_buf_min_days, negative_to_zero),
    PREF(work_buf_additional_days, negative_to_zero),
    PREF(max_ncpus_pct, clamp_percent),
    PREF(disk_interval, negative_to_zero),
    PREF(cpu_scheduling_period_minutes, tiny_period_to_default),
    PREF(disk_max_used_gb, as_read),
    PREF(disk_max_used_pct, as_read),
    PREF(disk_min_free_gb, as_read),
    PREF(vm_max_used_pct, percent_to_fraction),
    PREF(ram_max_used_busy_pct, ram_percent_to_fraction),
    PREF(ram_max_used_idle_pct, ram_percent_to_fraction),
    PREF(max_bytes_sec_up, negative_to_zero),
    PREF(max_bytes_sec_down, negative_to_zero),
    PREF(cpu_usage_limit, usage_limit),
    PREF(daily_xfer_limit_mb, only_non_negative),
};

struct INT_PREF {
    const char* name;
    int GLOBAL_PREFS::*field;
    FLAG flag;
    RULE rule;
};

const INT_PREF INT_PREFS[] = {
    PREF(max_cpus, negative_to_zero),
    PREF(daily_xfer_period_days, only_non_negative),
};

struct BOOL_PREF {
    const char* name;
    bool GLOBAL_PREFS::*field;
    FLAG flag;  // null: never flagged
};

const BOOL_PREF BOOL_PREFS[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &PREFS_FIELD_FLAGS::run_on_batteries},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     &PREFS_FIELD_FLAGS::run_if_user_active},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     &PREFS_FIELD_FLAGS::run_gpu_if_user_active},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     &PREFS_FIELD_FLAGS::leave_apps_in_memory},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     &PREFS_FIELD_FLAGS::confirm_before_connecting},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &PREFS_FIELD_FLAGS::hangup_if_dialed},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     &PREFS_FIELD_FLAGS::dont_verify_images},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr},
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
};
#undef PREF

// The every-day hour fields live inside the schedules.
struct HOUR_PREF {
    const char* name;
    HOUR_SCHEDULE GLOBAL_PREFS::*schedule;
    double HOUR_RANGE::*field;
    FLAG flag;
};

const HOUR_PREF HOUR_PREFS[] = {
    {"start_hour", &GLOBAL_PREFS::cpu_schedule, &HOUR_RANGE::start_hour,
     &PREFS_FIELD_FLAGS::start_hour},
    {"end_hour", &GLOBAL_PREFS::cpu_schedule, &HOUR_RANGE::end_hour, &PREFS_FIELD_FLAGS::end_hour},
    {"net_start_hour", &GLOBAL_PREFS::net_schedule, &HOUR_RANGE::start_hour,
     &PREFS_FIELD_FLAGS::net_start_hour},
    {"net_end_hour", &GLOBAL_PREFS::net_schedule, &HOUR_RANGE::end_hour,
     &PREFS_FIELD_FLAGS::net_end_hour},
};

// Tries every scalar preference; true when the tag was one of them and its
// element has been consumed (whether or not the value was kept).
bool read_scalar_pref(XML_READER& xp, GLOBAL_PREFS& p, PREFS_FIELD_FLAGS& flags) {
    double d = 0;
    for (const DOUBLE_PREF& f : DOUBLE_PREFS) {
        if (!xp.read_double(f.name, d)) continue;
        if (f.rule(d)) {
            p.*f.field = d;
            flags.*f.flag = true;
        }
        return true;
    }
    int i = 0;
    for (const INT_PREF& f : INT_PREFS) {
        if (!xp.read_int(f.name, i)) continue;
        d = i;
        if (f.rule(d)) {
            p.*f.field = (int)d;
            flags.*f.flag = true;
        }
        return true;
    }
    for (const BOOL_PREF& f : BOOL_PREFS) {
        if (!xp.read_bool(f.name, p.*f.field)) continue;
        if (f.flag) flags.*f.flag = true;
        return true;
    }
    for (const HOUR_PREF& f : HOUR_PREFS) {
        if (!xp.read_double(f.name, (p.*f.schedule).every_day.*f.field)) continue;
        flags.*f.flag = true;
        return true;
    }
    if (xp.read_double("mod_time", d)) {
        // A time in the future would make these preferences win every
        // comparison with newer ones.
        double now = now_seconds();
        p.mod_time = d > now ? now : d;
        return true;
    }
    return xp.read_str("source_project", p.source_project, sizeof p.source_project) ||
           xp.read_str("source_scheduler", p.source_scheduler, sizeof p.source_scheduler);
}

}  // namespace

int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                        PREFS_FIELD_FLAGS& flags) {
    init();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, flags);
}

int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 PREFS_FIELD_FLAGS& flags) {
    flags.clear();
    found_venue = false;
    bool in_venue = false, in_matching_venue = false;
    char attrs[1024];
    while (!xp.get_tag(attrs, sizeof attrs)) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_matching_venue) continue;
        } else if (strstr(xp.tag, "venue")) {
            char venue_name[256];
            find_attr(attrs, "name", venue_name, sizeof venue_name);
            in_venue = true;
            if (strcmp(venue_name, host_venue) == 0) {
                set_defaults();
                reset_flags();
                flags.clear();
                found_venue = true;
                in_matching_venue = true;
            }
            continue;
        }
        if (read_scalar_pref(xp, *this, flags)) continue;
        if (xp.match_tag("day_prefs")) {
            int rc = parse_day(xp);
            if (rc) return rc;
            continue;
        }
        xp.skip_element(xp.tag, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool cpu_seen = false, net_seen = false;
    for (;;) {
        if (xp.get_tag()) return ERR_XML_PARSE;
        if (!xp.is_tag) continue;
        if (xp.match_tag("/day_prefs")) break;
        if (xp.read_int("day_of_week", day)) continue;
        if (xp.read_double("start_hour", start) || xp.read_double("end_hour", end)) {
            cpu_seen = true;
            continue;
        }
        if (xp.read_double("net_start_hour", net_start) ||
            xp.read_double("net_end_hour", net_end)) {
            net_seen = true;
            continue;
        }
        xp.skip_element(xp.tag, true, "GLOBAL_PREFS::parse_day");
    }
    if (day < 0 || day > 6) return ERR_XML_PARSE;
    if (cpu_seen) cpu_schedule.set_day(day, start, end);
    if (net_seen) net_schedule.set_day(day, net_start, net_end);
    return 0;
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = open_file(path, "r");
    if (!f) return ERR_FOPEN;
    TEXT_STREAM in;
    in.init_file(f);
    XML_READER xp;
    xp.init(&in);
    PREFS_FIELD_FLAGS flags;
    int rc = parse(xp, host_venue, found_venue, flags);
    fclose(f);
    return rc;
}

// ---- writing

int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature, run_on_batteries,
        run_if_user_active, run_gpu_if_user_active, suspend_if_no_recent_input, suspend_cpu_usage,
        cpu_schedule.every_day.start_hour, cpu_schedule.every_day.end_hour,
        net_schedule.every_day.start_hour, net_schedule.every_day.end_hour, leave_apps_in_memory,
        confirm_before_connecting, hangup_if_dialed, dont_verify_images, work_buf_min_days,
        work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes, disk_interval,
        disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_pct * 100,
        ram_max_used_busy_pct * 100, ram_max_used_idle_pct * 100, idle_time_to_run,
        max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb,
        daily_xfer_period_days, override_file_present, network_wifi_only);
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(TEXT_STREAM& out) const {
    for (int day = 0; day < 7; day++) {
        bool cpu = cpu_schedule.has_day(day), net = net_schedule.has_day(day);
        if (!cpu && !net) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu) {
            const HOUR_RANGE& r = cpu_schedule.week_days[day];
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       r.start_hour, r.end_hour);
        }
        if (net) {
            const HOUR_RANGE& r = net_schedule.week_days[day];
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                r.start_hour, r.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

namespace {

void flagged(TEXT_STREAM& out, bool flag, const char* name, double value) {
    if (flag) out.printf("   <%s>%f</%s>\n", name, value, name);
}
void flagged(TEXT_STREAM& out, bool flag, const char* name, int value) {
    if (flag) out.printf("   <%s>%d</%s>\n", name, value, name);
}
void flagged(TEXT_STREAM& out, bool flag, const char* name, bool value) {
    flagged(out, flag, name, (int)value);
}

}  // namespace

int GLOBAL_PREFS::write_subset(TEXT_STREAM& out, const PREFS_FIELD_FLAGS& f) const {
    if (!f.any_set()) return 0;
    out.printf("<global_preferences>\n");
    flagged(out, f.run_on_batteries, "run_on_batteries", run_on_batteries);
    flagged(out, f.run_if_user_active, "run_if_user_active", run_if_user_active);
    flagged(out, f.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    flagged(out, f.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    flagged(out, f.suspend_if_no_recent_input, "suspend_if_no_recent_input",
            suspend_if_no_recent_input);
    flagged(out, f.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    flagged(out, f.start_hour, "start_hour", cpu_schedule.every_day.start_hour);
    flagged(out, f.end_hour, "end_hour", cpu_schedule.every_day.end_hour);
    flagged(out, f.net_start_hour, "net_start_hour", net_schedule.every_day.start_hour);
    flagged(out, f.net_end_hour, "net_end_hour", net_schedule.every_day.end_hour);
    flagged(out, f.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    flagged(out, f.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    flagged(out, f.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    flagged(out, f.confirm_before_connecting, "confirm_before_connecting",
            confirm_before_connecting);
    flagged(out, f.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    flagged(out, f.dont_verify_images, "dont_verify_images", dont_verify_images);
    flagged(out, f.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    flagged(out, f.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
    flagged(out, f.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    flagged(out, f.max_cpus, "max_cpus", max_cpus);
    flagged(out, f.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
            cpu_scheduling_period_minutes);
    flagged(out, f.disk_interval, "disk_interval", disk_interval);
    flagged(out, f.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    flagged(out, f.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    flagged(out, f.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    flagged(out, f.vm_max_used_pct, "vm_max_used_pct", vm_max_used_pct * 100);
    flagged(out, f.ram_max_used_busy_pct, "ram_max_used_busy_pct", ram_max_used_busy_pct * 100);
    flagged(out, f.ram_max_used_idle_pct, "ram_max_used_idle_pct", ram_max_used_idle_pct * 100);
    flagged(out, f.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    flagged(out, f.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    flagged(out, f.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    flagged(out, f.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    flagged(out, f.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    flagged(out, f.network_wifi_only, "network_wifi_only", network_wifi_only);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
