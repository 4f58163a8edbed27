// The runtime in a real application process, attached to the stand-in
// client over a real System V segment or mapped file. Some cases wait for
// the runtime's real 30 s and 35 s limits; they run in parallel with the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/lock_file.h"
#include "tests/api/client_run.h"

namespace {

const char STATUS_10_5_HALF[] =
    "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
    "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
    "<fraction_done>5.000000e-01</fraction_done>\n";

TEST(RuntimeUnderClient, AttachesBySegmentOrMappedFileAndReports) {
    for (bool mmap : {false, true}) {
        CLIENT_RUN r;
        if (mmap) r.client_args = {"--mmap"};
        // The pauses keep the two status messages apart. A report is refused while the channel
        // still holds the last one, as FullStatusChannelRefusesReports shows.
        r.app_steps = {
            "init",     "standalone", "report:10,5,0.5", "wait:0.5", "report:10,5,0.5,1234,100,0",
            "wait:0.5", "finish:0"};
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.client_status, 0) << r.read("client.log");
        EXPECT_EQ(r.result("init"), "0");
        EXPECT_EQ(r.result("standalone"), "0") << r.stderr_txt;
        EXPECT_EQ(r.results("report"), (std::vector<std::string>{"0", "0"}));
        EXPECT_GE(r.message_time("app_status", STATUS_10_5_HALF), 0) << r.transcript;
        // The second report adds a pid and two byte counts, 1234, 100 and 0; the text expected for
        // it has no line for the count of 0.
        EXPECT_GE(r.message_time("app_status", std::string(STATUS_10_5_HALF) +
                                                   "<other_pid>1234</other_pid>\n"
                                                   "<bytes_sent>100.000000</bytes_sent>\n"),
                  0)
            << r.transcript;
        EXPECT_TRUE(r.has(r.summary, "\"exit_status\":0,")) << r.summary;
        EXPECT_TRUE(r.has(r.summary, "\"finish_called\":true")) << r.summary;
        EXPECT_TRUE(r.has(r.stderr_txt, "called kavro_finish(0)")) << r.stderr_txt;
        // The client announces a segment key only when it uses a segment; with a mapped file the
        // key reads as -1.
        EXPECT_EQ(r.announced_key() == -1, mmap);
        EXPECT_TRUE(r.segment_removed());
    }
}

TEST(RuntimeUnderClient, FallsBackToStandalone) {
    struct CASE {
        std::vector<std::string> client_args;
        const char* message;
    } cases[] = {
        {{"--no-init-data"}, " Can't open init data file - running in standalone mode\n"},
        {{"--no-shmem"}, " Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {{"--no-shmem", "--mmap"}, " Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {{"--init-data", "BAD"}, " Can't parse init data file - running in standalone mode\n"},
    };
    for (const CASE& c : cases) {
        CLIENT_RUN r;
        // A copy, so that the placeholder can be replaced without touching the table.
        r.client_args = c.client_args;
        // BAD stands for a path that can't be known before the run has its slot. The file written
        // there has a key but no app_init_data element around it, and is expected to fail as init
        // data.
        if (r.client_args.back() == "BAD") {
            r.client_args.back() = r.slot.at("bad_init_data.xml");
            std::ofstream(r.client_args.back()) << "<shm_key>5</shm_key>\n";
        }
        r.app_steps = {"init", "standalone", "report:1,1,0.1", "finish:1"};
        ASSERT_TRUE(r.run());
        // Losing the client isn't an error to the application: init and report still return 0, and
        // only standalone tells the difference.
        EXPECT_EQ(r.result("init"), "0") << c.message;
        EXPECT_EQ(r.result("standalone"), "1") << c.message;
        EXPECT_EQ(r.result("report"), "0") << c.message;
        EXPECT_TRUE(r.has(r.stderr_txt, c.message)) << r.stderr_txt;
        // No message reached the client, but it still sees the process end with the status given
        // to finish.
        EXPECT_EQ(r.transcript, "") << c.message;
        EXPECT_TRUE(r.has(r.summary, "\"exit_status\":1,")) << r.summary;
        EXPECT_TRUE(r.has(r.summary, "\"finish_called\":false")) << r.summary;
        EXPECT_TRUE(r.segment_removed());
    }
}

TEST(RuntimeUnderClient, FullStatusChannelRefusesReports) {
    CLIENT_RUN r;
    // The client leaves this channel full. The first report fills it, the second is refused at
    // once, and the third is refused too after half a second of timer ticks, so a refused report
    // isn't a passing state.
    r.client_args = {"--hold", "app_status"};
    r.app_steps = {"init",     "report:1,0,0.1", "report:2,0,0.2",
                   "wait:0.5", "report:3,0,0.3", "finish:0"};
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.results("report"), (std::vector<std::string>{"0", "-103", "-103"}));
    EXPECT_FALSE(r.has(r.transcript, "app_status"));
    EXPECT_TRUE(r.segment_removed());
}

