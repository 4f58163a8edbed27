// Heartbeats, control messages, client liveness and critical sections, driven
// tick by tick through the timer loop with the test clock.
#include "api/control_messages.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/critical_section.h"
#include "api/timer_thread.h"
#include "api/verdict.h"
#include "lib/mutex.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Drives the timer loop by hand: a case posts text to a channel of the fixture's block, or hands
// it straight to the parser, runs timer_tick() a set number of times and then reads the globals
// runtime_status and runtime_state. Time is counted in ticks, so the 30 s heartbeat limit is 300
// calls and needs no waiting. Without direct_control a quit or abort message only sets a flag;
// with it the tick, or the end of a critical section, also acts on the message. The last case
// starts the timer thread itself, in a child process.
bool deferred_suspend() {
    MUTEX_LOCK hold(runtime_state.control_mutex);
    return runtime_state.deferred_suspend;
}

class ControlTest : public RUNTIME_FIXTURE {
  protected:
    void SetUp() override {
        // The base SetUp has to run first: it resets runtime_state, which would wipe the options
        // and limits set below.
        RUNTIME_FIXTURE::SetUp();
        runtime_state.options.watch_heartbeat = 1;
        runtime_state.options.process_control = 1;
        // Counting starts here: the first 300 ticks may pass without a heartbeat before the client
        // counts as lost.
        runtime_state.heartbeat_give_up_tick = HEARTBEAT_GIVE_UP_TICKS;
        runtime_state.seconds_until_checkpoint = 1000;
    }
    // Runs n timer ticks; false as soon as one asks the thread to end.
    bool ticks(int n) {
        for (int i = 0; i < n; i++) {
            if (!timer_tick()) return false;
        }
        return true;
    }
    // The ASSERT returns from this helper only, so after a failed post the case is marked as
    // failed but runs on.
    void client_sends(const char* text) { ASSERT_TRUE(post_msg(block.control_request, text)); }
};

