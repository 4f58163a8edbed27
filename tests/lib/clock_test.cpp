// The sleep loop's pieces and stopping rule, on the test clock and for real.
#include "lib/clock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <thread>
#include <vector>

namespace {

void expect_pieces(const std::vector<double>& got, const std::vector<double>& want) {
    // On different lengths the helper returns here, before the loop could index past the shorter
    // list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-6) << "piece " << i;
}

TEST(SleepSeconds, SplitsIntoWholeSecondsThenOneSubSecondPause) {
    struct CASE {
        double request;
        std::vector<double> pieces;
    };
    // For 2.5 the loop pauses 2 s and has 0.5 s left, which the allowed 0.01 s shortens to 0.49. A
    // request below one second is slept in full, and zero or less gives no pause.
    const CASE cases[] = {
        {0.25, {0.25}}, {2.5, {2, 0.49}}, {1.0, {1}},  // 0.01 early is allowed, so no second pause
        {35, {35}},     {0.001, {0.001}}, {0, {}},    {-3, {}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.request);
        TEST_CLOCK clock;
        TEST_CLOCK_SCOPE scope(clock);
        sleep_seconds(c.request);
        expect_pieces(clock.sleeps(), c.pieces);
    }
}

TEST(SleepSeconds, ResumesAfterPausesCutShort) {
    // Each pause is cut to a tenth of a second, as the 0.1 s interval timer does.
    TEST_CLOCK clock;
    clock.on_sleep = [&clock](double s) { clock.advance(0.1 - s); };
    TEST_CLOCK_SCOPE scope(clock);
    double start = clock.now();
    sleep_seconds(1.5);
    // Ending 0.01 s early gives the lower limit of 1.49. The last cut pause can overshoot by at
    // most 0.1 s, to 1.59, which stays below 1.6.
    EXPECT_GE(clock.now() - start, 1.49 - 1e-6);
    EXPECT_LT(clock.now() - start, 1.6);
    EXPECT_GT(clock.sleeps().size(), 10u);
}

TEST(SleepSeconds, WallClockStepBackDoesNotStretchTheSleep) {
    TEST_CLOCK clock;
    // Sets the wall clock back an hour at each pause. The sleep must measure itself on the
    // monotonic clock, or it would go on for hours.
    clock.on_sleep = [&clock](double) { clock.jump_wall(-3600); };
    TEST_CLOCK_SCOPE scope(clock);
    sleep_seconds(2);
    EXPECT_NEAR(clock.slept(), 2, 1e-6);
}

TEST(TestClock, NowFollowsSleepsAndRealClockReturnsWhenRemoved) {
    TEST_CLOCK clock;
    // Set by hand rather than through TEST_CLOCK_SCOPE, because removing the clock is part of what
    // is tested.
    set_test_clock(&clock);
    EXPECT_EQ(now_seconds(), TEST_CLOCK::start);
    sleep_seconds(300);
    EXPECT_NEAR(now_seconds(), TEST_CLOCK::start + 300, 0.011);
    set_test_clock(nullptr);
    EXPECT_NEAR(now_seconds(), static_cast<double>(time(nullptr)), 2);
}

// Does nothing, but must be installed: the default action of SIGALRM would end the process instead
// of just interrupting the sleep.
void on_alarm(int) {}

TEST(SleepSeconds, RealSleepSurvivesSignalsAndKeepsItsLength) {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // First fires after 50 ms and then every 50 ms, so a sleep of 0.3 s is interrupted about five
    // times.
    itimerval every_50ms = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
    double start = monotonic_seconds();
    sleep_seconds(0.3);
    double took = monotonic_seconds() - start;
    itimerval off = {};
    // The timer stops before the old handler returns; otherwise a late alarm could meet the
    // default action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 2.0);
}

}  // namespace

namespace {

// The supervision loop and the timer thread may sleep on one test clock.
TEST(TestClock, SharedByTwoThreadsLosesNoTime) {
    TEST_CLOCK clock;
    TEST_CLOCK_SCOPE scope(clock);
    double start = monotonic_seconds();
    auto sleeper = [] {
        for (int i = 0; i < 2000; i++) {
            sleep_seconds(0.5);
            now_seconds();
        }
    };
    std::thread a(sleeper), b(sleeper);
    a.join();
    b.join();
    // Two threads make 2000 sleeps each. If an update from one overwrote the other's, the clocks
    // would fall behind the sum of the recorded pauses.
    EXPECT_GE(clock.sleeps().size(), 4000u);
    EXPECT_NEAR(clock.monotonic() - start, clock.slept(), 1e-3);
    EXPECT_NEAR(clock.now() - TEST_CLOCK::start, clock.slept(), 1e-3);
}

}  // namespace
