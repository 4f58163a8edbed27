// RELAXED<T>: a value shared between the main thread, the timer thread and
// the SIGALRM handler. Each access is one lock-free atomic load or store with
// relaxed order: readers poll, and a value seen one tick late is fine. Being
// copyable, a record of them (RUNTIME_STATUS) copies field by field.
#pragma once

#include <atomic>

template <class T>
class RELAXED {
  public:
    RELAXED(T value = T()) : value_(value) {}
    RELAXED(const RELAXED& other) : value_(other.load()) {}
    RELAXED& operator=(const RELAXED& other) {
        store(other.load());
        return *this;
    }
    RELAXED& operator=(T value) {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }
    // Only for values with a single writer: a load and a store, not a
    // read-modify-write.
    void add(T step) { store(load() + step); }

  private:
    static_assert(std::atomic<T>::is_always_lock_free, "must be usable in a signal handler");
    std::atomic<T> value_;
};
