// Guest hand-off, port reports and throttles.
#include "wrapper/guest_handoff.h"

#include <stdio.h>

#include <string>

#include "api/app_init_data.h"
#include "lib/file_helpers.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/client_link.h"
#include "wrapper/handoff_text.h"
#include "wrapper/job_description.h"

// Carries values between the client's side and the VM: the init data goes in through the floppy,
// ports come out as a report file and a call to the client, and preferences become limits on the
// VM. The two port reports read their ports from the VM object, so these must be set before the
// call; a port of 0 means there is nothing to report.
void send_init_data_to_floppy(const APP_INIT_DATA& aid, const JOB_DESCRIPTION& job,
                              VIRTUAL_MACHINE& vm) {
    if (!vm.settings.enable_floppyio) return;
    std::string text;
    if (job.enable_vorn_dataformat) {
        text = environment_handoff_text(aid.user_name, aid.authenticator, aid.userid, aid.hostid,
                                        aid.user_total_credit, aid.host_total_credit);
    } else if (load_file_string("init_data.xml", text, 0, false) != 0) {
        // The floppy is still written below, with an empty text instead of a partly read one.
        text.clear();
        log_msg("can't write init_data.xml to floppy abstration device\n");
    }
    vm.write_floppy(text);
}

// The report goes out even when its file cannot be written: the client's
// address is what the volunteer uses, the file only records it.
static void write_report_file(const char* name, const std::string& text) {
    FILE* f = open_file(name, "w");
    if (!f || fputs(text.c_str(), f) < 0) {
        log_msg("WARNING: can't write %s\n", name);
    }
    // stdio buffers the text, so a full disk may show only when the file is closed.
    if (f && fclose(f) != 0) log_msg("WARNING: can't write %s\n", name);
}

void report_port_forward(const VIRTUAL_MACHINE& vm, CLIENT_LINK& client) {
    if (vm.settings.pf_guest_port == 0 || vm.pf_host_port == 0) return;
    write_report_file("vbox_port_forward.xml",
                      port_forward_xml(vm.pf_host_port, vm.settings.pf_guest_port));
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    client.web_graphics_url(url);
}

void report_remote_desktop(const VIRTUAL_MACHINE& vm, CLIENT_LINK& client) {
    if (vm.remote_desktop_port == 0) return;
    write_report_file("vbox_remote_desktop.xml", remote_desktop_xml(vm.remote_desktop_port));
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    client.remote_desktop_addr(addr);
}

void apply_throttles(const APP_INIT_DATA& aid, VIRTUAL_MACHINE& vm) {
    const GLOBAL_PREFS& prefs = aid.global_preferences;
    vm.set_cpu_cap(cpu_cap_percent(prefs.cpu_usage_limit));
    double limit = network_limit_bytes(prefs.max_bytes_sec_down, prefs.max_bytes_sec_up);
    // With no limit in the preferences the VM's network setting is not touched.
    if (limit == 0) return;
    // The VM takes kilobytes: 512000 bytes per second become 500.
    double kilobytes = limit / 1024;
    if (!(kilobytes < 2147483647.0)) kilobytes = 2147483647.0;  // no overflow, NaN included
    vm.set_network_limit(static_cast<int>(kilobytes));
}
