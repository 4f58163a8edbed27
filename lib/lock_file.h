// LOCK_FILE: an advisory whole-file write lock that says one process owns a
// directory (the runtime's "kavro_lockfile").
//
// The lock lives as long as the descriptor: it ends when unlock() or the
// destructor closes it, or when the process exits. lock() never blocks; the
// caller retries on its own schedule. Record locks belong to the process, so
// a second lock() in the same process succeeds. Not for concurrent use by
// two threads.
#pragma once

class LOCK_FILE {
  public:
    int fd = -1;          // open lock file, -1 when none
    bool locked = false;  // the lock is held

    LOCK_FILE() = default;
    ~LOCK_FILE();
    LOCK_FILE(const LOCK_FILE&) = delete;
    LOCK_FILE& operator=(const LOCK_FILE&) = delete;

    // 0; ERR_OPEN if the file cannot be opened; ERR_FCNTL while another
    // process holds the lock (the descriptor stays open for the next try). A
    // lock is held only on the file that name gives at that moment: a file
    // removed since it was opened is dropped and the name opened again.
    int lock(const char* name);
    // Removes the file, then releases the lock; always 0.
    int unlock(const char* name);
};
