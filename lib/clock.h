// Wall-clock time and sleeps, with a seam that lets tests replace both.
//
// now_seconds() is wall-clock seconds (gettimeofday) as a double.
// sleep_seconds(s) sleeps s seconds (s > 0) in whole-second sleeps and one
// sub-second usleep, resuming after signals, and returns no earlier than
// 0.01 s before the requested time. It measures what is left on a monotonic
// clock, so a wall-clock step backwards cannot stretch a one-second sleep.
//
// Test seam: a test installs a TEST_CLOCK with set_test_clock(&clock). From
// then on now_seconds() returns clock.now() and every primitive sleep that
// sleep_seconds() would make returns at once after advancing the clock by its
// length and recording it, so a 300 s wait takes no real time:
//
//     TEST_CLOCK clock;                 // starts at TEST_CLOCK::start
//     set_test_clock(&clock);
//     code_under_test();                // sleeps through sleep_seconds()
//     EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 0.49}));
//     set_test_clock(nullptr);          // back to the real clock
//
// Or use TEST_CLOCK_SCOPE, which installs in its constructor and restores the
// real clock in its destructor. clock.on_sleep, when set, runs after each
// primitive sleep (outside the clock's lock): a test uses it to change the
// world at a chosen moment, e.g. release a file after the third pause.
// jump_wall() moves the wall clock only, as an administrator's clock change.
//
// Thread rules: every function may be called from any thread. A TEST_CLOCK
// may be shared by threads; its accessors lock. Install and remove it while
// no other thread is sleeping on it; it must outlive its installation.
#pragma once

#include <functional>
#include <vector>

#include "lib/mutex.h"

double now_seconds();
void sleep_seconds(double seconds);

// Monotonic seconds for measuring intervals; follows the test clock too.
double monotonic_seconds();

class TEST_CLOCK {
  public:
    static constexpr double start = 1.0e9;  // 2001-09-09, far from zero

    // Runs after each primitive sleep with its length in seconds.
    std::function<void(double)> on_sleep;

    double now();
    double monotonic();
    std::vector<double> sleeps();  // lengths of the primitive sleeps, in order
    double slept();                // their sum
    void advance(double seconds);  // moves both clocks, records no sleep
    void jump_wall(double seconds);
    void sleep(double seconds);  // what the seam calls instead of sleeping

  private:
    MUTEX mutex_;
    double wall_ GUARDED_BY(mutex_) = start;
    double mono_ GUARDED_BY(mutex_) = start;
    std::vector<double> sleeps_ GUARDED_BY(mutex_);
};

// nullptr restores the real clock.
void set_test_clock(TEST_CLOCK* clock);

class TEST_CLOCK_SCOPE {
  public:
    explicit TEST_CLOCK_SCOPE(TEST_CLOCK& clock) { set_test_clock(&clock); }
    ~TEST_CLOCK_SCOPE() { set_test_clock(nullptr); }
    TEST_CLOCK_SCOPE(const TEST_CLOCK_SCOPE&) = delete;
    TEST_CLOCK_SCOPE& operator=(const TEST_CLOCK_SCOPE&) = delete;
};
