// The preferences record: defaults, the per-field parse rules and their
// flags, venues, day schedules, both writers and the file reader.
#include "init_data/global_prefs.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "tests/init_data/record_io.h"
#include "tests/test_dir.h"

namespace {

// Builds small XML sections in memory, runs GLOBAL_PREFS::parse over them, and compares the stored
// values, the field flags, the venue result and the return code with what is expected. Most parse
// tests glue element() strings together and hand them to parse_prefs(), which returns all four
// results in one PARSED. The writer tests go the other way: they compare output with literal text,
// or parse it again and write it a second time. Each test makes its own record, so the tests need
// no order among themselves.
struct PARSED {
    GLOBAL_PREFS prefs;
    PREFS_FIELD_FLAGS flags;
    bool found_venue = false;
    int rc = 0;
};

// Parses "<global_preferences>" + inner + its end tag for `venue`.
PARSED parse_prefs(const std::string& inner, const char* venue = "") {
    // A new record and new flags for each call, so no value or flag from an earlier parse can show
    // up in the result.
    PARSED p;
    XML_DOC doc("<global_preferences>\n" + inner + "</global_preferences>\n");
    // parse() starts behind the opening tag and itself consumes everything up to the end tag. The
    // return code is kept rather than asserted here, because some tests expect a failure.
    p.rc = p.prefs.parse(doc.after_start_tag(), venue, p.found_venue, p.flags);
    return p;
}

// The value is inserted as it stands, with no escaping, so a caller that needs & or < in it must
// pass the escaped form. The trailing newline lets several elements be joined with +.
std::string element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">\n";
}