TEST(RuntimeUnderClient, GraphicsReportsWaitUntilTheClientEmptiesTheChannel) {
    CLIENT_RUN r;
    // Both reports use the graphics_info channel, which stays blocked until 2.5 s. The steps
    // return at once and the texts wait in the runtime, so wait:6 leaves time for the client to
    // take one and then the other.
    r.client_args = {"--hold", "graphics_info", "--at", "2.5:release=graphics_info"};
    r.app_steps = {"init", "graphics:http://localhost:8080", "rdp:localhost:3390", "wait:6",
                   "finish:0"};
    ASSERT_TRUE(r.run());
    double url = r.message_time("graphics_info",
                                "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    double addr = r.message_time("graphics_info",
                                 "<remote_desktop_addr>localhost:3390</remote_desktop_addr>");
    EXPECT_GE(url, 2.5) << r.transcript;
    EXPECT_GT(addr, url) << "only after the client took the URL\n" << r.transcript;
}

TEST(RuntimeUnderClient, ControlMessagesReachTheStatusFlags) {
    CLIENT_RUN r;
    // The flag for suspended is set only between 0.5 s and 1.5 s, so the application must wait for
    // it first. Flags that stay set, such as quit_requested, are still found by a wait that starts
    // late.
    r.client_args = {
        "--at", "0.5:suspend", "--at", "1:wss=1e9",         "--at", "1:suspend_network",
        "--at", "1.5:resume",  "--at", "2:reread_app_info", "--at", "2.5:quit",
        "--at", "3:abort"};
    r.app_steps = {"init",
                   "wait_flag:suspended:10",
                   "wait_flag:network_suspended:10",
                   "wait_clear:suspended:10",
                   "wait_flag:prefs_changed:10",
                   "wait_flag:quit_requested:10",
                   "wait_flag:abort_requested:10",
                   "status",
                   "finish:0"};
    ASSERT_TRUE(r.run());
    for (const char* flag :
         {"suspended", "network_suspended", "prefs_changed", "quit_requested", "abort_requested"}) {
        // Two ways to fail: the wait ran out, or the step never printed a line.
        EXPECT_NE(r.result(flag), "timeout") << flag << "\n" << r.output;
        EXPECT_NE(r.result(flag), "") << flag << "\n" << r.output;
    }
    // One line comes from wait_flag and one from wait_clear. The second can't be much earlier than
    // the resume sent at 1.5 s.
    EXPECT_EQ(r.results("suspended").size(), 2u) << r.output;
    EXPECT_GE(CLIENT_RUN::at_seconds(r.results("suspended")[1]), 1.4) << r.output;
    EXPECT_TRUE(r.has(r.result("status"),
                      "suspended:0 quit_requested:1 prefs_changed:1 "
                      "abort_requested:1 wss:1e+09"))
        << r.output;
    // Quit and abort were only shown to the application, which went on to its own finish:0.
    EXPECT_TRUE(r.has(r.summary, "\"exit_status\":0,")) << r.summary;
}

