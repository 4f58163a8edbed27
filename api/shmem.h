// The shared block between the KAVRO client and the application: eight
// one-slot 1024-byte mailboxes, backed by a System V segment or by a file
// mapped shared, and the functions that create, attach and remove it.
//
// Mailbox discipline: each channel has one writer and one reader. The writer
// posts only into an empty channel (text first, then `full` = 1 with release
// order); the reader takes only from a full one (acquire `full`, copy, then
// `full` = 0 with release order). Nothing else synchronises the two sides.
//
// Threads: a channel operation may run on any thread as long as each channel
// has one writing thread and one reading thread at a time. The segment and
// mapped-file functions touch no shared state. Failures print one perror line
// and return a negative code of lib/error_codes.h.
#pragma once

#include <cstddef>

constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int SHMEM_BLOCK_SIZE = 8192;
// take_msg needs a destination of this many bytes.
constexpr int MSG_TEXT_SIZE = MSG_CHANNEL_SIZE - 1;

class MESSAGE_CHANNEL {
  public:
    char full;  // 0 empty, 1 holds an untaken message; touched only atomically
    char buf[MSG_TEXT_SIZE];
};

class SHMEM_BLOCK {
  public:
    MESSAGE_CHANNEL control_request;
    MESSAGE_CHANNEL reserved1;
    MESSAGE_CHANNEL reserved2;
    MESSAGE_CHANNEL graphics_info;
    MESSAGE_CHANNEL heartbeat;
    MESSAGE_CHANNEL app_status;
    MESSAGE_CHANNEL trickle_up;
    MESSAGE_CHANNEL trickle_down;
};

static_assert(sizeof(MESSAGE_CHANNEL) == MSG_CHANNEL_SIZE,
              "channel layout is shared with the client");
static_assert(sizeof(SHMEM_BLOCK) == SHMEM_BLOCK_SIZE, "block layout is shared with the client");

// The runtime's view of the attached block; null block until attached.
class SHMEM_HANDLE {
  public:
    SHMEM_BLOCK* block = nullptr;
};

// True when the channel holds a message. A reader that gets true owns buf
// until it clears full; a writer that gets false owns it until it sets full.
bool channel_is_full(const MESSAGE_CHANNEL& channel);

// Copies the waiting message into dst (MSG_TEXT_SIZE bytes) and empties the
// channel; false, dst untouched, when the channel is empty.
bool take_msg(MESSAGE_CHANNEL& channel, char* dst);
// Posts text (cut to MSG_TEXT_SIZE - 1 characters); false, channel untouched,
// when a message is still waiting.
bool post_msg(MESSAGE_CHANNEL& channel, const char* text);
// Posts text whether or not a message is waiting.
void post_msg_forced(MESSAGE_CHANNEL& channel, const char* text);
// Zeroes the whole block.
void reset_shmem_block(SHMEM_BLOCK& block);

// System V segments. The address is returned through `block` as void*, the
// way the creator may use more than SHMEM_BLOCK_SIZE bytes. Attaching refuses
// a segment smaller than the block.
int attach_shmem(int key, void*& block);
// Creates (0666, then 0600 if that is refused) or opens the segment, sets its
// group when gid is not 0, and attaches it.
int create_shmem(int key, int size, int gid, void*& block);
int detach_shmem(void* block);
// 0 when no segment exists under key, or when it was marked for removal.
int destroy_shmem(int key);
int show_shmem_status(int key);

// Files mapped shared. The descriptor is closed once the mapping exists.
// Attaching refuses a file shorter than the block.
int attach_mmap_file(const char* path, void*& block);
int create_mmap_file(const char* path, int size, void*& block);
int detach_mmap_file(void* block, int size);
