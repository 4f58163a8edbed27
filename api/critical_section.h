// Critical sections: while one is open, quit, abort, a direct-control
// suspend and the client liveness test wait. Main thread only.
#pragma once

void begin_critical_section();
// Closes one level. At depth 0 a waiting quit (EXIT_OK) or abort (EXIT_ABORTED) ends
// the process; with direct_control a deferred suspend holds the caller until
// the job is resumed.
void end_critical_section();
