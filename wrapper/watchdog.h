// The watchdog: a small process that keeps the VM from outliving keldrun.
//
// VirtualBox's service starts the VM process, so nothing ends the VM when
// keldrun is killed (SIGKILL from a client's time-out or the kernel's
// out-of-memory killer). Before keldrun starts the VM it starts the watchdog,
// outside its process group and process tree (two forks and a new session),
// as "keldrun --watchdog ...". The watchdog holds one end of a socket pair
// whose other end only keldrun holds, and waits on it, at no cost:
//
// - keldrun's orderly end (every exit that goes through exit()) writes one
//   byte first: the watchdog ends and does nothing;
// - end of file without that byte means keldrun died: the watchdog powers
//   the VM off at once, keeping it registered for the job's restart, then
//   waits a bounded time (WATCHDOG_WAIT_SECONDS) for either a keldrun that
//   takes the slot again (it ends) or the slot going away (the client gave
//   the job up: it unregisters the VM and closes its media, then ends).
//
// The watchdog holds no descriptor of keldrun's (lock file, log, the
// client's shared memory) but its socket and its own lock on
// "vbox_watchdog.lock", which it holds for its whole life: a keldrun that
// starts in the slot waits for that lock before it touches the VM, so the
// two never work on the VM at once. Main thread only.
#pragma once

#include <string>

extern const char* const WATCHDOG_ARG;            // "--watchdog"
extern const char* const WATCHDOG_LOCK_FILENAME;  // "vbox_watchdog.lock"

// Seconds the watchdog waits after keldrun's death for a restart or for the
// slot to go away; KELDRUN_TEST_WATCHDOG_WAIT sets another bound.
constexpr double WATCHDOG_WAIT_SECONDS = 600;

// What the watchdog looks after; every path is absolute.
struct WATCHDOG_TARGET {
    std::string slot;
    std::string vm_name;
    std::string disk_image;
    std::string floppy_image;  // empty without a floppy
};

// Waits up to bound seconds for the watchdog of an earlier run in the slot
// to finish its work on the VM. True when none is left working.
bool wait_for_earlier_watchdog(const std::string& slot, double bound);

// Starts the watchdog for target, once per run. False (and a log line) when
// it cannot be started; the job then runs without one.
bool start_watchdog(const WATCHDOG_TARGET& target);

// The watchdog process itself: argv as start_watchdog builds it.
int watchdog_main(int argc, char** argv);
