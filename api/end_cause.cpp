// The names of the causes, in the order of the enum.
#include "api/end_cause.h"

#include <string.h>

namespace {

// Maps causes to their verdict-line names and back through one table indexed by the enum value.
// Position is the sole link between the two: index 5 is "guru-meditation" because
// CAUSE_GURU_MEDITATION is 5.
const char* const NAMES[] = {
    "unknown",
    "completed",
    "register-only",
    "premature-shutdown",
    "vm-crashed",
    "guru-meditation",
    "fatal-error",
    "guest-out-of-memory",
    "guest-reported-failure",
    "host-out-of-memory",
    "virtualbox-paused-disk-full",
    "virtualbox-paused-memory-low",
    "virtualbox-paused",
    "vm-saved",
    "client-abort",
    "client-quit",
    "heartbeat-lost",
    "client-gone",
    "signal",
    "lock-held",
    "duration-used-up",
    "job-file-invalid",
    "input-missing",
    "slot-unwritable",
    "configuration-invalid",
    "no-hardware-virtualisation",
    "hardware-virtualisation-disabled",
    "hardware-virtualisation-in-use",
    "vm-needs-hardware-virtualisation",
    "virtualbox-missing",
    "virtualbox-unusable",
    "virtualbox-incompatible",
    "virtualbox-service-crashed",
    "registration-timed-out",
    "vm-already-running",
    "no-process-id",
    "vm-never-online",
    "session-locked",
    "checkpoint-failed",
    "output-not-written",
    "vboxmanage-failed",
    "keldrun-crashed",
};
// Stops the build when the counts differ, but two swapped names would pass, so the order needs
// checking by hand.
static_assert(sizeof NAMES / sizeof NAMES[0] == END_CAUSE_COUNT,
              "every cause needs its name, in the order of the enum");

}  // namespace

const char* end_cause_name(END_CAUSE cause) {
    // Guards the index, since a cast integer may lie outside the table; END_CAUSE_COUNT itself
    // also yields "unknown".
    if (cause < 0 || cause >= END_CAUSE_COUNT) return NAMES[CAUSE_UNKNOWN];
    return NAMES[cause];
}

bool end_cause_from_name(const char* name, END_CAUSE& cause) {
    for (int i = 0; i < END_CAUSE_COUNT; i++) {
        // The match is exact, including case. When nothing matches, cause keeps the value the
        // caller gave it.
        if (strcmp(NAMES[i], name) == 0) {
            cause = static_cast<END_CAUSE>(i);
            return true;
        }
    }
    return false;
}
