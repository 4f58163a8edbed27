// Real clock and sleeps, and the test clock that can stand in for them.
#include "lib/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

namespace {

// Time reads and pauses go through one shared atomic pointer: while it holds a test clock, that
// object's wall and monotonic counters answer, otherwise the system does. sleep_seconds cuts a
// wait into primitive pauses and measures what is left on the monotonic clock after each one, so a
// pause cut short simply leads to another. The pointer is not owned, and the release store that
// installs it pairs with the acquire load that reads it.
std::atomic<TEST_CLOCK*> test_clock{nullptr};

TEST_CLOCK* installed() {
    return test_clock.load(std::memory_order_acquire);
}

// One primitive pause; a signal may end it early, which the caller allows for.
void pause_for(double seconds, bool whole) {
    if (TEST_CLOCK* clock = installed()) {
        clock->sleep(seconds);
    } else if (whole) {
        sleep(static_cast<unsigned>(seconds));
    } else {
        usleep(static_cast<useconds_t>(seconds * 1e6));
    }
}

}  // namespace

double now_seconds() {
    if (TEST_CLOCK* clock = installed()) return clock->now();
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double monotonic_seconds() {
    if (TEST_CLOCK* clock = installed()) return clock->monotonic();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_seconds(double seconds) {
    // Written as a negated comparison so that NaN returns here too, along with zero and negative
    // lengths.
    if (!(seconds > 0)) return;
    double target = monotonic_seconds() + seconds - 0.01;
    double remaining = seconds;
    do {
        if (remaining >= 1) {
            pause_for(std::floor(remaining), true);
        } else {
            // fmod keeps the argument below one million microseconds, the range usleep is
            // specified for.
            double usec = std::floor(std::fmod(remaining * 1e6, 1e6));
            if (usec < 1) break;  // under a microsecond left: a zero pause would spin
            pause_for(usec / 1e6, false);
        }
        remaining = target - monotonic_seconds();
    } while (remaining > 0);
}

void set_test_clock(TEST_CLOCK* clock) {
    test_clock.store(clock, std::memory_order_release);
}

double TEST_CLOCK::now() {
    MUTEX_LOCK lock(mutex_);
    return wall_;
}

double TEST_CLOCK::monotonic() {
    MUTEX_LOCK lock(mutex_);
    return mono_;
}

std::vector<double> TEST_CLOCK::sleeps() {
    MUTEX_LOCK lock(mutex_);
    return sleeps_;
}

double TEST_CLOCK::slept() {
    MUTEX_LOCK lock(mutex_);
    double sum = 0;
    for (double s : sleeps_) sum += s;
    return sum;
}

void TEST_CLOCK::advance(double seconds) {
    MUTEX_LOCK lock(mutex_);
    wall_ += seconds;
    mono_ += seconds;
}

void TEST_CLOCK::jump_wall(double seconds) {
    MUTEX_LOCK lock(mutex_);
    wall_ += seconds;
}

void TEST_CLOCK::sleep(double seconds) {
    {
        MUTEX_LOCK lock(mutex_);
        wall_ += seconds;
        mono_ += seconds;
        sleeps_.push_back(seconds);
    }
    if (on_sleep) on_sleep(seconds);
}