TEST_F(ControlTest, ControlMessagesSetStatusFlags) {
    struct CASE {
        const char* text;
        int suspended, quit, abort, prefs, have_network;
    } cases[] = {
        {"<suspend/>", 1, 0, 0, 0, 0},
        {"<suspend/><quit/>", 1, 1, 0, 0, 0},
        {"<resume/>", 0, 0, 0, 0, 0},
        {"<abort/>", 0, 0, 1, 0, 0},
        {"<reread_app_info/>", 0, 0, 0, 1, 0},
        {"<network_available/>", 0, 0, 0, 0, 1},
        {"<something_else/> text", 0, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        // Both resets are needed because the flags live in two globals: have_network is in
        // runtime_state, and a fresh RUNTIME_STATUS doesn't clear it. Without them a flag set by
        // one row would still be set in the next.
        runtime_status = RUNTIME_STATUS();
        runtime_state.have_network = 0;
        client_sends(c.text);
        // One tick is enough to take and apply a message. The second row shows that one message
        // may carry several tags, and the last that an unknown tag is taken from the channel but
        // changes none of these flags.
        ASSERT_TRUE(ticks(1));
        EXPECT_TRUE(client_takes(block.control_request).empty()) << "the runtime took it";
        EXPECT_EQ(runtime_status.suspended, c.suspended) << c.text;
        EXPECT_EQ(runtime_status.quit_requested, c.quit) << c.text;
        EXPECT_EQ(runtime_status.abort_requested, c.abort) << c.text;
        EXPECT_EQ(runtime_status.prefs_changed, c.prefs) << c.text;
        EXPECT_EQ(runtime_state.have_network, c.have_network) << c.text;
    }
}

TEST_F(ControlTest, SuspendThenResume) {
    client_sends("<suspend/>");
    ASSERT_TRUE(ticks(10));
    EXPECT_EQ(runtime_status.suspended, 1);
    // The first tick counted before it read the message; suspended ticks don't.
    EXPECT_EQ(runtime_state.running_tick_count, 1);
    client_sends("<resume/>");
    ASSERT_TRUE(ticks(10));
    EXPECT_EQ(runtime_status.suspended, 0);
    // Tick 11 reads the resume while still suspended and so isn't counted; ticks 12 to 20 add 9 to
    // the earlier 1.
    EXPECT_EQ(runtime_state.running_tick_count, 10);
}

TEST_F(ControlTest, ControlChannelUnreadWithoutProcessControl) {
    runtime_state.options.process_control = 0;
    client_sends("<quit/>");
    ASSERT_TRUE(ticks(5));
    EXPECT_EQ(runtime_status.quit_requested, 0);
    // The text is still in the channel after five ticks, so with the option off the runtime
    // doesn't even empty it.
    EXPECT_EQ(client_takes(block.control_request), "<quit/>");
}

TEST_F(ControlTest, HeartbeatMessages) {
    struct CASE {
        const char* text;
        bool pushes_give_up;
        double wss, max_wss;
        int network_suspended;
    } cases[] = {
        {"<heartbeat/>", true, 0, 0, 0},
        {"<wss>1.5e9</wss>", false, 1.5e9, 0, 0},
        {"<heartbeat/><wss>inf</wss><max_wss>nan</max_wss>", true, 0, 0, 0},
        {"<heartbeat/><max_wss>2048</max_wss><suspend_network>1</suspend_network>", true, 0, 2048,
         1},
        {"<heartbeat/><suspend_network/>", true, 0, 0, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", true, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        runtime_status = RUNTIME_STATUS();
        // Starting from 1 makes the rows that expect 0 prove something: a message without the tag,
        // or with the value 0, clears the flag, while the empty tag sets it.
        runtime_status.network_suspended = 1;
        runtime_state.tick_count = 1000;
        runtime_state.heartbeat_give_up_tick = 1200;
        apply_heartbeat_msg(c.text);
        // A heartbeat moves the limit to the current tick plus 300, here 1000 + 300 = 1300.
        // Without the tag it stays at 1200, though the other values in the message are still
        // applied. The inf and nan of the third row leave both sizes at 0.
        EXPECT_EQ(runtime_state.heartbeat_give_up_tick, c.pushes_give_up ? 1300 : 1200) << c.text;
        EXPECT_EQ(runtime_status.wss, c.wss) << c.text;
        EXPECT_EQ(runtime_status.max_wss, c.max_wss) << c.text;
        EXPECT_EQ(runtime_status.network_suspended, c.network_suspended) << c.text;
    }
}

TEST_F(ControlTest, NoHeartbeatFor300TicksLosesTheClient) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ticks(299));
    ASSERT_TRUE(post_msg(block.heartbeat, "<heartbeat/>"));
    // This is tick 300, the last one the starting limit allows; the heartbeat read here moves the
    // limit to 600.
    ASSERT_TRUE(ticks(1));
    ASSERT_TRUE(ticks(300));
    EXPECT_EQ(runtime_status.heartbeat_lost, 0) << "a heartbeat at tick 300 buys 300 more";
    // Tick 600 itself still passed, so the loss is found somewhere in ticks 601 to 610. The ticks
    // go on returning true: without direct_control a lost client is a flag for the application,
    // not an end of the thread.
    ASSERT_TRUE(ticks(10));
    EXPECT_EQ(runtime_status.heartbeat_lost, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos);
    EXPECT_NE(err.find(" timer handler: client dead, exiting\n"), std::string::npos);
}

TEST_F(ControlTest, OpenCriticalSectionHoldsTheLivenessTest) {
    begin_critical_section();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ticks(400));
    EXPECT_EQ(runtime_status.heartbeat_lost, 0);
    // Writing the depth directly bypasses end_critical_section(), so the loss seen below is found
    // by the ticks alone.
    runtime_state.critical_section_depth = 0;
    ASSERT_TRUE(ticks(10));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime_status.heartbeat_lost, 1);
}

TEST_F(ControlTest, VanishedClientPidIsNoticedAtTheNextHundredthTick) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, a dead child remains as a zombie and its pid still counts as
    // existing.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    runtime_state.client_pid = child;
    runtime_state.tick_count = 5;
    testing::internal::CaptureStderr();
    // 5 + 94 = 99, one short of the next multiple of 100.
    ASSERT_TRUE(ticks(94));
    EXPECT_EQ(runtime_status.heartbeat_lost, 0) << "checked only on multiples of 100";
    ASSERT_TRUE(ticks(1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime_status.heartbeat_lost, 1);
    EXPECT_NE(err.find(" KAVRO client no longer exists - exiting\n"), std::string::npos) << err;
}

