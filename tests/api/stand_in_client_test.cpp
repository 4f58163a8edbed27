// The stand-in client itself: what it promises the tests that use it (clean
// removal of its segment however the run ends, the control pipe, its own
// exit statuses).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include "tests/api/client_run.h"

namespace {

// The 60-second wait keeps the application alive until the signal arrives, so the client has both
// a child and a segment to clean up.
TEST(StandInClient, InterruptedClientKillsTheApplicationAndRemovesItsSegment) {
    CLIENT_RUN r;
    r.app_steps = {"init", "stderr:attached", "wait:60", "finish:0"};
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.wait_for_file("app_output.txt", 20));
    int key = r.announced_key();
    ASSERT_GT(key, 0);
    EXPECT_GE(shmget(key, 0, 0), 0) << "the segment exists while the client runs";
    kill(r.client_pid, SIGTERM);
    ASSERT_TRUE(r.finish());
    // Status 3 stands for an interrupted run, apart from the 2 of a command that could not start.
    // The summary is still written, and its signal 9 shows that the application was killed, not
    // asked to quit.
    EXPECT_EQ(r.client_status, 3);
    EXPECT_TRUE(r.has(r.summary, "\"interrupted\":true")) << r.summary;
    EXPECT_TRUE(r.has(r.summary, "\"signal\":9")) << r.summary;
    EXPECT_LT(shmget(key, 0, 0), 0);
}

// SIGKILL cannot be caught, so the client has no chance to clean up after itself, and the removal
// must not depend on its exit path.
TEST(StandInClient, SegmentIsRemovedEvenWhenTheClientIsKilledOutright) {
    CLIENT_RUN r;
    r.app_steps = {"init", "pid", "wait:60", "finish:0"};
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.wait_for_file("app_output.txt", 20));
    int key = r.announced_key();
    ASSERT_GT(key, 0);
    kill(r.client_pid, SIGKILL);
    ASSERT_TRUE(r.finish());
    // The application survives its client here, so the test needs its pid to end it.
    pid_t app = atoi(r.result("pid").c_str());
    ASSERT_GT(app, 0) << r.output;
    bool gone = false;
    // The key may vanish a little after the client does, so it is polled for up to 250 * 20 ms = 5
    // seconds.
    for (int i = 0; i < 250 && !gone; i++) {
        gone = shmget(key, 0, 0) < 0;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "the key is released at once, the memory when the app detaches";
    // Otherwise the application would sit out the rest of its 60-second wait after the test.
    kill(app, SIGKILL);
}

// The limit of 2 seconds runs out long before the application's wait of 60. A timeout is a result
// of the run, not a failure of the client, so the status is 0 and the summary carries the news.
TEST(StandInClient, TimeoutKillsTheApplication) {
    CLIENT_RUN r;
    r.app_steps = {"init", "wait:60", "finish:0"};
    ASSERT_TRUE(r.run(2));
    EXPECT_EQ(r.client_status, 0);
    EXPECT_TRUE(r.has(r.summary, "\"timed_out\":true")) << r.summary;
    EXPECT_TRUE(r.segment_removed());
}

TEST(StandInClient, ControlPipeWordsReachTheApplication) {
    CLIENT_RUN r;
    std::string pipe_path = r.slot.at("control");
    r.client_args = {"--control-pipe", pipe_path};
    // The steps wait for the flags in the order the words are written below. Each gives up after
    // 20 seconds with the result "timeout", which the checks look for.
    r.app_steps = {"init", "wait_flag:suspended:20", "wait_flag:quit_requested:20", "finish:0"};
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.wait_for_file("app_output.txt", 20));
    // Opening a pipe for writing blocks until someone has it open for reading, so this line also
    // waits for the client.
    int fd = open(pipe_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Both commands go in one write, one per line: 8 bytes for "suspend" and 5 for "quit",
    // newlines included.
    ASSERT_EQ(write(fd, "suspend\nquit\n", 13), 13);
    close(fd);
    ASSERT_TRUE(r.finish());
    EXPECT_NE(r.result("suspended"), "timeout") << r.output;
    EXPECT_NE(r.result("quit_requested"), "timeout") << r.output;
    EXPECT_GE(r.message_time("control_request", "<suspend/>"), 0) << r.transcript;
    EXPECT_NE(access(pipe_path.c_str(), F_OK), 0) << "the pipe is removed at the end";
}

// Like the real client, the stand-in reads trickle_up.xml when it takes a
// notice and, after the application has ended, once more if the file holds a
// message it has not read; never twice the same one.
TEST(StandInClient, TrickleUpFileIsReadWhenNotifiedAndOnceAfterTheExit) {
    struct CASE {
        const char* name;
        std::vector<std::string> client_args;
        int notices_taken;
    } cases[] = {{"taken", {}, 1}, {"held", {"--hold", "trickle_up"}, 0}};
    for (const CASE& c : cases) {
        CLIENT_RUN r;
        r.client_args = c.client_args;
        r.app_steps = {"init:is_main_program,watch_heartbeat,process_control,trickle_ups",
                       "trickle:report:<n>1</n>", "wait:2.5", "finish:0"};
        // Notices go out on whole seconds, so the 2.5-second wait leaves time for one to be posted
        // and taken before the application finishes.
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.count(r.transcript, "\"channel\":\"trickle_up\""), c.notices_taken)
            << c.name << r.transcript;
        EXPECT_EQ(
            r.count(r.transcript, "\"channel\":\"trickle_up_file\",\"msg\":\"<variety>report"), 1)
            << c.name << r.transcript;
    }
}

// The segment must be removed on this path too, although no application ever attached to it.
TEST(StandInClient, CommandThatCannotRunIsTheClientsFailure) {
    CLIENT_RUN r;
    r.app = r.slot.at("no-such-program");
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.client_status, 2);
    EXPECT_TRUE(r.has(r.summary, "\"ran\":false")) << r.summary;
    EXPECT_TRUE(r.segment_removed());
}

// The application is /bin/true because only the init_data.xml written for it matters. The given
// fields are kept and --field adds to them, but key 42 has to be replaced: it would send the
// application to a segment that is not this client's.
TEST(StandInClient, InitDataKeepsTheGivenFieldsAndTakesTheClientsKey) {
    CLIENT_RUN r;
    std::string given = r.slot.at("given.xml");
    std::ofstream(given) << "<app_init_data>\n<wu_name>w1</wu_name>\n<shm_key>42</shm_key>\n"
                            "</app_init_data>\n";
    r.client_args = {"--init-data",          given,          "--field",
                     "checkpoint_period=60", "--client-pid", "self"};
    r.app = "/bin/true";
    ASSERT_TRUE(r.run());
    std::string init = r.read("init_data.xml");
    EXPECT_TRUE(r.has(init, "<wu_name>w1</wu_name>")) << init;
    EXPECT_FALSE(r.has(init, "<shm_key>42</shm_key>")) << init;
    EXPECT_TRUE(r.has(init, "<checkpoint_period>60</checkpoint_period>")) << init;
    // With "self" the file must carry a real process id in place of 0.
    EXPECT_FALSE(r.has(init, "<client_pid>0</client_pid>")) << init;
    EXPECT_GT(r.announced_key(), 0);
    EXPECT_TRUE(r.segment_removed());
}

}  // namespace