// The 0.1 s SIGALRM runs only for the options whose handler has work; without
// it, a checkpoint still records the CPU time used up to that moment.
TEST(RuntimeUnderClient, IntervalTimerRunsOnlyWhenItsHandlerHasWork) {
    struct CASE {
        const char* init;
        const char* itimer;
        // 0.3 s of CPU time is burnt. Without the timer the checkpoint measures at that moment, so
        // 0.29 is fair; with it the last sample may lack 0.1 s, and 0.15 leaves a little more
        // room.
        double least_cpu;  // a sample taken by the timer may be up to a tick old
    } cases[] = {
        {"init", "0", 0.29},
        {"init:is_main_program,watch_heartbeat,process_control,status_messages", "100000", 0.15},
        {"init:is_main_program,watch_heartbeat,process_control,direct_control", "100000", 0.15},
    };
    for (const CASE& c : cases) {
        // Names the row in a failure message, as most of the checks below print only values.
        SCOPED_TRACE(c.init);
        CLIENT_RUN r;
        r.app_steps = {c.init, "itimer", "burn:0.3", "checkpoint_cpu"};
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.result("init"), "0") << r.output;
        // The interval is in microseconds: 100000 is the 0.1 s tick, and 0 means that no timer is
        // set.
        EXPECT_EQ(r.result("itimer"), c.itimer);
        ASSERT_NE(r.result("checkpoint_cpu"), "") << r.output;
        EXPECT_GE(atof(r.result("checkpoint_cpu").c_str()), c.least_cpu);
    }
}

TEST(RuntimeUnderClient, DirectControlQuitAndAbortEndTheProcess) {
    struct CASE {
        const char* word;
        int status;
    } cases[] = {{"1:quit", 0}, {"1:abort", 194}};
    for (const CASE& c : cases) {
        CLIENT_RUN r;
        r.client_args = {"--at", c.word};
        // Left alone the application would wait 20 s and end with status 5, so neither 0 nor 194
        // can come from its own finish.
        r.app_steps = {"init:process_control,watch_heartbeat,direct_control", "wait:20",
                       "finish:5"};
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(r.has(r.summary, "\"exit_status\":" + std::to_string(c.status) + ","))
            << c.word << " " << r.summary;
        EXPECT_FALSE(r.has(r.output, "end")) << c.word;
        // The offset of 10 skips the key itself with its quotes and colon; atof() then reads up to
        // the first character that isn't part of a number.
        double seconds = atof(r.summary.c_str() + r.summary.find("\"seconds\":") + 10);
        EXPECT_LT(seconds, 5) << c.word;
    }
}

TEST(RuntimeUnderClient, DirectControlSuspendHoldsTheMainThreadUntilResume) {
    CLIENT_RUN r;
    r.client_args = {"--at", "0.5:suspend", "--at", "3.5:resume"};
    // Without the suspend, wait:1.5 would be over at about 1.5 s and the time step would print
    // that. Held from 0.5 s, the main thread gets there only after the resume at 3.5 s.
    r.app_steps = {"init:process_control,watch_heartbeat,direct_control", "wait:1.5", "time",
                   "finish:0"};
    ASSERT_TRUE(r.run());
    ASSERT_NE(r.result("time"), "") << r.output;
    EXPECT_GT(atof(r.result("time").c_str()), 3.4) << "held from 0.5 s to 3.5 s";
    EXPECT_TRUE(r.has(r.summary, "\"exit_status\":0,")) << r.summary;
}

