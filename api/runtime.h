// The runtime's front and back doors: runtime_init brings it up
// (diagnostics, the lock file, the init data, the shared block or standalone
// mode, the checkpoint bookkeeping, the timer thread and, when its handler
// has work, the interval timer);
// kavro_finish, temporary_exit and runtime_exit (api/runtime_exit.h, included
// here for the application) are every way out.
//
// Threads: everything here runs on the main thread. runtime_exit also runs
// from the SIGALRM handler when the timer thread asks for an exit.
#pragma once

#include "api/app_init_data.h"
#include "api/message_prefix.h"
#include "api/runtime_exit.h"
#include "api/runtime_options.h"

// The version text of the protocol; nothing reads it.
extern const char* kavro_api_version;

// 0, or the error of diagnostics, the timer thread or the interval timer.
// Missing init data or shared memory is no error: the runtime then runs
// standalone. With fork_worker the parent never returns; a failed fork
// returns ERR_FORK.
int runtime_init(const RUNTIME_OPTIONS& options);
// Diagnostics (if not yet set up), then is_main_program through
// direct_control; the forking variant adds fork_worker.
int runtime_init_default();
int runtime_init_default_forked();

// Reads "init_data.xml" again into the runtime's record. 0, ERR_FOPEN when
// there is none, or the parser's error.
int reload_init_data();
int get_init_data(APP_INIT_DATA& out);
bool is_standalone();
// The client's process was found gone, rather than only silent: why
// heartbeat_lost was set.
bool client_found_gone();
