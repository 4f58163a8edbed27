// Thread-safety annotations: with clang's -Wthread-safety the compiler checks
// that a value is read or written only while the lock that guards it is
// held, and that a function which needs a lock is called with it. Other
// compilers see nothing: the macros expand to nothing there.
//
//     MUTEX mutex;
//     int count GUARDED_BY(mutex);      // touched only under mutex
//     void bump() REQUIRES(mutex);      // the caller holds mutex
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// A class that holds a lock for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// The member or global may be touched only while x is held.
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to may be touched only while x is held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))

// The function must be called with these held, and leaves them held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without these (it takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or gives back these (no argument: the object itself).
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