TEST(RuntimeUnderClient, MissingHeartbeatLosesTheClientAfterThirtySeconds) {
    CLIENT_RUN r;
    r.client_args = {"--stop-heartbeat-at", "0"};
    // The wait of 45 s is longer than the 30 s limit, so a loss that never comes shows as a
    // timeout and not as a hang.
    r.app_steps = {"init", "wait_flag:heartbeat_lost:45", "finish:0"};
    ASSERT_TRUE(r.run(90));
    std::string lost = r.result("heartbeat_lost");
    ASSERT_NE(lost, "timeout") << r.stderr_txt;
    // The lower bound matters as much as the upper: a loss reported early would end healthy jobs.
    EXPECT_GT(CLIENT_RUN::at_seconds(lost), 29) << lost;
    // Ticks are counted, not timed: a loaded machine stretches them a little.
    EXPECT_LT(CLIENT_RUN::at_seconds(lost), 40) << lost;
    EXPECT_TRUE(r.has(r.stderr_txt, " No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_TRUE(r.has(r.stderr_txt, " timer handler: client dead, exiting\n"));
}

TEST(RuntimeUnderClient, VanishedClientProcessIsNoticedWithinTenSeconds) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // The child must be waited for, or its zombie would keep the pid in existence.
    waitpid(gone, nullptr, 0);
    CLIENT_RUN r;
    r.client_args = {"--client-pid", std::to_string(gone)};
    // The heartbeats go on here, and 20 s is less than the 30 s heartbeat limit, so only the pid
    // check can cause the loss.
    r.app_steps = {"init", "wait_flag:heartbeat_lost:20", "finish:0"};
    ASSERT_TRUE(r.run());
    std::string lost = r.result("heartbeat_lost");
    ASSERT_NE(lost, "timeout") << r.stderr_txt;
    // The pid is looked at once in 100 ticks, about 10 s; 4 s are left for a slow machine.
    EXPECT_LT(CLIENT_RUN::at_seconds(lost), 14) << lost;
    EXPECT_TRUE(r.has(r.stderr_txt, " KAVRO client no longer exists - exiting\n"));
}

// A second instance never runs on without the lock: when even its request
// to be restarted cannot be written, it ends all the same, unfinished.
TEST(RuntimeUnderClient, HeldLockFileLeadsToATemporaryExit) {
    struct CASE {
        bool request_writable;
        const char* temporary_exit;  // in the summary
        const char* verdict;
    } cases[] = {{true, "\"temporary_exit\":[\"600\",\"Waiting to acquire lock\"]",
                  "keldrun verdict: outcome=rescheduled cause=lock-held status=0 code=0 "},
                 // No restart request and status 0: the client reads it as a quit.
                 {false, "\"temporary_exit\":[]",
                  "keldrun verdict: outcome=quit cause=lock-held status=0 code=0 "}};
    for (const CASE& c : cases) {
        CLIENT_RUN r;
        LOCK_FILE held;
        // The test holds the lock before the application starts, and keeps it for the whole run,
        // so the second try after 35 s fails like the first.
        ASSERT_EQ(held.lock(r.slot.at("kavro_lockfile").c_str()), 0);
        if (!c.request_writable) {
            // A directory in the place of the request file makes it impossible to open for
            // writing.
            ASSERT_EQ(mkdir(r.slot.at("kavro_temporary_exit").c_str(), 0700), 0);
        }
        r.app_steps = {"init", "finish:0"};
        ASSERT_TRUE(r.run(90));
        EXPECT_TRUE(r.has(r.summary, "\"exit_status\":0,")) << r.summary;
        EXPECT_TRUE(r.has(r.summary, c.temporary_exit)) << r.summary;
        EXPECT_TRUE(r.has(r.summary, "\"finish_called\":false")) << r.summary;
        EXPECT_TRUE(r.has(r.stderr_txt, " Can't acquire lockfile (-154) - waiting 35s\n"))
            << r.stderr_txt;
        EXPECT_TRUE(r.has(r.stderr_txt, " Can't acquire lockfile (-154) - exiting\n"))
            << r.stderr_txt;
        // The two sides must agree: the complaint appears in the row with the blocked file and is
        // absent from the other.
        EXPECT_EQ(r.has(r.stderr_txt, " Can't write kavro_temporary_exit: "), !c.request_writable)
            << r.stderr_txt;
        EXPECT_TRUE(r.has(r.stderr_txt, c.verdict)) << r.stderr_txt;
        double seconds = atof(r.summary.c_str() + r.summary.find("\"seconds\":") + 10);
        // More than 34 s shows that the wait really took place before the exit.
        EXPECT_GT(seconds, 34);
        EXPECT_EQ(r.output, "") << "the application got past init";
        held.unlock(r.slot.at("kavro_lockfile").c_str());
    }
}

TEST(RuntimeUnderClient, CrashEndsWith193AndAStackTrace) {
    CLIENT_RUN r;
    r.app_steps = {"init", "stderr:before the crash", "segv"};
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.has(r.summary, "\"exit_status\":193,")) << r.summary;
    // The texts must touch: what the application wrote last is directly followed by the report,
    // with nothing lost or slipped in between.
    size_t crash =
        r.stderr_txt.find("before the crash\nSIGSEGV: segmentation violation\nStack trace (");
    ASSERT_NE(crash, std::string::npos) << r.stderr_txt;
    // This application stored no facts about a virtual machine, so the verdict shows none and
    // zeros where the facts would stand.
    EXPECT_TRUE(r.has(r.stderr_txt,
                      "\nkeldrun verdict: outcome=failure cause=keldrun-crashed status=193 "
                      "code=193 vm=none virtualbox=none elapsed=0 cpu=0 checkpoints=0\n"
                      "\nExiting...\n"))
        << r.stderr_txt;
    // The segment has to go even when the application crashed and never reached its finish.
    EXPECT_TRUE(r.segment_removed());
}

