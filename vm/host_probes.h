// What the host's kernel says about hardware virtualisation, for
// "--check-host": the processor's VT-x/AMD-V flag, a loaded KVM module, the
// kernel release and whether KVM takes VT-x as soon as it is loaded (Linux
// 6.12 and later do by default, and VirtualBox then cannot start a VM).
//
// Seam: every file is read below a root directory, "" (the real /proc and
// /sys) unless a test points it at a fixture tree. Nothing here reports an
// error: an unreadable file answers "not known". Main thread only.
#pragma once

#include <string>

void set_host_probe_root(const std::string& root);

// "vmx" (Intel VT-x) or "svm" (AMD-V) when /proc/cpuinfo's flags hold one;
// else "hypervisor" when this computer is itself a virtual machine, "" when
// not, "?" when the file cannot be read.
std::string cpu_virtualization_flag();

// "kvm_intel" or "kvm_amd" when /proc/modules lists it, else "".
std::string loaded_kvm_module();

// The kernel release's major and minor numbers; false when unreadable.
bool kernel_release(int& major, int& minor);

// 1 when KVM enables virtualisation at load, 0 when not, -1 when unknown
// (the parameter does not exist on kernels before 6.12).
int kvm_enables_virt_at_load();
