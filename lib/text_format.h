// Formatters for times, durations and byte counts in messages.
//
// Functions that take a buffer and its length always NUL-terminate it when
// the length is positive and never write past it. Times are wall-clock
// seconds since the epoch, shown in local time. The two functions returning
// a pointer use a per-thread buffer that the next call on the same thread
// overwrites.
#pragma once

#include <string>

// "%uh%02um%02us%02u": hours, minutes, seconds and hundredths. Negative
// input counts as 0.
void secs_to_hmsf(double secs, char* buf, int len);
// Local time as "%4d%02d%02d%02d%02d%02d" (year, month, ... second).
void time_to_compact_string(double t, char* buf, int len);
// Local "%Y-%m-%d %H:%M:%S" with ".%04d" ten-thousandths of a second.
const char* precise_time_to_string(double t);
// Local "%d-%b-%Y %H:%M:%S", or "---" for the time 0.
const char* time_to_string(double t);
// "N days HH:MM:SS", "HH:MM:SS", "00:MM:SS" or "00:00:SS".
std::string duration_string(double secs);

// Units of a time span, from the largest down.
enum TIME_SPAN_UNIT { SPAN_YEARS, SPAN_DAYS, SPAN_HOURS, SPAN_MINUTES, SPAN_SECONDS };
// A span given in days (a year is 365.25 days) as text such as
// "1 day 12.50 hr ". Units above the first non-zero one are left out, the
// `precision` unit is shown with its fraction, smaller units are left out.
// Returns 0, or ERR_NULL for a negative span or a null buffer.
int time_span_to_string(double days, TIME_SPAN_UNIT precision, char* buf, int len);

// A byte count in units of 1024 ("%0.2f MB", ... "%0.0f bytes"). With a
// total greater than 0 the pair "done/total" is shown in the total's unit.
void nbytes_to_string(double nbytes, double total, char* buf, int len);
