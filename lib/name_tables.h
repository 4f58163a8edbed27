// Fixed names of client states, for messages and diagnostics. Every function
// returns a static text and accepts any value; values without a name of
// their own give the table's fallback text.
#pragma once

const char* network_status_string(int status);
const char* rpc_reason_string(int reason);
const char* suspend_reason_string(int reason);
const char* run_mode_string(int mode);
const char* battery_state_string(int state);
const char* result_state_string(int state);
const char* scheduler_state_string(int state);
const char* task_state_string(int state);
const char* batch_state_string(int state);