TEST(RuntimeUnderClient, TrickleUpAndUploadNoticesAndStatusFiles) {
    CLIENT_RUN r;
    // The status files are in the slot before the run, but the runtime is told of them only by the
    // client's message at 1.5 s. That is why the upload_status steps come after wait:3.
    std::ofstream(r.slot.at("kavro_ufs_result.dat")) << "<status>0</status>\n";
    // Its message is printed on the timer thread, which has a small stack.
    std::ofstream(r.slot.at("kavro_ufs_broken.dat")) << "no status here\n";
    r.client_args = {"--at", "1.5:upload_file_status"};
    r.app_steps = {"init:is_main_program,watch_heartbeat,process_control,trickle_ups,trickle_downs",
                   "trickle:cpu_time:<cpu_time>12.000000</cpu_time>",
                   "upload:result.dat",
                   "wait:3",
                   "upload_status:result.dat",
                   "upload_status:other.dat",
                   "finish:0"};
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.result("trickle"), "0");
    EXPECT_EQ(r.result("upload"), "0");
    // The first file has a readable status; other.dat has no status file at all, and its answer is
    // -161.
    EXPECT_EQ(r.results("upload_status"), (std::vector<std::string>{"0", "-161"}));
    // The variety is written first, on a line of its own, and the text of the trickle follows
    // unchanged.
    EXPECT_EQ(r.read("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>");
    EXPECT_EQ(access(r.slot.at("kavro_ufr_result.dat").c_str(), F_OK), 0);
    EXPECT_TRUE(r.has(r.stderr_txt, " handle_upload_file_status: can't parse no status here\n"))
        << r.stderr_txt;
    // Both notices travel in one message on the trickle_up channel: the trickle and upload steps
    // follow each other directly, and a later tick sends what is pending.
    EXPECT_GE(r.message_time("trickle_up", "<have_new_trickle_up/>\n<have_new_upload_file/>\n"), 0)
        << r.transcript;
}

TEST(RuntimeUnderClient, ForkedWorkerFinishesWithItsChildsStatus) {
    CLIENT_RUN r;
    // With fork_worker the steps after init run in a child of the process the client started,
    // which stays behind as the monitor.
    r.app_steps = {"init:is_main_program,watch_heartbeat,process_control,fork_worker",
                   "report:1,1,0.5", "finish:3"};
    ASSERT_TRUE(r.run());
    // The client sees only the monitor's exit, so the 3 given to finish in the worker has to be
    // passed on.
    EXPECT_TRUE(r.has(r.summary, "\"exit_status\":3,")) << r.summary << r.stderr_txt;
    EXPECT_EQ(r.result("report"), "0") << "the child reports through its own attach";
    EXPECT_TRUE(r.has(r.stderr_txt, "called kavro_finish(3)"));
    // The worker's exit wrote the job's verdict; the monitor adds none after it.
    size_t first = r.stderr_txt.find("keldrun verdict: ");
    EXPECT_NE(first, std::string::npos) << r.stderr_txt;
    // The same position from the front and from the back means that the text occurs exactly once.
    EXPECT_EQ(first, r.stderr_txt.rfind("keldrun verdict: ")) << r.stderr_txt;
}

}  // namespace
