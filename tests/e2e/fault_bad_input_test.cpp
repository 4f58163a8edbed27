// keldrun end to end on bad input: damaged job and init data files, values
// longer than their buffers, control messages at and past the channel size,
// and a hostile guest (a 1 GiB progress file, a flood of trigger files,
// links in "shared" pointing out of the slot). Each must give a clear log
// line and the documented ending, and nothing outside the slot may be read,
// written or removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>

#include <atomic>
#include <thread>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"

TEST(BadInput, DamagedJobFileEndsWithTheParseStatusBeforeAnyVm) {
    struct CASE {
        const char* name;
        std::string text;
    };
    const CASE cases[] = {
        {"truncated inside a tag", "<vbox_job>\n<os_name>Linux26</os_na"},
        {"no end tag", "<vbox_job>\n<os_name>Linux26</os_name>\n"},
        {"empty", ""},
        {"binary", std::string("\x01\x02\xff<<>>&&\0;", 11)},
        {"another root", "<app_init_data><os_name>Linux26</os_name></app_init_data>"},
        {"tag longer than any buffer", "<vbox_job><" + std::string(100000, 'a') + ">"},
    };
    for (const CASE& c : cases) {
        E2E_SLOT e;
        e.write("vbox_job.xml", c.text);
        ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << c.name;
        // kavro_finish(-112) ends the process with the low byte of -112.
        EXPECT_NE(e.summary().find("\"exit_status\":144"), std::string::npos)
            << c.name << ": " << e.summary();
        EXPECT_NE(e.log().find("can't parse job file: -112"), std::string::npos)
            << c.name << ": " << e.log();
        EXPECT_EQ(e.calls().find("createvm"), std::string::npos) << c.name;
    }
}

// A job whose input is not in the slot would run for hours on nothing and
// report a success: it ends at once with an error naming the file, and no
// VM is made.
TEST(BadInput, MissingInputEndsTheJobBeforeAnyVm) {
    E2E_SLOT e;
    e.job(
        basic_job("<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
                  "<copy_to_shared>params.txt</copy_to_shared><job_duration>20</job_duration>"));
    e.write("params.txt", "n=1\n");
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    // kavro_finish(-163) ends the process with the low byte of -163.
    EXPECT_NE(e.summary().find("\"exit_status\":93"), std::string::npos) << e.summary();
    EXPECT_NE(e.summary().find("\"finish_called\":false"), std::string::npos) << e.summary();
    std::string log = e.log();
    EXPECT_NE(log.find("ERROR: the job's input file 'input.dat' (copy_to_shared) is not in the "
                       "slot directory."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("params.txt' (copy_to_shared) is not"), std::string::npos) << log;
    EXPECT_NE(log.find("called kavro_finish(-163)"), std::string::npos) << log;
    EXPECT_NE(log.find("keldrun verdict: outcome=failure cause=input-missing status=93 code=-163 "),
              std::string::npos)
        << log;
    EXPECT_EQ(e.calls().find("createvm"), std::string::npos) << e.calls();
    EXPECT_EQ(e.calls().find("startvm"), std::string::npos) << e.calls();
}

TEST(BadInput, DamagedInitDataRunsTheJobStandalone) {
    struct CASE {
        const char* name;
        std::string text;
    };
    const CASE cases[] = {
        {"truncated", "<app_init_data>\n<result_name>abc</result_na"},
        {"binary", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0",
                               10)},
    };
    for (const CASE& c : cases) {
        E2E_SLOT e;
        e.job(basic_job("<job_duration>4</job_duration>"));
        std::string init = e.root + "/init_data.xml";
        std::ofstream(init, std::ios::binary) << c.text;
        ASSERT_EQ(e.run({"--init-data", init}, {}, 60), 0) << c.name;
        EXPECT_NE(e.log().find("Can't parse init data file - running in standalone mode"),
                  std::string::npos)
            << c.name << ": " << e.log();
        EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos)
            << c.name << ": " << e.summary();
        EXPECT_NE(e.calls().find("\"createvm\",\"--name\",\"kavro_standalone\""), std::string::npos)
            << c.name;
        EXPECT_EQ(vms_registered(e), "") << c.name;
    }
}

TEST(BadInput, ValuesLongerThanTheirBuffersDoNotStopTheJob) {
    E2E_SLOT e;
    std::string huge(5000, 'n');
    e.job(
        basic_job("<job_duration>4</job_duration><enable_shared_directory/>"
                  "<fraction_done_filename>" +
                  huge + "</fraction_done_filename><trickle_trigger_file>" + huge +
                  "</trickle_trigger_file><completion_trigger_file>" + huge +
                  "</completion_trigger_file><copy_to_shared>" + huge + "</copy_to_shared>"));
    std::string big(100000, 'u');
    ASSERT_EQ(e.run({"--field", "result_name=abc", "--field", "user_name=" + big, "--field",
                     "team_name=" + big, "--field", "project_dir=" + big},
                    {}, 60),
              0);
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << e.log();
    EXPECT_NE(e.calls().find(std::string("\"createvm\",\"--name\",\"") + VM_ABC),
              std::string::npos);
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
}

