// The texts the wrapper hands over: the guest's environment lines, the two
// report files for the client, and the throttle values derived from the
// user's preferences. Pure functions, any thread.
#pragma once

#include <string>

// Six "KAVRO_...=value\n" lines, integers with "%d", credits with "%.17g".
std::string environment_handoff_text(const std::string& user_name, const std::string& authenticator,
                                     int userid, int hostid, double user_total_credit,
                                     double host_total_credit);

std::string port_forward_xml(int host_port, int guest_port);
std::string remote_desktop_xml(int host_port);

// CPU execution cap in percent: 0 means no limit (100), at least 1.
int cpu_cap_percent(double cpu_usage_limit);

// Bandwidth limit in bytes per second: the smaller of the two non-zero
// limits, 0 when both are 0.
double network_limit_bytes(double max_bytes_sec_down, double max_bytes_sec_up);
