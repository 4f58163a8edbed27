// Status messages, checkpoint accounting and graphics reports, with the
// client's side of the block in this process.
#include "api/status_reports.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/timer_thread.h"
#include "lib/error_codes.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Ten ticks make one second in these tests. A failed ASSERT inside ticks() leaves the helper but
// not the calling test, so the test's later checks still run.
class StatusTest : public RUNTIME_FIXTURE {
  protected:
    void ticks(int n) {
        for (int i = 0; i < n; i++) ASSERT_TRUE(timer_tick());
    }
};

// The first three fields are written in every case, even a fraction of -1. The pid and the byte
// counts appear only when they are not zero; NAN differs from zero, so it is written as "nan".
TEST_F(StatusTest, ReportTexts) {
    struct CASE {
        double cpu, ckpt, fraction;
        int other_pid;
        double sent, received;
        const char* text;
    } cases[] = {
        {10, 5, 0.5, 0, 0, 0,
         "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>5.000000e-01</fraction_done>\n"},
        {10, 5, 0.5, 1234, 0, 0,
         "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>5.000000e-01</fraction_done>\n"
         "<other_pid>1234</other_pid>\n"},
        {0, 0, -1, 0, 1024, 2.5,
         "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>-1.000000e+00</fraction_done>\n"
         "<bytes_sent>1024.000000</bytes_sent>\n"
         "<bytes_received>2.500000</bytes_received>\n"},
        {1, 1, 1, 7, NAN, 0,
         "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>1.000000e+00</fraction_done>\n"
         "<other_pid>7</other_pid>\n"
         "<bytes_sent>nan</bytes_sent>\n"},
    };
    for (const CASE& c : cases) {
        ASSERT_EQ(report_app_status_ex(c.cpu, c.ckpt, c.fraction, c.other_pid, c.sent, c.received),
                  0);
        // Taking the message also empties the channel. Without that, the next case's report would
        // be refused.
        EXPECT_EQ(client_takes(block.app_status), c.text);
    }
}

// A report that finds the channel full is neither queued nor swapped in: the client still reads
// the first one. The caller gets ERR_WRITE and can simply report again later.
TEST_F(StatusTest, FullChannelDropsTheReport) {
    EXPECT_EQ(report_app_status(1, 0, 0.1), 0);
    EXPECT_EQ(report_app_status(2, 0, 0.2), ERR_WRITE);
    std::string first = client_takes(block.app_status);
    EXPECT_NE(first.find("<current_cpu_time>1.000000e+00"), std::string::npos) << first;
    EXPECT_EQ(report_app_status(3, 0, 0.3), 0);
}

// Without a client a report counts as done: the second call returns 0, where a connected run would
// give ERR_WRITE for the untaken first message.
TEST_F(StatusTest, StandaloneSendsNothing) {
    go_standalone();
    EXPECT_EQ(report_app_status(1, 0, 0.1), 0);
    EXPECT_EQ(report_app_status(2, 0, 0.2), 0);
    web_graphics_url("http://localhost:1");
    // The block is put back within reach so that the ticks have somewhere to write; the channels
    // must stay empty because of the mode, not for want of a block.
    runtime_state.shmem = &handle;
    ticks(10);
    EXPECT_EQ(client_takes(block.app_status), "");
    EXPECT_EQ(client_takes(block.graphics_info), "");
}

// The value from the init data is cut to whole seconds (59.9 gives 59), zero or a negative value
// falls back to 300, and the minimum is applied after that: 120 with a minimum of 600 gives 600,
// while 900 stays.
TEST_F(StatusTest, CheckpointPeriod) {
    struct CASE {
        double from_init_data;
        int minimum;
        int period;
    } cases[] = {{59.9, 0, 59}, {0, 0, 300}, {120, 600, 600}, {900, 600, 900}, {-5, 0, 300}};
    for (const CASE& c : cases) {
        runtime_state.init_checkpoint_period = c.from_init_data;
        runtime_state.min_checkpoint_period = c.minimum;
        EXPECT_EQ(checkpoint_period(), c.period) << c.from_init_data << " " << c.minimum;
    }
}

// A new minimum also acts on the countdown already running, but only upwards: 120 becomes 600, and
// a later minimum of 60 does not shorten it.
TEST_F(StatusTest, MinimumPeriodRaisesTheCountdown) {
    runtime_state.seconds_until_checkpoint = 120;
    set_min_checkpoint_period(600);
    EXPECT_EQ(runtime_state.seconds_until_checkpoint, 600);
    set_min_checkpoint_period(60);
    EXPECT_EQ(runtime_state.seconds_until_checkpoint, 600);
}

