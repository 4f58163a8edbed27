// keldrun end to end with what the guest does in its shared directory:
// trickle triggers, the completion trigger, and mischief.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

TEST(KeldrunGuest, PeriodicTrickleUpsCarryTheElapsedTime) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>12</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--trickle", "5"}, 60), 0) << e.log();
    std::string up = e.read("trickle_up.xml");
    EXPECT_NE(up.find("<variety>cpu_time</variety>"), std::string::npos) << up;
    // Sent at 5 and 10 s of elapsed time; the last one stays in the file.
    EXPECT_NE(up.find("<cpu_time>10.000000</cpu_time>"), std::string::npos) << up;
    EXPECT_EQ(E2E_SLOT::count(e.transcript(), "<have_new_trickle_up/>"), 2);
    EXPECT_EQ(E2E_SLOT::count(e.log(), "Status Report: Trickle-Up Event."), 2);
}

TEST(KeldrunGuest, TrickleTriggerIsSentOnceAndRemoved) {
    E2E_SLOT e;
    // Two messages, scanned ten seconds apart: the second replaces the slot's
    // trickle_up.xml, but the client's transcript keeps the text of each.
    e.set_scenario(
        "at 2 create result_trickle <answer>42</answer>\n"
        "at 12 create result_trickle <answer>43</answer>\n");
    e.job(
        basic_job("<job_duration>24</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>result_trickle</trickle_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--trickle", "1000"}, 60), 0) << e.log();
    std::string up = e.read("trickle_up.xml");
    EXPECT_NE(up.find("<variety>result_trickle</variety>"), std::string::npos) << up;
    EXPECT_NE(up.find("43"), std::string::npos) << up;
    std::string transcript = e.transcript();
    EXPECT_EQ(E2E_SLOT::count(transcript, "<have_new_trickle_up/>"), 2) << transcript;
    EXPECT_EQ(E2E_SLOT::count(transcript, "\"channel\":\"trickle_up_file\""), 2) << transcript;
    size_t first = transcript.find("\"msg\":\"<variety>result_trickle</variety>\\n<answer>42");
    size_t second = transcript.find("\"msg\":\"<variety>result_trickle</variety>\\n<answer>43");
    ASSERT_NE(first, std::string::npos) << transcript;
    ASSERT_NE(second, std::string::npos) << transcript;
    EXPECT_LT(first, second);
    EXPECT_FALSE(e.exists("shared/result_trickle"));
}

// The client reads the one trickle_up.xml only when it takes a notice. Two
// triggers found in one scan and keldrun's own periodic message must each
// wait until the one before has been taken, or all but the last are lost.
TEST(KeldrunGuest, TrickleUpsFoundTogetherEachReachTheClient) {
    E2E_SLOT e;
    e.set_scenario(
        "at 2 create first <a>1</a>\n"
        "at 2 create second <b>2</b>\n");
    e.job(
        basic_job("<job_duration>32</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>first</trickle_trigger_file>"
                  "<trickle_trigger_file>second</trickle_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--trickle", "10"}, 90), 0) << e.log();
    std::string transcript = e.transcript(), log = e.log();
    for (const char* text :
         {"<variety>first</variety>\\n<a>1</a>", "<variety>second</variety>\\n<b>2</b>",
          "<variety>cpu_time</variety>"}) {
        EXPECT_NE(transcript.find(std::string("\"channel\":\"trickle_up_file\",\"msg\":\"") + text),
                  std::string::npos)
            << text << " never reached the client:\n"
            << transcript;
    }
    for (const char* name : {"first", "second"}) {
        EXPECT_EQ(E2E_SLOT::count(log, std::string("Trickle-up message from trigger file ") + name +
                                           " written for the client"),
                  1)
            << log;
        EXPECT_FALSE(e.exists(std::string("shared/") + name));
    }
    // Every message keldrun wrote was announced and read before the next.
    int written = E2E_SLOT::count(log, "Trickle-up message from trigger file ") +
                  E2E_SLOT::count(log, "Status Report: Trickle-Up Event.");
    EXPECT_EQ(E2E_SLOT::count(transcript, "\"channel\":\"trickle_up_file\""), written)
        << log << transcript;
}

