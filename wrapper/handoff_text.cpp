// Hand-off texts and throttle values.
#include "wrapper/handoff_text.h"

#include <stdio.h>

// Turns values into the texts and numbers that guest_handoff passes on, without touching a file or
// the VM. The environment text grows line by line, its numbers through format_line, which takes
// them as double and casts back to int for "%d"; a double holds a 32-bit id exactly.
static std::string format_line(const char* key, const char* fmt, double v, bool integer) {
    char buf[128];
    if (integer) {
        snprintf(buf, sizeof(buf), fmt, static_cast<int>(v));
    } else {
        snprintf(buf, sizeof(buf), fmt, v);
    }
    return std::string(key) + buf + "\n";
}

std::string environment_handoff_text(const std::string& user_name, const std::string& authenticator,
                                     int userid, int hostid, double user_total_credit,
                                     double host_total_credit) {
    std::string text = "KAVRO_USERNAME=" + user_name + "\n";
    text += "KAVRO_AUTHENTICATOR=" + authenticator + "\n";
    text += format_line("KAVRO_USERID=", "%d", userid, true);
    text += format_line("KAVRO_HOSTID=", "%d", hostid, true);
    // Seventeen significant digits let the reader get back the same double.
    text += format_line("KAVRO_USER_TOTAL_CREDIT=", "%.17g", user_total_credit, false);
    text += format_line("KAVRO_HOST_TOTAL_CREDIT=", "%.17g", host_total_credit, false);
    return text;
}

std::string port_forward_xml(int host_port, int guest_port) {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n    "
             "<guest_port>%d</guest_port>\n  </rule>\n</port_forwarding>\n",
             host_port, guest_port);
    return buf;
}

std::string remote_desktop_xml(int host_port) {
    char buf[128];
    snprintf(buf, sizeof(buf), "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
             host_port);
    return buf;
}

int cpu_cap_percent(double cpu_usage_limit) {
    double v = cpu_usage_limit;
    // Zero must be handled before the lower bound, which would turn "no limit" into 1. So 0 gives
    // 100, 0.4 gives 1, 57.9 gives 57 and 250 gives 100.
    if (v == 0) v = 100;
    if (!(v >= 1)) v = 1;  // below 1, or NaN
    if (v > 100) v = 100;
    return static_cast<int>(v);
}

double network_limit_bytes(double down, double up) {
    // 300 and 500 give 300, 300 and 0 give 300, 0 and 500 fall through to 500.
    if (down != 0 && (up == 0 || up > down)) return down;
    return up;
}
