// Mailbox operations and the System V / mapped-file backings of the block.
#include "api/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/string_helpers.h"

// `full` is a plain byte in memory shared with another process; the builtins
// give it acquire/release order without changing the layout.
bool channel_is_full(const MESSAGE_CHANNEL& channel) {
    return __atomic_load_n(&channel.full, __ATOMIC_ACQUIRE) != 0;
}

static void set_full(MESSAGE_CHANNEL& channel, char value) {
    __atomic_store_n(&channel.full, value, __ATOMIC_RELEASE);
}

bool take_msg(MESSAGE_CHANNEL& channel, char* dst) {
    if (!channel_is_full(channel)) return false;
    // The other process may leave the text unterminated: never look past it.
    size_t n = strnlen(channel.buf, MSG_TEXT_SIZE - 1);
    memcpy(dst, channel.buf, n);
    dst[n] = '\0';
    set_full(channel, 0);
    return true;
}

bool post_msg(MESSAGE_CHANNEL& channel, const char* text) {
    if (channel_is_full(channel)) return false;
    strlcpy(channel.buf, text, MSG_TEXT_SIZE);
    set_full(channel, 1);
    return true;
}

void post_msg_forced(MESSAGE_CHANNEL& channel, const char* text) {
    strlcpy(channel.buf, text, MSG_TEXT_SIZE);
    set_full(channel, 1);
}

void reset_shmem_block(SHMEM_BLOCK& block) {
    memset(&block, 0, sizeof block);
}

int attach_shmem(int key, void*& block) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // Channels past the end of a short segment would fault on first use.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < (size_t)SHMEM_BLOCK_SIZE) {
        fprintf(stderr, "attach_shmem: segment of %d bytes is too small\n", (int)ds.shm_segsz);
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    block = p;
    return 0;
}

static int set_segment_group(int id, int gid) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        perror("shmget: shmctl STAT");
        return ERR_SHMGET;
    }
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds) < 0) {
        perror("shmget: shmctl IPC_SET");
        return ERR_SHMGET;
    }
    return 0;
}

int create_shmem(int key, int size, int gid, void*& block) {
    // The block carries control messages (quit, abort): no access for other
    // users; the group is let in only when the caller names one.
    int mode = gid ? 0660 : 0600;
    int id = shmget(key, size, IPC_CREAT | mode);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        int rc = set_segment_group(id, gid);
        if (rc) return rc;
    }
    return attach_shmem(key, block);
}

int detach_shmem(void* block) {
    return shmdt(block);
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int show_shmem_status(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", key, id, (int)ds.shm_segsz,
            (int)ds.shm_nattch);
    return 0;
}

static int map_descriptor(int fd, size_t size, void*& block) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    block = p;
    return 0;
}

int attach_mmap_file(const char* path, void*& block) {
    block = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    // A file shorter than the block would fault on first use of its channels.
    if (fstat(fd, &st) < 0 || st.st_size < SHMEM_BLOCK_SIZE) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_descriptor(fd, (size_t)st.st_size, block);
}

int create_mmap_file(const char* path, int size, void*& block) {
    block = nullptr;
    if (size <= 0) return ERR_SHMGET;
    // Group access is kept for a client that runs its applications under
    // another account of its group; other users get nothing.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if (st.st_size < size) {
        char zero = 0;
        if (pwrite(fd, &zero, 1, size - 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    return map_descriptor(fd, (size_t)size, block);
}

int detach_mmap_file(void* block, int size) {
    return munmap(block, size);
}