TEST_F(ControlTest, LiveClientPidIgnoresMissingHeartbeats) {
    runtime_state.client_pid = getpid();
    // More than three times the 300 tick limit without a heartbeat: a client pid that still exists
    // keeps the client alive by itself.
    ASSERT_TRUE(ticks(1000));
    EXPECT_EQ(runtime_status.heartbeat_lost, 0);
}

TEST_F(ControlTest, DirectControlQuitAndAbortEndTheTimerThread) {
    runtime_state.options.direct_control = 1;
    struct CASE {
        const char* text;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (const CASE& c : cases) {
        // The first row leaves these set, and the second would then pass without its abort doing
        // anything.
        runtime_state.exit_requested = false;
        runtime_state.timer_idle = false;
        runtime_status = RUNTIME_STATUS();
        client_sends(c.text);
        EXPECT_FALSE(ticks(1)) << c.text;
        EXPECT_TRUE(runtime_state.exit_requested);
        EXPECT_EQ(runtime_state.exit_status, c.status) << c.text;
        EXPECT_TRUE(runtime_state.timer_idle) << "quiet until the main thread exits";
    }
}

TEST_F(ControlTest, DirectControlWaitsForTheCriticalSection) {
    runtime_state.options.direct_control = 1;
    begin_critical_section();
    client_sends("<suspend/><abort/>");
    ASSERT_TRUE(ticks(1));
    EXPECT_EQ(runtime_status.suspended, 0) << "suspend deferred";
    EXPECT_TRUE(deferred_suspend());
    EXPECT_EQ(runtime_status.abort_requested, 1);
    // Both messages were read inside the section, but only the abort flag shows yet; acting on
    // either waits for the section to close.
    EXPECT_FALSE(runtime_state.exit_requested);
    // The abort that waited ends the process when the section closes.
    EXPECT_EXIT(end_critical_section(), testing::ExitedWithCode(194), "");
}

TEST_F(ControlTest, DeferredSuspendHoldsEndOfCriticalSectionUntilResume) {
    runtime_state.options.direct_control = 1;
    begin_critical_section();
    client_sends("<suspend/>");
    ASSERT_TRUE(ticks(1));
    int sleeps = 0;
    // Nothing else runs in this test, so the hook on the test clock's sleep is the only way to
    // deliver the resume while end_critical_section() holds the thread. It calls the parser
    // directly, since no timer tick would read the channel.
    clock.on_sleep = [&](double) {
        // The client resumes the job after three seconds of holding.
        if (++sleeps == 3) apply_control_msg("<resume/>");
    };
    end_critical_section();
    clock.on_sleep = nullptr;
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(runtime_status.suspended, 0);
    EXPECT_FALSE(deferred_suspend());
}

TEST_F(ControlTest, QuitWithoutDirectControlOnlySetsTheFlag) {
    client_sends("<quit/>");
    ASSERT_TRUE(ticks(20));
    EXPECT_EQ(runtime_status.quit_requested, 1);
    EXPECT_FALSE(runtime_state.exit_requested);
}

// An exit requested while no interval timer runs (nothing needed the
// handler) still happens: the request starts the timer. In a child process,
// since the exit ends it.
TEST(RequestedExit, StartsTheIntervalTimerWhenNoneRuns) {
    // The exit codes tell how the child failed: 97 the thread didn't start, 98 an interval timer
    // was already running, 99 no exit came within 5 s. The wait loops on the clock because a
    // signal can cut usleep() short, and it needs the real clock, hence set_test_clock(nullptr).
    EXPECT_EXIT(
        {
            set_test_clock(nullptr);
            reset_runtime_state();
            runtime_state.standalone = true;
            if (start_timer_thread() != 0) _exit(97);
            struct itimerval now = {};
            getitimer(ITIMER_REAL, &now);
            if (now.it_interval.tv_usec != 0) _exit(98);
            set_end_cause(CAUSE_CLIENT_ABORT);
            request_exit(7);
            double until = monotonic_seconds() + 5;
            while (monotonic_seconds() < until) usleep(10000);
            _exit(99);
        },
        // The line made on the timer thread is written by the signal handler.
        testing::ExitedWithCode(7),
        "keldrun verdict: outcome=aborted cause=client-abort status=7 code=7 ");
}

}  // namespace