TEST(BadInput, ControlMessagesAtAndPastTheChannelSize) {
    struct CASE {
        const char* name;
        std::string text;
        const char* expect_in_summary;
    };
    const CASE cases[] = {
        // 1022 characters fill the channel: the request at its end is whole.
        {"a quit in the last characters", std::string(1015, ' ') + "<quit/>",
         "\"temporary_exit\":[\"86400\"]"},
        // Longer messages are cut to the channel: the abort never arrives whole.
        {"an abort past the end", std::string(1018, ' ') + "<abort/>" + std::string(3000, 'x'),
         "\"exit_status\":0"},
        {"markup noise", std::string(600, '<') + std::string(600, '>') + "&&&;;",
         "\"exit_status\":0"},
    };
    for (const CASE& c : cases) {
        E2E_SLOT e;
        e.job(basic_job("<job_duration>6</job_duration>"));
        ASSERT_EQ(e.run({"--field", "result_name=abc", "--at", "3:control=" + c.text}, {}, 60), 0)
            << c.name;
        EXPECT_NE(e.summary().find(c.expect_in_summary), std::string::npos)
            << c.name << ": " << e.summary() << e.log();
        EXPECT_NE(e.transcript().find("\"channel\":\"control_request\""), std::string::npos)
            << c.name << ": the message was never sent";
    }
}

// Every regular file under dir (up to 16 MiB each) that contains needle.
std::vector<std::string> files_containing(const std::string& dir, const std::string& needle) {
    static std::vector<std::string>* found;
    static const std::string* looked_for;
    std::vector<std::string> out;
    found = &out;
    looked_for = &needle;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat* st, int type, struct FTW*) {
            if (type == FTW_F && st->st_size < (16 << 20) &&
                E2E_SLOT::read_path(path).find(*looked_for) != std::string::npos) {
                found->push_back(path);
            }
            return 0;
        },
        16, FTW_PHYS);
    return out;
}

TEST(BadInput, HostileGuestFilesInShared) {
    E2E_SLOT e;
    const std::string secret = "SECRET-OUTSIDE-THE-SLOT";
    const std::string outside = e.root + "/outside_secret.txt";
    const std::string planted = e.root + "/planted.txt";
    std::ofstream(outside) << secret << "\n0.9\n";
    mkdir((e.slot + "/shared").c_str(), 0755);
    // A 1 GiB progress file (sparse) whose last line is the fraction.
    {
        int fd = open((e.slot + "/shared/progress.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (1LL << 30) - 5), 0);
        ASSERT_EQ(pwrite(fd, "\n0.5\n", 5, (1LL << 30) - 5), 5);
        close(fd);
    }
    // A trigger that is a link to a file outside, and a dangling link where
    // a start-up copy would go.
    ASSERT_EQ(symlink(outside.c_str(), (e.slot + "/shared/leak").c_str()), 0);
    ASSERT_EQ(symlink(planted.c_str(), (e.slot + "/shared/input.dat").c_str()), 0);
    e.write("input.dat", secret);
    e.set_scenario("guest runtime 14\n");
    e.job(
        basic_job("<job_duration>0</job_duration><enable_shared_directory/>"
                  "<fraction_done_filename>shared/progress.txt</fraction_done_filename>"
                  "<copy_to_shared>input.dat</copy_to_shared>"
                  "<trickle_trigger_file>leak</trickle_trigger_file>"
                  "<trickle_trigger_file>flood</trickle_trigger_file>"));

    // The guest recreates an oversized trigger file as fast as it can.
    std::atomic<bool> stop{false};
    std::atomic<int> floods{0};
    std::thread flood([&] {
        std::string big(1 << 20, 'f');
        std::string path = e.slot + "/shared/flood";
        while (!stop) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                std::ofstream(path + ".tmp") << big;
                rename((path + ".tmp").c_str(), path.c_str());
                floods++;
            }
            usleep(5000);
        }
    });
    // Trigger files are sent only when trickle-ups are switched on.
    int rc = e.run({"--field", "result_name=abc"}, {"--trickle", "1000"}, 90);
    stop = true;
    flood.join();
    ASSERT_EQ(rc, 0) << e.log();

    std::string log = e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << log;
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    bool half = false;
    for (const STATUS_SEEN& r : status_reports(e.transcript())) half = half || r.fraction == 0.5;
    EXPECT_TRUE(half) << "the fraction at the end of the 1 GiB file was not read";
    EXPECT_NE(log.find("can't read trickle trigger file leak"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: trickle trigger file flood is larger than"), std::string::npos);
    EXPECT_GE(floods.load(), 2) << "the flood was never taken";
    // Trigger files are read once per ten loop iterations, however many
    // come: one scan in this run, for two trigger names.
    int trickles = E2E_SLOT::count(e.transcript(), "\"channel\":\"trickle_up\"");
    EXPECT_GE(trickles, 1);
    EXPECT_LE(trickles, 2) << "more trickle-ups than scans";

    // Nothing outside was read into the slot, written or removed.
    EXPECT_EQ(E2E_SLOT::read_path(outside), secret + "\n0.9\n");
    EXPECT_FALSE(e.exists("../planted.txt")) << "the copy went through the link";
    std::vector<std::string> leaks = files_containing(e.slot, secret);
    for (const std::string& path : leaks) {
        EXPECT_NE(path.find("/slot/input.dat"), std::string::npos) << "secret leaked into " << path;
    }
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos);
}

}  // namespace