// With a periodic message every 5 s the client is busy with one nearly all
// the time; the guest's two triggers, found together, still go, in order,
// each before the periodic message that came after them.
TEST(KeldrunGuest, PeriodicTrickleUpsDoNotStarveTheGuests) {
    E2E_SLOT e;
    e.set_scenario(
        "at 2 create first <a>1</a>\n"
        "at 2 create second <b>2</b>\n");
    e.job(
        basic_job("<job_duration>24</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>first</trickle_trigger_file>"
                  "<trickle_trigger_file>second</trickle_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--trickle", "5"}, 90), 0) << e.log();
    std::string transcript = e.transcript();
    const std::string file_line = "\"channel\":\"trickle_up_file\",\"msg\":\"";
    size_t first = transcript.find(file_line + "<variety>first</variety>\\n<a>1</a>");
    size_t second = transcript.find(file_line + "<variety>second</variety>\\n<b>2</b>");
    ASSERT_NE(first, std::string::npos) << transcript;
    ASSERT_NE(second, std::string::npos) << "the second trigger never reached the client:\n"
                                         << transcript;
    EXPECT_LT(first, second);
    // The periodic message due with the scan that found them comes after both.
    size_t periodic_after = transcript.find(file_line + "<variety>cpu_time</variety>", first);
    ASSERT_NE(periodic_after, std::string::npos) << transcript;
    EXPECT_GT(periodic_after, second) << transcript;
    EXPECT_FALSE(e.exists("shared/first") || e.exists("shared/second"));
}

// Without "--trickle" the runtime refuses every trickle-up: the guest's
// message stays in its file, and the log says once why it was not sent.
TEST(KeldrunGuest, TrickleTriggerWithoutTrickleOptionIsKeptWithOneWarning) {
    E2E_SLOT e;
    e.set_scenario("at 2 create result_trickle <answer>42</answer>\n");
    e.job(
        basic_job("<job_duration>22</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>result_trickle</trickle_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_EQ(e.read("shared/result_trickle"), "<answer>42</answer>\n");
    std::string log = e.log();
    EXPECT_EQ(E2E_SLOT::count(log, "WARNING: trickle trigger file result_trickle is kept"), 1)
        << log;
    EXPECT_NE(log.find("trickle-ups are off unless keldrun runs with --trickle."),
              std::string::npos)
        << log;
    EXPECT_FALSE(e.exists("trickle_up.xml"));
}

TEST(KeldrunGuest, CompletionTriggerEndsTheJobAMinuteLater) {
    E2E_SLOT e;
    e.set_scenario("at 2 create done\n");
    e.job(
        basic_job("<enable_shared_directory/><completion_trigger_file>done"
                  "</completion_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 150), 0) << e.log();
    std::string s = e.summary();
    EXPECT_NE(s.find("\"exit_status\":0"), std::string::npos) << s;
    EXPECT_NE(s.find("\"finish_called\":true"), std::string::npos);
    double seconds = atof(s.c_str() + s.find("\"seconds\":") + 10);
    EXPECT_GE(seconds, 60) << "ended before the guest's grace minute";
    EXPECT_LE(seconds, 100);
}

TEST(KeldrunGuest, LinkOutOfTheSlotIsNotFollowed) {
    E2E_SLOT e;
    std::ofstream(e.root + "/secret") << "host secret";
    mkdir((e.slot + "/shared").c_str(), 0755);
    ASSERT_EQ(symlink((e.root + "/secret").c_str(), (e.slot + "/shared/evil").c_str()), 0);
    e.job(
        basic_job("<job_duration>14</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>evil</trickle_trigger_file>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {"--trickle", "1000"}, 60), 0) << e.log();
    // A link is never read, so no message goes: not even its variety line.
    EXPECT_NE(e.log().find("can't read trickle trigger file evil"), std::string::npos) << e.log();
    EXPECT_FALSE(e.exists("trickle_up.xml")) << e.read("trickle_up.xml");
    EXPECT_EQ(e.transcript().find("host secret"), std::string::npos) << "the link was followed";
    EXPECT_EQ(E2E_SLOT::read_path(e.root + "/secret"), "host secret");
    EXPECT_FALSE(e.exists("shared/evil"));
}

TEST(KeldrunGuest, HugeTrickleTriggerDoesNotExhaustMemory) {
    E2E_SLOT e;
    mkdir((e.slot + "/shared").c_str(), 0755);
    int fd = open((e.slot + "/shared/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);  // 1 GiB, sparse
    close(fd);
    e.job(
        basic_job("<job_duration>30</job_duration><enable_shared_directory/>"
                  "<trickle_trigger_file>big</trickle_trigger_file>"));
    pid_t client = e.start({"--field", "result_name=abc"}, {"--trickle", "1000"}, 60);
    pid_t keldrun = 0;
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] { return (keldrun = find_child_process(client, "keldrun")) > 0; }, 10));
    // Read (cut at the limit) and kept: it holds only NULs, no text to send.
    ASSERT_TRUE(E2E_SLOT::wait_until(
        [&] {
            return e.log().find("WARNING: trickle trigger file big is kept") != std::string::npos;
        },
        30));
    long peak = peak_rss_kib(keldrun);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024) << "peak resident memory (KiB) after the trigger was read";
    ASSERT_EQ(E2E_SLOT::wait_for(client, 60), 0);
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
}

}  // namespace
