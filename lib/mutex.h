// MUTEX and MUTEX_LOCK: std::mutex and its scoped lock, annotated so that
// clang's -Wthread-safety can check the values declared GUARDED_BY a MUTEX
// (it checks nothing on a bare std::mutex). A MUTEX holds nothing but its
// std::mutex: the same size, cost and lifetime.
#pragma once

#include <mutex>

#include "lib/thread_annotations.h"

class CAPABILITY("mutex") MUTEX {
  public:
    MUTEX() = default;
    MUTEX(const MUTEX&) = delete;
    MUTEX& operator=(const MUTEX&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a MUTEX from construction to destruction, or until unlock().
class SCOPED_CAPABILITY MUTEX_LOCK {
  public:
    explicit MUTEX_LOCK(MUTEX& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MUTEX_LOCK() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MUTEX_LOCK(const MUTEX_LOCK&) = delete;
    MUTEX_LOCK& operator=(const MUTEX_LOCK&) = delete;

    // Gives the mutex back early (before a long wait, say); once only.
    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

  private:
    MUTEX& mutex_;
    bool held_ = true;
};
