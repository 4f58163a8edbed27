// Feeds arbitrary bytes to the runtime as the client's messages: the same
// bytes are placed raw into the heartbeat, control and trickle-down channels
// of an in-memory block (a text filling a whole channel stays unterminated,
// as the client may leave it), and the timer thread's loop runs one second
// of ticks over them: heartbeats with working set sizes and the network
// switch, suspend, resume, quit, abort, the liveness test, the status report
// and the trickle-down notices (an upload status notice scans a scratch
// directory). The first byte picks the control mode: whether the runtime
// acts itself and whether a critical section is open. Beyond memory faults,
// leaks and hangs it checks that every message is taken and that the
// working set sizes stay finite. Run with a file argument to replay one
// input.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/runtime_state.h"
#include "api/runtime_status.h"
#include "api/shmem.h"
#include "api/timer_thread.h"
#include "api/trickle.h"
#include "fuzz/fuzz_scratch.h"
#include "lib/clock.h"

namespace {

void remove_scratch() {
    rmdir(scratch_dir.c_str());
}

// Its own allocation, so that a read past the last channel is caught.
SHMEM_BLOCK* block = new SHMEM_BLOCK;
SHMEM_HANDLE handle;

void reset_status() {
    RUNTIME_STATUS& s = runtime_status;
    s.heartbeat_lost = 0;
    s.suspended = 0;
    s.quit_requested = 0;
    s.prefs_changed = 0;
    s.abort_requested = 0;
    s.wss = 0;
    s.max_wss = 0;
    s.network_suspended = 0;
}

// The client writes the channel memory directly and may leave any bytes
// there: a text that fills the whole buffer has no terminating NUL.
void place_raw(MESSAGE_CHANNEL& channel, const uint8_t* data, size_t size) {
    size_t n = size < sizeof channel.buf ? size : sizeof channel.buf;
    memcpy(channel.buf, data, n);
    if (n < sizeof channel.buf) channel.buf[n] = '\0';
    channel.full = 1;
}

void set_up_runtime(uint8_t mode) {
    reset_runtime_state();
    reset_status();
    clear_upload_status_list();
    reset_shmem_block(*block);
    handle.block = block;
    runtime_state.shmem = &handle;
    RUNTIME_OPTIONS& o = runtime_state.options;
    o.watch_heartbeat = o.trickle_ups = o.trickle_downs = 1;
    o.process_control = o.status_messages = 1;
    o.direct_control = mode & 1;
    runtime_state.critical_section_depth = (mode >> 1) & 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_fuzzer_options(argc, argv);
    if (!make_scratch_dir("keldrun-msg")) abort();
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_runtime(data[0]);
    for (MESSAGE_CHANNEL* c : {&block->heartbeat, &block->control_request, &block->trickle_down}) {
        place_raw(*c, data + 1, size - 1);
    }

    if (!enter_scratch_dir()) return 0;
    {
        TEST_CLOCK clock;
        TEST_CLOCK_SCOPE scope(clock);
        for (int tick = 0; tick < 10 && timer_tick(); tick++) {
        }
    }
    leave_scratch_dir();
    require(!channel_is_full(block->heartbeat));
    require(!channel_is_full(block->control_request));
    require(!channel_is_full(block->trickle_down));
    require(std::isfinite(runtime_status.wss) && std::isfinite(runtime_status.max_wss));
    return 0;
}
