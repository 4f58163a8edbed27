// The five run-state flags that the supervision loop reads, as one value.
#pragma once

struct VM_STATE_FLAGS {
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool suspended = false;
    bool crashed = false;
    bool known_running_state = false;  // one of the states listed as running-family or crashed
};
