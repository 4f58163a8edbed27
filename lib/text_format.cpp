// Time, duration and size formatters.
#include "lib/text_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"

namespace {

// Formats times, durations and byte counts as text for messages. Clock times pass through
// local_time(), which cuts the value to whole seconds and reports failure so that each caller can
// substitute its own fallback text. Durations are split by integer division and remainder, while
// spans and byte counts pick their units by size from a table ordered from the largest down. The
// functions returning a pointer share one buffer per function and thread, so a result must be used
// or copied before the next call.
bool local_time(double t, struct tm& out) {
    time_t secs = (time_t)t;
    return localtime_r(&secs, &out) != nullptr;
}

}  // namespace

void secs_to_hmsf(double secs, char* buf, int len) {
    if (len <= 0) return;
    if (!(secs > 0)) secs = 0;  // also catches NaN
    // Counted in hundredths so the fraction cannot round up to 100.
    unsigned long long total = (unsigned long long)(secs * 100);
    // For 3661.5 seconds total is 366150, giving 50 hundredths and 3661 whole seconds, printed as
    // "1h01m01s50".
    unsigned hundredths = (unsigned)(total % 100);
    unsigned long long whole = total / 100;
    snprintf(buf, (size_t)len, "%uh%02um%02us%02u", (unsigned)(whole / 3600),
             (unsigned)(whole / 60 % 60), (unsigned)(whole % 60), hundredths);
}

void time_to_compact_string(double t, char* buf, int len) {
    if (len <= 0) return;
    struct tm tm {};
    if (!local_time(t, tm)) {
        buf[0] = 0;
        return;
    }
    snprintf(buf, (size_t)len, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* precise_time_to_string(double t) {
    static thread_local char buf[64];
    // floor rather than a cast keeps the fraction from going negative for times before the epoch.
    double whole = floor(t);
    int fraction = (int)lround((t - whole) * 10000);
    // Rounding can reach a full second: 1.99996 gives 10000 here, which would print five digits,
    // so it is carried over to second 2 with fraction 0.
    if (fraction >= 10000) {
        whole += 1;
        fraction = 0;
    }
    struct tm tm {};
    if (!local_time(whole, tm)) return "";
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf + n, sizeof buf - n, ".%04d", fraction);
    return buf;
}

const char* time_to_string(double t) {
    static thread_local char buf[64];
    if (t == 0) return "---";
    struct tm tm {};
    if (!local_time(t, tm)) return "---";
    strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

std::string duration_string(double secs) {
    // Fractions are dropped, and negative or NaN input becomes 0. For example, 90061 seconds
    // splits into 1 day, 1 hour, 1 minute and 1 second, shown as "1 days 01:01:01".
    long total = secs > 0 ? (long)secs : 0;
    long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60,
         seconds = total % 60;
    char buf[64];
    if (days) {
        snprintf(buf, sizeof buf, "%d days %02d:%02d:%02d", (int)days, (int)hours, (int)minutes,
                 (int)seconds);
    } else if (hours) {
        snprintf(buf, sizeof buf, "%02d:%02d:%02d", (int)hours, (int)minutes, (int)seconds);
    } else if (minutes) {
        snprintf(buf, sizeof buf, "00:%02d:%02d", (int)minutes, (int)seconds);
    } else {
        snprintf(buf, sizeof buf, "00:00:%02d", (int)seconds);
    }
    return buf;
}

namespace {

struct SPAN_UNIT {
    double seconds;
    const char* whole_format;
    const char* fraction_format;
    bool plural;
};

// Indexed by TIME_SPAN_UNIT, so the rows must keep the order of that enum.
const SPAN_UNIT SPAN_UNITS[] = {
    {365.25 * 86400, "%d yr ", "%.3f yr ", false},
    {86400, "%d day%s ", "%.2f day%s ", true},
    {3600, "%d hr ", "%.2f hr ", false},
    {60, "%d min ", "%.2f min ", false},
    {1, "%d sec ", "%.2f sec ", false},
};

}  // namespace

int time_span_to_string(double days, TIME_SPAN_UNIT precision, char* buf, int len) {
    // Written as a negated comparison so that NaN is refused along with negative spans.
    if (!buf || len <= 0 || !(days >= 0)) return ERR_NULL;
    char parts[5][64] = {{0}};
    double rest = days * 86400;
    bool started = false;
    for (int unit = SPAN_YEARS; unit <= (int)precision; unit++) {
        const SPAN_UNIT& u = SPAN_UNITS[unit];
        if (unit == (int)precision) {
            double value = rest / u.seconds;
            const char* s = u.plural && value != 1.0 ? "s" : "";
            // Formats without "%s" ignore the extra argument, so one call serves every row.
            snprintf(parts[unit], sizeof parts[unit], u.fraction_format, value, s);
            break;
        }
        int whole = (int)(rest / u.seconds);
        // The remainder passes to the next smaller unit. For 1.5 days at hour precision, rest goes
        // from 129600 to 43200 after the day, and the hours come out as "12.00 hr ".
        rest -= whole * u.seconds;
        // Leading zero units are skipped, but once a unit has been shown, later zeros are kept, as
        // in "1 yr 0 days ".
        if (!whole && !started) continue;
        started = true;
        const char* s = u.plural && whole != 1 ? "s" : "";
        snprintf(parts[unit], sizeof parts[unit], u.whole_format, whole, s);
    }
    snprintf(buf, (size_t)len, "%s%s%s%s%s", parts[0], parts[1], parts[2], parts[3], parts[4]);
    return 0;
}

void nbytes_to_string(double nbytes, double total, char* buf, int len) {
    if (len <= 0) return;
    const double KB = 1024.0, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    struct {
        double size;
        const char* name;
    } units[] = {{TB, "TB"}, {GB, "GB"}, {MB, "MB"}, {KB, "KB"}};
    // The total picks the unit for both numbers so they compare directly: 512 of 2048 reads
    // "0.50/2.00 KB".
    double chooser = total > 0 ? total : nbytes;
    char text[256];
    // The text in bytes stands when the chooser is below 1 KB and no unit matches.
    snprintf(text, sizeof text, total > 0 ? "%0.0f/%0.0f bytes" : "%0.0f bytes", nbytes, total);
    for (const auto& u : units) {
        if (chooser < u.size) continue;
        if (total > 0) {
            snprintf(text, sizeof text, "%0.2f/%0.2f %s", nbytes / u.size, total / u.size, u.name);
        } else {
            snprintf(text, sizeof text, "%0.2f %s", nbytes / u.size, u.name);
        }
        break;
    }
    strlcpy(buf, text, (size_t)len);
}