// Parsing sets its own starting values, which differ from those of a newly constructed record.
// Defaults filled in this way raise no flag; flags stand for elements found in the text.
TEST(GlobalPrefsParse, EmptySectionGivesDefaultsAndResetSwitches) {
    PARSED p = parse_prefs("");
    ASSERT_EQ(p.rc, 0);
    const GLOBAL_PREFS& g = p.prefs;
    EXPECT_FALSE(g.run_on_batteries);
    EXPECT_FALSE(g.run_if_user_active);
    EXPECT_FALSE(g.leave_apps_in_memory);
    EXPECT_FALSE(g.confirm_before_connecting);
    EXPECT_FALSE(g.hangup_if_dialed);
    EXPECT_FALSE(g.dont_verify_images);
    // Construction leaves this switch false, so the true seen here comes from parse() itself.
    EXPECT_TRUE(g.network_wifi_only);
    EXPECT_EQ(g.cpu_usage_limit, 100);
    EXPECT_EQ(g.battery_charge_min_pct, 90);
    EXPECT_EQ(g.battery_max_temperature, 40);
    EXPECT_EQ(g.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(g.disk_interval, 60);
    EXPECT_EQ(g.disk_max_used_pct, 90);
    // Exact comparison of a fraction works here because the default is stored directly and not
    // calculated from a percentage.
    EXPECT_EQ(g.disk_min_free_gb, 0.1);
    EXPECT_EQ(g.idle_time_to_run, 3);
    // The two RAM limits and the VM limit are held as fractions, while disk_max_used_pct above is
    // held as a percentage, 90 and not 0.9. Code that mixes them must convert.
    EXPECT_EQ(g.ram_max_used_busy_pct, 0.5);
    EXPECT_EQ(g.ram_max_used_idle_pct, 0.9);
    EXPECT_EQ(g.suspend_cpu_usage, 25);
    EXPECT_EQ(g.vm_max_used_pct, 0.75);
    EXPECT_EQ(g.work_buf_additional_days, 0.5);
    EXPECT_EQ(g.work_buf_min_days, 0.1);
    EXPECT_EQ(g.max_bytes_sec_down, 0);
    EXPECT_EQ(g.mod_time, 0);
    EXPECT_FALSE(p.flags.any_set());
    EXPECT_FALSE(p.found_venue);
}

// Companion to the test above: run_if_user_active and confirm_before_connecting start true and
// network_wifi_only starts false, and a parse of even an empty section reverses all three. Whoever
// changes one set of defaults has to decide about the other as well.
TEST(GlobalPrefs, ConstructionDefaultsBeforeAnyParse) {
    GLOBAL_PREFS g;
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_TRUE(g.confirm_before_connecting);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_EQ(g.cpu_schedule.every_day.end_hour, 0);
}

// One row of the rule table. Pointers to members let a single loop check any double field together
// with its flag. The expected value and the expected flag are separate because a corrected value
// may or may not count as set.
struct DOUBLE_RULE {
    const char* name;
    const char* value;
    double GLOBAL_PREFS::*field;
    bool PREFS_FIELD_FLAGS::*flag;
    // The value after limiting and scaling, not the number in the text: "40" for
    // ram_max_used_idle_pct is stored as 0.4.
    double stored;
    // Compared with the field's own flag and also with any_set().
    bool flagged;
};

// Each row parses a section with a single element, so whatever differs from the defaults was
// caused by that element.
TEST(GlobalPrefsParse, DoubleRules) {
    using G = GLOBAL_PREFS;
    using F = PREFS_FIELD_FLAGS;
    // Bad values are treated in different ways. A cpu_usage_limit of 0 or 150 falls back to 100
    // with no flag, while max_ncpus_pct is limited to 0..100 and flagged, so 250 gives 100 and -3
    // gives 0. A RAM limit of 0 becomes 1.0, but a VM limit of 0 stays 0. A negative
    // max_bytes_sec_up becomes 0 and is flagged; a negative daily_xfer_limit_mb becomes 0 and is
    // not. disk_max_used_gb keeps even -7.
    const DOUBLE_RULE cases[] = {
        {"cpu_usage_limit", "50", &G::cpu_usage_limit, &F::cpu_usage_limit, 50, true},
        {"cpu_usage_limit", "100", &G::cpu_usage_limit, &F::cpu_usage_limit, 100, true},
        {"cpu_usage_limit", "0", &G::cpu_usage_limit, &F::cpu_usage_limit, 100, false},
        {"cpu_usage_limit", "150", &G::cpu_usage_limit, &F::cpu_usage_limit, 100, false},
        {"ram_max_used_busy_pct", "0", &G::ram_max_used_busy_pct, &F::ram_max_used_busy_pct, 1.0,
         true},
        {"ram_max_used_idle_pct", "40", &G::ram_max_used_idle_pct, &F::ram_max_used_idle_pct, 0.4,
         true},
        {"vm_max_used_pct", "80", &G::vm_max_used_pct, &F::vm_max_used_pct, 0.8, true},
        {"vm_max_used_pct", "0", &G::vm_max_used_pct, &F::vm_max_used_pct, 0, true},
        {"max_ncpus_pct", "250", &G::max_ncpus_pct, &F::max_ncpus_pct, 100, true},
        {"max_ncpus_pct", "-3", &G::max_ncpus_pct, &F::max_ncpus_pct, 0, true},
        {"max_ncpus_pct", "75", &G::max_ncpus_pct, &F::max_ncpus_pct, 75, true},
        {"cpu_scheduling_period_minutes", "0", &G::cpu_scheduling_period_minutes,
         &F::cpu_scheduling_period_minutes, 60, true},
        {"cpu_scheduling_period_minutes", "30", &G::cpu_scheduling_period_minutes,
         &F::cpu_scheduling_period_minutes, 30, true},
        {"disk_interval", "-1", &G::disk_interval, &F::disk_interval, 0, true},
        {"work_buf_min_days", "-1", &G::work_buf_min_days, &F::work_buf_min_days, 0, true},
        {"work_buf_additional_days", "-2", &G::work_buf_additional_days,
         &F::work_buf_additional_days, 0, true},
        {"max_bytes_sec_up", "-5", &G::max_bytes_sec_up, &F::max_bytes_sec_up, 0, true},
        {"max_bytes_sec_down", "1e6", &G::max_bytes_sec_down, &F::max_bytes_sec_down, 1e6, true},
        {"daily_xfer_limit_mb", "-1", &G::daily_xfer_limit_mb, &F::daily_xfer_limit_mb, 0, false},
        {"daily_xfer_limit_mb", "500", &G::daily_xfer_limit_mb, &F::daily_xfer_limit_mb, 500, true},
        {"disk_max_used_gb", "-7", &G::disk_max_used_gb, &F::disk_max_used_gb, -7, true},
        {"disk_max_used_pct", "50", &G::disk_max_used_pct, &F::disk_max_used_pct, 50, true},
        {"disk_min_free_gb", "2", &G::disk_min_free_gb, &F::disk_min_free_gb, 2, true},
        {"battery_charge_min_pct", "10", &G::battery_charge_min_pct, &F::battery_charge_min_pct, 10,
         true},
        {"battery_max_temperature", "45", &G::battery_max_temperature, &F::battery_max_temperature,
         45, true},
        {"idle_time_to_run", "5", &G::idle_time_to_run, &F::idle_time_to_run, 5, true},
        {"suspend_if_no_recent_input", "60", &G::suspend_if_no_recent_input,
         &F::suspend_if_no_recent_input, 60, true},
        {"suspend_cpu_usage", "33", &G::suspend_cpu_usage, &F::suspend_cpu_usage, 33, true},
        // A value that is not a number is not read at all.
        {"cpu_usage_limit", "fast", &G::cpu_usage_limit, &F::cpu_usage_limit, 100, false},
    };
    for (const DOUBLE_RULE& c : cases) {
        PARSED p = parse_prefs(element(c.name, c.value));
        // A rejected value is not a parse error: the return code is 0 for the unusable numbers
        // too, and only the flag tells the caller that the setting was not taken.
        ASSERT_EQ(p.rc, 0) << c.name << "=" << c.value;
        // Compared with a small tolerance, because percentages such as 80 are scaled to fractions
        // and the result may differ from the literal 0.8 in its last bits.
        EXPECT_DOUBLE_EQ(p.prefs.*c.field, c.stored) << c.name << "=" << c.value;
        EXPECT_EQ(p.flags.*c.flag, c.flagged) << c.name << "=" << c.value;
        // With one element in the section, any_set() must agree with that element's flag. This
        // catches a rule that raises the flag of a different field.
        EXPECT_EQ(p.flags.any_set(), c.flagged) << c.name << "=" << c.value;
    }
}

TEST(GlobalPrefsParse, IntBoolAndHourFields) {
    // All the fields share one section, which also shows that they don't disturb each other. The
    // empty element <run_on_batteries/> counts as true, just like a value of 1.
    PARSED p =
        parse_prefs(element("max_cpus", "-2") + element("daily_xfer_period_days", "-1") +
                    "<run_on_batteries/>\n" + element("run_if_user_active", "1") +
                    element("run_gpu_if_user_active", "1") + element("leave_apps_in_memory", "1") +
                    element("confirm_before_connecting", "1") + element("hangup_if_dialed", "1") +
                    element("dont_verify_images", "1") + element("network_wifi_only", "0") +
                    element("host_specific", "1") + element("start_hour", "8") +
                    element("end_hour", "17.5") + element("net_start_hour", "1") +
                    element("net_end_hour", "2") + element("source_project", "http://p.example/") +
                    element("source_scheduler", "http://p.example/cgi"));
    ASSERT_EQ(p.rc, 0);
    const GLOBAL_PREFS& g = p.prefs;
    EXPECT_EQ(g.max_cpus, 0);
    // A negative max_cpus is raised to 0 and still counts as set.
    EXPECT_TRUE(p.flags.max_cpus);
    EXPECT_EQ(g.daily_xfer_period_days, 0);
    // A negative period is raised to 0 as well, but is treated as not given. Compare the 30 at the
    // end of this test, which does raise the flag.
    EXPECT_FALSE(p.flags.daily_xfer_period_days);
    EXPECT_TRUE(g.run_on_batteries && g.run_if_user_active && g.run_gpu_if_user_active);
    EXPECT_TRUE(g.leave_apps_in_memory && g.confirm_before_connecting);
    EXPECT_TRUE(g.hangup_if_dialed && g.dont_verify_images && g.host_specific);
    EXPECT_TRUE(p.flags.run_on_batteries && p.flags.run_if_user_active &&
                p.flags.run_gpu_if_user_active && p.flags.leave_apps_in_memory &&
                p.flags.confirm_before_connecting && p.flags.hangup_if_dialed &&
                p.flags.dont_verify_images);
    // Parsing starts with this switch on, so false proves that the element was read.
    EXPECT_FALSE(g.network_wifi_only);
    // The value was stored, yet no flag is raised. Code that looks only at the flags can't tell
    // that this element was present.
    EXPECT_FALSE(p.flags.network_wifi_only);
    // Hours outside a day_prefs block go to the every_day entry. The plain names fill the CPU
    // schedule and the net_ names fill the network schedule, with fractions of an hour allowed.
    EXPECT_EQ(g.cpu_schedule.every_day.start_hour, 8);
    EXPECT_EQ(g.cpu_schedule.every_day.end_hour, 17.5);
    EXPECT_EQ(g.net_schedule.every_day.start_hour, 1);
    EXPECT_EQ(g.net_schedule.every_day.end_hour, 2);
    EXPECT_TRUE(p.flags.start_hour && p.flags.end_hour && p.flags.net_start_hour &&
                p.flags.net_end_hour);
    EXPECT_STREQ(g.source_project, "http://p.example/");
    EXPECT_STREQ(g.source_scheduler, "http://p.example/cgi");

    // Positive values pass through unchanged, so the zeros above come from the handling of
    // negative numbers and not from the fields being ignored.
    PARSED ok = parse_prefs(element("max_cpus", "4") + element("daily_xfer_period_days", "30"));
    EXPECT_EQ(ok.prefs.max_cpus, 4);
    EXPECT_EQ(ok.prefs.daily_xfer_period_days, 30);
    EXPECT_TRUE(ok.flags.daily_xfer_period_days);
}

TEST(GlobalPrefsParse, ModTimeInTheFutureBecomesNow) {
    TEST_CLOCK clock;
    // Puts the test clock in place for both parses. With the real clock, the limit applied to
    // mod_time would change from run to run.
    TEST_CLOCK_SCOPE scope(clock);
    PARSED future = parse_prefs(element("mod_time", "2000000000"));
    // The time in the text lies after the clock's start, so it is cut back to exactly that start.
    // The earlier time below is left alone.
    EXPECT_EQ(future.prefs.mod_time, TEST_CLOCK::start);
    // mod_time describes the record and is not a setting, so reading it raises no flag.
    EXPECT_FALSE(future.flags.any_set());
    PARSED past = parse_prefs(element("mod_time", "900000000"));
    EXPECT_EQ(past.prefs.mod_time, 900000000);
}

// An unknown element is skipped up to its matching end tag. If only the tag itself were passed
// over, the inner cpu_usage_limit would be taken and the limit would become 10.
TEST(GlobalPrefsParse, UnknownElementsAreSkippedWithTheirContents) {
    PARSED p = parse_prefs("stray text\n<other><cpu_usage_limit>10</cpu_usage_limit></other>\n" +
                           element("idle_time_to_run", "9"));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(p.prefs.idle_time_to_run, 9);
}

TEST(GlobalPrefsParse, TruncatedInputFailsAndKeepsWhatWasStored) {
    // The document is built by hand because parse_prefs() would append the end tag that has to be
    // absent here.
    PARSED p;
    XML_DOC doc("<global_preferences>\n<idle_time_to_run>9</idle_time_to_run>\n<disk_");
    EXPECT_EQ(p.prefs.parse(doc.after_start_tag(), "", p.found_venue, p.flags), ERR_XML_PARSE);
    // A failed parse doesn't roll back: the 9 read before the break stays in the record. A caller
    // that needs its old values after a failure must parse into another record.
    EXPECT_EQ(p.prefs.idle_time_to_run, 9);
}

TEST(GlobalPrefsVenues, ChoosesTheVenueOfTheHost) {
    // General settings stand on both sides of the venues: limit 10 and idle time 7 before, limit
    // 40 after. The limit that survives shows which part of the text was used last.
    const std::string text = element("cpu_usage_limit", "10") + element("idle_time_to_run", "7") +
                             "<venue name=\"work\">\n" + element("cpu_usage_limit", "20") +
                             "</venue>\n<venue name=\"home\">\n" +
                             element("cpu_usage_limit", "30") + "</venue>\n" +
                             element("cpu_usage_limit", "40");
    // The venue asked for, and what the record must then hold.
    struct CASE {
        const char* venue;
        double limit;
        double idle;
        bool found;
    } cases[] = {
        // The matching venue starts from the defaults and ends the parse.
        {"home", 30, 3, true},
        {"work", 20, 3, true},
        // No venue matches: the venues are passed over.
        {"", 40, 7, false},
        {"school", 40, 7, false},
    };
    for (const CASE& c : cases) {
        PARSED p = parse_prefs(text, c.venue);
        ASSERT_EQ(p.rc, 0) << c.venue;
        // For "home", limit 10 is read first, the venue resets it and stores 30, and the 40 behind
        // the venue is never reached. For "school", both venues are skipped and 40 replaces 10.
        EXPECT_EQ(p.prefs.cpu_usage_limit, c.limit) << c.venue;
        // An idle time of 3 shows that the general 7 was dropped when the venue matched; 7 shows
        // that no reset took place.
        EXPECT_EQ(p.prefs.idle_time_to_run, c.idle) << c.venue;
        EXPECT_EQ(p.found_venue, c.found) << c.venue;
    }
    // Only the venue's own fields are flagged.
    PARSED home = parse_prefs(text, "home");
    EXPECT_TRUE(home.flags.cpu_usage_limit);
    // The general idle time came before the venue and had raised this flag, so the reset on a
    // match must clear the flags together with the values.
    EXPECT_FALSE(home.flags.idle_time_to_run);
}

// A venue without a name attribute equals the empty venue that parse_prefs() passes by default. A
// host without a venue therefore gets this block, while it passes over named ones as in the test
// above.
TEST(GlobalPrefsVenues, UnnamedVenueMatchesTheEmptyVenue) {
    PARSED p = parse_prefs(element("idle_time_to_run", "7") + "<venue>\n" +
                           element("cpu_usage_limit", "55") + "</venue>\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.found_venue);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 55);
    // The general 7 is discarded in favour of the default, although this venue doesn't mention the
    // field.
    EXPECT_EQ(p.prefs.idle_time_to_run, 3);
    // The matching venue resets the switches as a whole parse does.
    EXPECT_TRUE(p.prefs.network_wifi_only);
}

// Each day_prefs block names its day and may give CPU hours, network hours or both. The two
// schedules are filled independently, so a block with only one kind leaves the other schedule
// without an entry for that day.
TEST(GlobalPrefsDays, DayPrefsFillTheWeekdayEntries) {
    PARSED p = parse_prefs(
        "<day_prefs>\n<day_of_week>2</day_of_week>\n<start_hour>9</start_hour>\n"
        "<end_hour>18</end_hour>\n</day_prefs>\n"
        "<day_prefs>\n<day_of_week>5</day_of_week>\n<net_start_hour>1</net_start_hour>\n"
        "<net_end_hour>4</net_end_hour>\n</day_prefs>\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.prefs.cpu_schedule.has_day(2));
    // The day number is used directly as the index into week_days.
    EXPECT_EQ(p.prefs.cpu_schedule.week_days[2].start_hour, 9);
    EXPECT_EQ(p.prefs.cpu_schedule.week_days[2].end_hour, 18);
    // No net hours were given for day 2, so the network schedule has no entry of its own for it.
    EXPECT_FALSE(p.prefs.net_schedule.has_day(2));
    EXPECT_TRUE(p.prefs.net_schedule.has_day(5));
    EXPECT_EQ(p.prefs.net_schedule.week_days[5].end_hour, 4);
    EXPECT_FALSE(p.prefs.cpu_schedule.has_day(5));
}

// Valid days run from 0 to 6, and the two values tried are the nearest ones outside. Since the
// number serves as an index, a bad one has to be refused and can't simply be stored.
TEST(GlobalPrefsDays, DayOutsideTheWeekFailsTheParse) {
    for (const char* day : {"7", "-1"}) {
        PARSED p = parse_prefs(std::string("<day_prefs><day_of_week>") + day +
                               "</day_of_week><start_hour>1</start_hour></day_prefs>\n" +
                               element("idle_time_to_run", "9"));
        EXPECT_EQ(p.rc, ERR_XML_PARSE) << day;
        // The parse stops at the bad block, so the 9 that follows it is not read and the default
        // remains.
        EXPECT_EQ(p.prefs.idle_time_to_run, 3) << day;
    }
    // A block without day_of_week fails as well; no day is assumed for it.
    PARSED no_day = parse_prefs("<day_prefs><start_hour>1</start_hour></day_prefs>\n");
    EXPECT_EQ(no_day.rc, ERR_XML_PARSE);
}

TEST(GlobalPrefsDays, UnknownTagInDayIsReportedAndSkipped) {
    // Capturing must begin before the parse, because the message is written to stderr while the
    // block is being read.
    testing::internal::CaptureStderr();
    PARSED p = parse_prefs(
        "<day_prefs><day_of_week>0</day_of_week><odd><start_hour>5</start_hour></odd>"
        "</day_prefs>\n");
    // Fetching the text also ends the capture. It comes before the ASSERT so that stderr is
    // restored even when the test stops there.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(err, "Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n");
    // The start_hour sits inside the unknown element and is skipped with it. Day 0 is left without
    // hours and therefore gets no entry.
    EXPECT_FALSE(p.prefs.cpu_schedule.has_day(0));
}

// What the full writer gives for a record that was only constructed. Order, indentation and number
// format all count. Fields held as fractions appear as percentages, so 0.75 becomes 75.000000.
// There is no max_cpus line, because the field is zero. The network_wifi_only line has to stay
// last, since a later test cuts the text there.
const char DEFAULTS_TEXT[] =
    "<global_preferences>\n"
    "   <source_project></source_project>\n"
    "   <mod_time>0.000000</mod_time>\n"
    "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
    "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
    "   <run_on_batteries>0</run_on_batteries>\n"
    "   <run_if_user_active>1</run_if_user_active>\n"
    "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
    "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
    "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
    "   <start_hour>0.000000</start_hour>\n"
    "   <end_hour>0.000000</end_hour>\n"
    "   <net_start_hour>0.000000</net_start_hour>\n"
    "   <net_end_hour>0.000000</net_end_hour>\n"
    "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
    "   <confirm_before_connecting>1</confirm_before_connecting>\n"
    "   <hangup_if_dialed>0</hangup_if_dialed>\n"
    "   <dont_verify_images>0</dont_verify_images>\n"
    "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
    "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
    "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
    "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
    "   <disk_interval>60.000000</disk_interval>\n"
    "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
    "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
    "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
    "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
    "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
    "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
    "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
    "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
    "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
    "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
    "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
    "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
    "   <override_file_present>0</override_file_present>\n"
    "   <network_wifi_only>0</network_wifi_only>\n"
    "</global_preferences>\n";

TEST(GlobalPrefsWrite, FullFormOfTheDefaults) {
    GLOBAL_PREFS g;
    // The record has not been parsed, so run_if_user_active is written as 1 and network_wifi_only
    // as 0, the reverse of what a parse of an empty section leaves.
    EXPECT_EQ(written(g), DEFAULTS_TEXT);
}

TEST(GlobalPrefsWrite, MaxCpusAndDayPrefsFollowTheFields) {
    GLOBAL_PREFS g;
    g.max_cpus = 3;
    // The days are set out of order and spread over both schedules. The writer must give one block
    // for each day in ascending order, 1, 3, 6, with both schedules of day 1 in the same block.
    g.cpu_schedule.set_day(1, 8, 17.25);
    g.net_schedule.set_day(1, 0.5, 6);
    // A range that ends before it starts is written as it is, without being reordered or split.
    g.net_schedule.set_day(3, 22, 6);
    g.cpu_schedule.set_day(6, 1, 2);
    std::string tail = DEFAULTS_TEXT;
    // Keeps only the end of the default text, from the network_wifi_only line on.
    tail = tail.substr(tail.find("   <network_wifi_only>"));
    // The end tag is cut off the tail and added again after the new lines. The search therefore
    // matches only if max_cpus and the day blocks follow network_wifi_only directly, with nothing
    // in between. Hours inside day blocks have two decimals, unlike the six used elsewhere.
    EXPECT_NE(written(g).find(tail.substr(0, tail.find("</global_preferences>")) +
                              "   <max_cpus>3</max_cpus>\n"
                              "   <day_prefs>\n"
                              "      <day_of_week>1</day_of_week>\n"
                              "      <start_hour>8.00</start_hour>\n"
                              "      <end_hour>17.25</end_hour>\n"
                              "      <net_start_hour>0.50</net_start_hour>\n"
                              "      <net_end_hour>6.00</net_end_hour>\n"
                              "   </day_prefs>\n"
                              "   <day_prefs>\n"
                              "      <day_of_week>3</day_of_week>\n"
                              "      <net_start_hour>22.00</net_start_hour>\n"
                              "      <net_end_hour>6.00</net_end_hour>\n"
                              "   </day_prefs>\n"
                              "   <day_prefs>\n"
                              "      <day_of_week>6</day_of_week>\n"
                              "      <start_hour>1.00</start_hour>\n"
                              "      <end_hour>2.00</end_hour>\n"
                              "   </day_prefs>\n"
                              "</global_preferences>\n"),
              std::string::npos);
}

// The flags come from the parse itself, so the output holds just what the input named. It follows
// the writer's order and not the input's: max_bytes_sec_up is given first but comes out after the
// RAM limit.
TEST(GlobalPrefsWrite, SubsetWritesOnlyFlaggedFields) {
    PARSED p = parse_prefs(element("max_bytes_sec_up", "-1") + element("cpu_usage_limit", "50") +
                           element("ram_max_used_busy_pct", "0") + "<run_on_batteries/>\n" +
                           element("max_cpus", "2") + element("start_hour", "8") +
                           "<day_prefs><day_of_week>0</day_of_week><start_hour>1</start_hour>"
                           "<end_hour>2</end_hour></day_prefs>\n");
    ASSERT_EQ(p.rc, 0);
    // The values are the stored ones, not those in the text: the -1 for max_bytes_sec_up was
    // raised to 0, and the RAM limit of 0 became 1.0, which is written as 100.000000. start_hour
    // is written alone because end_hour was not given.
    EXPECT_EQ(printed([&](FILE* f) {
                  TEXT_STREAM out;
                  out.init_file(f);
                  p.prefs.write_subset(out, p.flags);
              }),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <start_hour>8.000000</start_hour>\n"
              "   <max_cpus>2</max_cpus>\n"
              "   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"
              "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
              "   <cpu_usage_limit>50.000000</cpu_usage_limit>\n"
              "   <day_prefs>\n"
              "      <day_of_week>0</day_of_week>\n"
              "      <start_hour>1.00</start_hour>\n"
              "      <end_hour>2.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");

    // The record still holds day 0 and all its values, but with no flag set nothing is written,
    // not even the enclosing tags.
    PREFS_FIELD_FLAGS none;
    EXPECT_EQ(printed([&](FILE* f) {
                  TEXT_STREAM out;
                  out.init_file(f);
                  p.prefs.write_subset(out, none);
              }),
              "");
}

TEST(GlobalPrefsWrite, WrittenPrefsReadBack) {
    GLOBAL_PREFS g;
    snprintf(g.source_project, sizeof g.source_project, "http://p.example/");
    // Must lie in the past, because parse() would replace a future time with the current one and
    // the second text would differ.
    g.mod_time = 1.5e9;
    g.battery_charge_min_pct = 20;
    g.run_on_batteries = g.run_gpu_if_user_active = true;
    g.suspend_if_no_recent_input = 30;
    g.cpu_schedule.every_day.start_hour = 7;
    g.cpu_schedule.every_day.end_hour = 23;
    g.net_schedule.every_day.start_hour = 1;
    g.net_schedule.every_day.end_hour = 5;
    g.leave_apps_in_memory = g.hangup_if_dialed = g.dont_verify_images = true;
    // Within 0..100, as are the other limits here, so that the parse rules leave the values
    // unchanged.
    g.max_ncpus_pct = 50;
    g.vm_max_used_pct = 0.5;
    g.ram_max_used_busy_pct = 0.25;
    g.max_bytes_sec_up = 1000;
    g.max_bytes_sec_down = 2000;
    g.cpu_usage_limit = 80;
    g.daily_xfer_limit_mb = 100;
    g.daily_xfer_period_days = 7;
    g.network_wifi_only = true;
    g.max_cpus = 4;
    g.cpu_schedule.set_day(2, 8, 9.5);
    g.net_schedule.set_day(4, 3, 4);
    const std::string first = written(g);
    PARSED p;
    XML_DOC doc(first);
    // The reader is passed on without after_start_tag(), so the section's own start tag is still
    // ahead and parse() has to get past it.
    ASSERT_EQ(p.prefs.parse(doc.xp, "", p.found_venue, p.flags), 0);
    // Comparing the two texts covers each field the writer emits without listing them. A field
    // that is never written would not be noticed here.
    EXPECT_EQ(written(p.prefs), first);
}

TEST(GlobalPrefsFile, ReadsAFileAndReportsAMissingOne) {
    TEST_DIR dir;
    // Stops the test if no directory could be made, since the paths below depend on it.
    ASSERT_FALSE(dir.path.empty());
    GLOBAL_PREFS g;
    bool found = true;
    // A file that can't be opened has its own error code, so a caller can tell a missing file from
    // a damaged one.
    EXPECT_EQ(g.parse_file(dir.at("missing.xml").c_str(), "", found), ERR_FOPEN);
    dir.write("prefs.xml", "<global_preferences>\n" + element("cpu_usage_limit", "10") +
                               "<venue name=\"home\">" + element("cpu_usage_limit", "20") +
                               "</venue>\n</global_preferences>\n");
    EXPECT_EQ(g.parse_file(dir.at("prefs.xml").c_str(), "home", found), 0);
    EXPECT_TRUE(found);
    // The venue passed to parse_file() reaches the parser: the general limit of 10 gives way to
    // the 20 of "home".
    EXPECT_EQ(g.cpu_usage_limit, 20);
}

TEST(PrefsFieldFlags, SetAllAndTheRunConditionTest) {
    PREFS_FIELD_FLAGS f;
    EXPECT_FALSE(f.any_set());
    f.set_all();
    EXPECT_TRUE(f.any_set());
    // set_all() leaves this flag clear, so a caller that wants the field included must raise it
    // separately.
    EXPECT_FALSE(f.suspend_cpu_usage);
    EXPECT_TRUE(f.work_buf_min_days);
    EXPECT_TRUE(f.battery_charge_min_pct);
    f.clear();
    // disk_interval is a setting that doesn't affect whether work may run, so any_set() and
    // any_run_condition_set() have to give different answers.
    f.disk_interval = true;
    EXPECT_TRUE(f.any_set());
    EXPECT_FALSE(f.any_run_condition_set());
    // Each of these flags must be enough by itself to make the run condition test true.
    bool PREFS_FIELD_FLAGS::*conditions[] = {
        &PREFS_FIELD_FLAGS::cpu_usage_limit,    &PREFS_FIELD_FLAGS::disk_max_used_gb,
        &PREFS_FIELD_FLAGS::end_hour,           &PREFS_FIELD_FLAGS::idle_time_to_run,
        &PREFS_FIELD_FLAGS::net_end_hour,       &PREFS_FIELD_FLAGS::net_start_hour,
        &PREFS_FIELD_FLAGS::run_if_user_active, &PREFS_FIELD_FLAGS::run_on_batteries,
        &PREFS_FIELD_FLAGS::start_hour,
    };
    for (auto flag : conditions) {
        // A new set of flags for each turn, so that a flag raised earlier can't hide one the test
        // fails to look at.
        PREFS_FIELD_FLAGS one;
        one.*flag = true;
        EXPECT_TRUE(one.any_run_condition_set());
    }
}

}  // namespace
