// The name tables: one selection each.
#include "lib/name_tables.h"

// Turns numeric codes into fixed English texts, one switch to a function. A matching case returns
// its string literal at once; a value that matches none leaves the switch and reaches the fallback
// return below it. The functions share no state and do not call each other, and callers must
// neither modify nor free the result. A number has meaning only within its own function: 1 is
// "need connection" here but "on batteries" in suspend_reason_string().
const char* network_status_string(int status) {
    switch (status) {
        case 0:
            return "online";
        case 1:
            return "need connection";
        case 2:
            return "don't need connection";
        case 3:
            return "reference site lookup pending";
    }
    return "unknown";
}

// Codes start at 1, so 0 gives the fallback, which is capitalized here, unlike the one in
// suspend_reason_string().
const char* rpc_reason_string(int reason) {
    switch (reason) {
        case 1:
            return "Requested by user";
        case 2:
            return "To report completed tasks";
        case 3:
            return "To fetch work";
        case 4:
            return "To send trickle-up message";
        case 5:
            return "Requested by account manager";
        case 6:
            return "Project initialization";
        case 7:
            return "Requested by project";
    }
    return "Unknown reason";
}

// The value is compared whole, not bit by bit: 1 and 2 have texts, but their sum 3 gives "unknown
// reason". The codes double up to 4096, with no case for 64, then run on singly to 4100, so 4097
// is a reason of its own and not 4096 combined with 1.
const char* suspend_reason_string(int reason) {
    switch (reason) {
        case 1:
            return "on batteries";
        case 2:
            return "computer is in use";
        case 4:
            return "user request";
        case 8:
            return "time of day";
        case 16:
            return "CPU benchmarks in progress";
        case 32:
            return "need disk space - check preferences";
        case 128:
            return "no recent user activity";
        case 256:
            return "initial delay";
        case 512:
            return "an exclusive app is running";
        case 1024:
            return "CPU is busy";
        case 2048:
            return "network transfer limit exceeded";
        case 4096:
            return "requested by operating system";
        case 4097:
            return "not connected to WiFi network";
        case 4098:
            return "battery low";
        case 4099:
            return "battery thermal protection";
        case 4100:
            return "GUI not active";
    }
    return "unknown reason";
}

// A mode of 0 gives "unknown", not "never".
const char* run_mode_string(int mode) {
    switch (mode) {
        case 1:
            return "always";
        case 2:
            return "according to prefs";
        case 3:
            return "never";
    }
    return "unknown";
}

const char* battery_state_string(int state) {
    switch (state) {
        case 1:
            return "discharging";
        case 2:
            return "charging";
        case 3:
            return "full";
        case 4:
            return "overheated";
    }
    return "unknown";
}

// Unlike in the run mode and battery tables, 0 is a named state here, so a zeroed value reads
// "new".
const char* result_state_string(int state) {
    switch (state) {
        case 0:
            return "new";
        case 1:
            return "downloading";
        case 2:
            return "downloaded";
        case 3:
            return "compute error";
        case 4:
            return "uploading";
        case 5:
            return "uploaded";
        case 6:
            return "aborted";
        case 7:
            return "upload failed";
    }
    return "unknown";
}

const char* scheduler_state_string(int state) {
    switch (state) {
        case 0:
            return "uninitialized";
        case 1:
            return "preempted";
        case 2:
            return "scheduled";
    }
    return "unknown";
}

// The fallback is "Unknown", so a case-sensitive comparison with the "unknown" of the other state
// tables fails here.
const char* task_state_string(int state) {
    switch (state) {
        case 0:
            return "UNINITIALIZED";
        case 1:
            return "EXECUTING";
        case 2:
            return "EXITED";
        case 3:
            return "WAS_SIGNALED";
        case 4:
            return "EXIT_UNKNOWN";
        case 5:
            return "ABORT_PENDING";
        case 6:
            return "ABORTED";
        case 7:
            return "COULDNT_START";
        case 8:
            return "QUIT_PENDING";
        case 9:
            return "SUSPENDED";
        case 10:
            return "COPY_PENDING";
    }
    return "Unknown";
}

// The text "aborted" is 3 here but 6 in result_state_string(), so a text alone does not tell which
// table it came from.
const char* batch_state_string(int state) {
    switch (state) {
        case 0:
            return "uninitialized";
        case 1:
            return "in progress";
        case 2:
            return "completed";
        case 3:
            return "aborted";
        case 4:
            return "retired";
    }
    return "unknown";
}
