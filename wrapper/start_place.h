// Who started keldrun, and whether it can run where it was started. The
// client always starts it in a slot it prepared, with its init_data.xml
// there; anywhere else a person or a project's script did. Both checks come
// before anything is written. Main thread only.
#pragma once

#include <cstdio>

// True in a slot the client prepared (init_data.xml is there).
bool in_client_slot();

// Exit status when there is no job here to run: 2.
constexpr int EXIT_NOTHING_TO_RUN = 2;

// -1 when a run may start here. Otherwise says why on err and returns the
// exit status: EXIT_NOTHING_TO_RUN with neither vbox_job.xml nor
// init_data.xml, EXIT_SLOT_NOT_WRITABLE when the directory cannot be
// written (nothing could be logged or handed to the client there).
int refuse_start_here(FILE* err);
