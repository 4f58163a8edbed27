// The runtime errors VirtualBox raises of its own accord while a VM runs,
// with their flags, texts and the releases that raise them: read by the
// scenario (which ids a release knows) and by the VM process (what it logs).
#pragma once

#include <string>

#include "scenario.h"

namespace vboxstub {

// VMSETRTERR_FLAGS_FATAL, _SUSPEND and _NO_WAIT are bits 0, 1 and 2.
constexpr unsigned kRuntimeErrorFatal = 0x1, kRuntimeErrorSuspend = 0x2, kRuntimeErrorNoWait = 0x4;

struct KNOWN_RUNTIME_ERROR {
    const char* id;
    unsigned flags;
    const char* device_line;  // the device's own LogRel line before it raises, or null
    int since_major, since_minor;
    const char* message;
};

const KNOWN_RUNTIME_ERROR* find_runtime_error(const std::string& id);
// Whether the scenario's release raises this id itself.
bool release_raises(const SCENARIO& sc, const std::string& id);

}  // namespace vboxstub
