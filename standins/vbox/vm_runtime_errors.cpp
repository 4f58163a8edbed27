// Runtime errors of the stand-in VM process: the host conditions under which
// VirtualBox suspends the VM itself (disk full, memory low, ...), and fatal
// runtime errors that leave it in FATAL_ERROR. A condition starts at a guest
// time and lasts a number of host seconds; while it lasts, a resumed VM is
// suspended again at once, as VirtualBox retries the failed request on resume
// (DrvVD.cpp drvvdResume clears fRedo; EM.cpp retries the allocation).
#include <cstdio>

#include "runtime_errors.h"
#include "util.h"
#include "vm_process.h"

namespace vboxstub {

namespace {

std::string flags_text(unsigned flags) {
    char buf[16];
    snprintf(buf, sizeof buf, "%#x", flags);  // VM.cpp's "%#x"
    return buf;
}

// VM.cpp's vmR3SetRuntimeErrorCommon: its own line, the action the flags ask
// for, then the callbacks, of which Console's logs the error
// (ConsoleImpl.cpp i_atVMRuntimeErrorCallback).
void raise(VM_PROCESS& vm, const std::string& id, unsigned flags, const std::string& message) {
    vm.log("VM: Raising runtime error '" + id + "' (fFlags=" + flags_text(flags) + ")");
    if (flags & kRuntimeErrorFatal) {
        // Only a running VM can go to FATAL_ERROR (vmR3SetRuntimeErrorChangeState).
        if (vm.vmm_state == "RUNNING" || vm.vmm_state == "RUNNING_LS") {
            vm.vmm(vm.vmm_state == "RUNNING" ? "FATAL_ERROR" : "FATAL_ERROR_LS");
            // Console has no state of its own for it and shows "Paused".
            vm.set_state("paused", "Paused");
        }
    } else if ((flags & kRuntimeErrorSuspend) && vm.vmm_state == "RUNNING") {
        vm.vmm("SUSPENDING");
        vm.vmm("SUSPENDED");
        vm.set_state("paused", "Paused");
    }
    vm.log(std::string("Console: VM runtime error: fatal=") +
           ((flags & kRuntimeErrorFatal) ? "true" : "false") + ", errorID=" + id + " message=\"" +
           message + "\"");
    vm.publish();
}

}  // namespace

void raise_fatal_runtime_error(VM_PROCESS& vm, const std::string& id, const std::string& message) {
    const KNOWN_RUNTIME_ERROR* k = find_runtime_error(id);
    std::string text = !message.empty() ? message : k ? k->message : "No message!";
    raise(vm, id, kRuntimeErrorFatal, text);
}

void start_condition(VM_PROCESS& vm, const std::string& id, double seconds) {
    HOST_CONDITION c;
    c.id = id;
    c.until = seconds > 0 ? vm.elapsed() + seconds : -1;
    vm.conditions.push_back(c);
}

// Called every tick before the guest runs: clears the conditions that are
// over and suspends a running VM for the first one that lasts.
void check_conditions(VM_PROCESS& vm) {
    double now = vm.elapsed();
    for (size_t i = 0; i < vm.conditions.size();) {
        if (vm.conditions[i].until >= 0 && now >= vm.conditions[i].until) {
            vm.conditions.erase(vm.conditions.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    if (vm.conditions.empty() || vm.state != "running" || vm.vmm_state != "RUNNING") return;
    const KNOWN_RUNTIME_ERROR* k = find_runtime_error(vm.conditions.front().id);
    if (!k) return;
    if (k->device_line) vm.log(k->device_line);
    raise(vm, k->id, k->flags, k->message);
}

}  // namespace vboxstub