TEST_F(StatusTest, CountdownCheckpointAndCompletion) {
    runtime_state.init_checkpoint_period = 3;
    runtime_state.seconds_until_checkpoint = 3;
    runtime_state.initial_cpu_time = 100;
    runtime_state.cpu_user_seconds = 1.5;
    runtime_state.cpu_system_seconds = 0.5;
    // Twenty ticks use up two of the three seconds, and the ten after the check use up the last.
    ticks(20);
    EXPECT_FALSE(time_to_checkpoint()) << "two seconds of three";
    ticks(10);
    ASSERT_TRUE(time_to_checkpoint());
    // A true answer from time_to_checkpoint() enters a critical section, which
    // checkpoint_completed() leaves again. A caller that gets true must therefore call the other,
    // or the depth stays at 1.
    EXPECT_EQ(runtime_state.critical_section_depth, 1);
    ticks(50);
    EXPECT_EQ(runtime_state.seconds_until_checkpoint, 0) << "no countdown while due";
    EXPECT_EQ(checkpoint_completed(), 0);
    EXPECT_EQ(runtime_state.critical_section_depth, 0);
    EXPECT_FALSE(runtime_state.checkpoint_due);
    EXPECT_EQ(runtime_state.seconds_until_checkpoint, 3);
    // The checkpoint is booked at the total CPU time: 100 from earlier runs plus 1.5 user and 0.5
    // system seconds.
    EXPECT_EQ(runtime_state.last_checkpoint_cpu_time, 102);
    double cpu = 0;
    get_cpu_time(cpu);
    EXPECT_EQ(cpu, 102);
}

// The application's own fraction is mapped into the range from start to end: 0.5 + 0.5 * (1 - 0.5)
// = 0.75.
TEST_F(StatusTest, TimerStatusMessageScalesFractionIntoTheInitDataRange) {
    runtime_state.options.status_messages = 1;
    runtime_state.fraction_done_start = 0.5;
    runtime_state.fraction_done_end = 1;
    runtime_state.initial_cpu_time = 10;
    runtime_state.last_checkpoint_cpu_time = 4;
    set_fraction_done(0.5);
    need_network();
    ticks(10);
    EXPECT_EQ(client_takes(block.app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>4.000000e+00</checkpoint_cpu_time>\n"
              "<want_network>1</want_network>\n"
              "<fraction_done>7.500000e-01</fraction_done>\n");
    // A negative fraction means there is nothing to report, so the timer leaves the field out,
    // unlike report_app_status_ex, which writes -1 as it is. Zero bytes sent are left out as well.
    set_fraction_done(-1);
    end_network_use();
    set_network_bytes(0, 99);
    ticks(10);
    EXPECT_EQ(client_takes(block.app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>4.000000e+00</checkpoint_cpu_time>\n"
              "<bytes_received>99.000000</bytes_received>\n");
}

// The last status goes out on the very next tick, without waiting for a whole second. After that
// timer_tick() still returns true, but it no longer counts or sends.
TEST_F(StatusTest, FinishSendsOneLastStatusThenIdles) {
    runtime_state.options.status_messages = 1;
    runtime_state.finish_flag = true;
    ticks(1);
    EXPECT_NE(client_takes(block.app_status), "");
    EXPECT_TRUE(runtime_state.timer_idle);
    int before = runtime_state.tick_count;
    ticks(30);
    EXPECT_EQ(runtime_state.tick_count, before);
    EXPECT_EQ(client_takes(block.app_status), "");
}

// The poll returns true while a request is open and the client has not answered. The answer
// arrives through control_request, which the tick reads here with process_control switched on.
TEST_F(StatusTest, NetworkRequest) {
    EXPECT_FALSE(network_poll());
    need_network();
    EXPECT_TRUE(network_poll());
    ASSERT_TRUE(post_msg(block.control_request, "<network_available/>"));
    runtime_state.options.process_control = 1;
    ticks(1);
    EXPECT_FALSE(network_poll());
}

// Each kind of report has one pending value, so the second URL replaces the first before anything
// is sent. One message goes out per whole second, the URL ahead of the desktop address.
TEST_F(StatusTest, GraphicsReportsWaitForAnEmptyChannel) {
    web_graphics_url("http://localhost:1");
    web_graphics_url("http://localhost:2");
    remote_desktop_addr("localhost:3");
    ticks(9);
    EXPECT_EQ(client_takes(block.graphics_info), "") << "sent on whole seconds only";
    ticks(1);
    EXPECT_EQ(client_takes(block.graphics_info),
              "<web_graphics_url>http://localhost:2</web_graphics_url>");
    ASSERT_TRUE(post_msg(block.graphics_info, "not yet read"));
    // Three whole seconds pass with the channel full. The address must neither overwrite the
    // unread message nor be dropped, and it follows a second after the client has read.
    ticks(30);
    EXPECT_EQ(client_takes(block.graphics_info), "not yet read");
    ticks(10);
    EXPECT_EQ(client_takes(block.graphics_info),
              "<remote_desktop_addr>localhost:3</remote_desktop_addr>");
    // Each report is sent once, so a further second brings nothing.
    ticks(10);
    EXPECT_EQ(client_takes(block.graphics_info), "");
}

// Only the 25 ticks before the suspension count, at a tenth of a second each; the 40 suspended
// ticks add nothing.
TEST_F(StatusTest, ElapsedTimeCountsRunningTicks) {
    ticks(25);
    runtime_status.suspended = 1;
    ticks(40);
    EXPECT_DOUBLE_EQ(get_elapsed_time(), 2.5);
}

}  // namespace
