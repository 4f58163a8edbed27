// Throttles of the running VM (CPU cap, network bandwidth, network cable) and
// its network traffic counters.
#include "lib/log_line.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "vm/vm_output_parsing.h"

namespace {

// Builds VBoxManage commands that throttle the VM or read its traffic counters, and runs each
// through run_vbm_command, whose result code goes back to the caller. The setters are independent
// of each other; the CPU cap and the cable also leave their value in a member of the VM object.
// Both traffic readers share one helper, which writes the caller's total only when the command
// succeeds, so after a failure bytes keeps its old value.
int read_counters(const std::string& vm, const char* pattern, const char* item, double& bytes) {
    VBM_COMMAND c;
    c.lit("debugvm \"").val(vm).lit("\" ").lit("statistics --pattern \"").lit(pattern).lit("\" ");
    std::string output;
    int rc = run_vbm_command(c, output, item, VBM_CHECKED);
    if (rc != 0) return rc;
    bytes = sum_statistics_counters(output);
    return 0;
}

}  // namespace

// A limit of 0 lifts the throttle: bandwidthctl gets 1024G in its place, while the older nicspeed1
// branch passes the 0 itself. With 512, the two branches send "--limit 512K" and "--nicspeed1
// 512".
int VIRTUAL_MACHINE::set_network_limit(int kilobytes) {
    if (kilobytes == 0) {
        log_msg("Setting network throttle for VM. (1024GB)\n");
    } else {
        log_msg("Setting network throttle for VM. (%dKB)\n", kilobytes);
    }
    VBM_COMMAND c;
    const char* item;
    if (vbox_version_above(4, 2, 0)) {
        // The limit belongs to a bandwidth group named after the VM plus "_net"; "set" changes an
        // existing group and creates none.
        c.lit("bandwidthctl \"").val(vm_name).lit("\" ").lit("set \"").val(vm_name).lit("_net\" ");
        if (kilobytes == 0) {
            c.lit("--limit 1024G ");
            item = "network throttle (set default value)";
        } else {
            c.lit("--limit ").val(kilobytes).lit("K ");
            item = "network throttle (set)";
        }
    } else {
        c.lit("modifyvm \"").val(vm_name).lit("\" ").lit("--nicspeed1 ").val(kilobytes).lit(" ");
        item = "network throttle";
    }
    std::string output;
    return run_vbm_command(c, output, item, VBM_CHECKED);
}

int VIRTUAL_MACHINE::set_cpu_cap(int percent) {
    log_msg("Setting CPU throttle for VM. (%d%%)\n", percent);
    if (percent == cpu_cap) return 0;  // the VM has it already
    VBM_COMMAND c;
    c.lit("controlvm \"").val(vm_name).lit("\" ").lit("cpuexecutioncap ").val(percent).lit(" ");
    std::string output;
    int rc = run_vbm_command(c, output, "CPU throttle", VBM_CHECKED);
    // After a failure the cap in force is unknown, so 0 is stored: if 50 fails, a repeated call
    // with 50 sends the command again instead of returning early.
    cpu_cap = rc == 0 ? percent : 0;
    return rc;
}

int VIRTUAL_MACHINE::set_network_cable(bool enabled) {
    // Set before the command runs, so it holds the requested state even when the command fails.
    network_suspended = !enabled;
    log_msg(enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
    VBM_COMMAND c;
    if (online()) {
        // VirtualBox refuses modifyvm while the VM runs (its session is
        // locked); a running VM's cable is switched through controlvm.
        c.lit("controlvm \"").val(vm_name).lit("\" ");
        c.lit(enabled ? "setlinkstate1 on " : "setlinkstate1 off ");
    } else {
        c.lit("modifyvm \"").val(vm_name).lit("\" ");
        c.lit(enabled ? "--cableconnected1 on " : "--cableconnected1 off ");
    }
    std::string output;
    return run_vbm_command(c, output, enabled ? "enable network" : "disable network", VBM_CHECKED);
}

// The * in the pattern covers every device instance, so the counters of several adapters go into
// one total.
int VIRTUAL_MACHINE::read_bytes_received(double& bytes) {
    return read_counters(vm_name, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VIRTUAL_MACHINE::read_bytes_sent(double& bytes) {
    return read_counters(vm_name, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}
