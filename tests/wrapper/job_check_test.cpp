// The job checker's judgement of names and values. First the misspelling
// guess behind "did you mean": near names and parts of a known name find it;
// short or distant names find nothing rather than a wrong guess.
#include "wrapper/job_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/test_dir.h"
#include "wrapper/job_description.h"
#include "wrapper/job_file.h"
#include "wrapper/job_keys.h"

// Letter case does not matter, and a part of a known name is enough if it is long enough: pf_guest
// finds pf_guest_port, but os does not find os_name. An empty result means no guess.
TEST(NearestJobKey, GuessesOnlyPlausibleMisspellings) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"job_duraton", "job_duration"},
        {"memory_size", "memory_size_mb"},
        {"Enable_Network", "enable_network"},
        {"shared_directory", "enable_shared_directory"},
        {"enable_floppy", "enable_floppyio"},
        {"trickle_trigger_files", "trickle_trigger_file"},
        {"pf_guest", "pf_guest_port"},
        {"os", ""},
        {"timeout", ""},
        {"image", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_job_key(c.name), c.expected) << c.name;
}

// One value each, at and beyond every limit of the table: the check's
// finding, and what a run's reader makes of the same file. Both come from
// one table, so they must agree; the edges catch a limit moved by one.
struct LimitCase {
    std::string element;  // inside <vbox_job>, after a valid os_name and memory size
    const char* finding;  // the one finding expected, "" for none
    // Judges the job as the run's reader filled it in. For a value that is ignored it checks that
    // the default is still there, such as 600 seconds for the checkpoint interval.
    std::function<bool(const JOB_DESCRIPTION&)> run_holds;
};

// Each row is written to a job file that is read twice, once by check_job_file for its findings
// and once by parse_job_file_at for the values a run would use. A limit changed on one side alone
// shows up as a wrong finding or a wrong value.
TEST(JobValueLimits, TheCheckAndTheRunAgreeAtEveryEdge) {
    // The longest file name that is accepted, and one character more.
    const std::string name255(255, 'n'), name256(256, 'n');
    // JOB_TEXT_MAX is 262143, so text_over has the 262144 characters its finding names. Some rows'
    // lambdas hold these strings by reference, so the strings must outlive the table.
    const std::string text_max(JOB_TEXT_MAX, 'x'), text_over(JOB_TEXT_MAX + 1, 'x');
    // Port rows carry enable_network and file name rows enable_shared_directory, because without
    // them the check adds a finding of its own; the rows that leave them out test just that. A
    // finding does not always mean the value is dropped: port 80 without a network is still
    // stored, and so is a failure file that shares its name with the completion trigger. The
    // length limit of a number counts characters, not size: 254 zeros and a 1 make 255 characters
    // and are read as 1, while 256 ones are refused.
    const std::vector<LimitCase> cases = {
        {"<job_duration>0</job_duration>", "", [](auto& v) { return v.job_duration == 0; }},
        {"<job_duration>0.001</job_duration>", "", [](auto& v) { return v.job_duration == 0.001; }},
        {"<job_duration>-0.001</job_duration>",
         "<job_duration> -0.001 is below 0: a run ignores it",
         [](auto& v) { return v.job_duration == 0; }},
        {"<job_duration>nan</job_duration>",
         "<job_duration> takes a number of seconds, not 'nan'; a run ignores it",
         [](auto& v) { return v.job_duration == 0; }},
        {"<job_duration>-inf</job_duration>",
         "<job_duration> takes a number of seconds, not '-inf'; a run ignores it",
         [](auto& v) { return v.job_duration == 0; }},
        {"<minimum_checkpoint_interval>0</minimum_checkpoint_interval>", "",
         [](auto& v) { return v.minimum_checkpoint_interval == 0; }},
        {"<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>",
         "<minimum_checkpoint_interval> -1 is below 0: a run ignores it",
         [](auto& v) { return v.minimum_checkpoint_interval == 600; }},
        {"<minimum_checkpoint_interval>INF</minimum_checkpoint_interval>",
         "<minimum_checkpoint_interval> takes a number of seconds, not 'INF'; a run ignores it",
         [](auto& v) { return v.minimum_checkpoint_interval == 600; }},
        {"<enable_network/><pf_guest_port>65535</pf_guest_port>", "",
         [](auto& v) { return v.pf_guest_port == 65535; }},
        {"<enable_network/><pf_guest_port>65536</pf_guest_port>",
         "<pf_guest_port> 65536 is not a TCP port (1 to 65535; 0 for none): a run ignores it",
         [](auto& v) { return v.pf_guest_port == 0; }},
        {"<enable_network/><pf_guest_port>0</pf_guest_port>", "",
         [](auto& v) { return v.pf_guest_port == 0; }},
        {"<enable_network/><pf_guest_port>-1</pf_guest_port>",
         "<pf_guest_port> -1 is not a TCP port (1 to 65535; 0 for none): a run ignores it",
         [](auto& v) { return v.pf_guest_port == 0; }},
        {"<pf_guest_port>80</pf_guest_port>",
         "<pf_guest_port> has no effect without <enable_network/>: a run forwards no port",
         [](auto& v) { return v.pf_guest_port == 80 && !v.enable_network; }},
        {"<enable_shared_directory/><completion_trigger_file>" + name255 +
             "</completion_trigger_file>",
         "", [&](auto& v) { return v.completion_trigger_file == name255; }},
        {"<enable_shared_directory/><trickle_trigger_file>" + name256 + "</trickle_trigger_file>",
         "<trickle_trigger_file> is longer than 255 characters: a run refuses it",
         [](auto& v) { return v.trickle_trigger_files.empty(); }},
        {"<enable_shared_directory/><guest_failure_file>failed</guest_failure_file>", "",
         [](auto& v) { return v.guest_failure_file == "failed"; }},
        {"<guest_failure_file>failed</guest_failure_file>",
         "<guest_failure_file> has no effect without <enable_shared_directory/>: the guest has "
         "no shared directory",
         [](auto& v) { return v.guest_failure_file == "failed"; }},
        {"<enable_shared_directory/><guest_failure_file>../failed</guest_failure_file>",
         "<guest_failure_file> '../failed' is refused: a run takes only a plain file name (no "
         "'/', not '..')",
         [](auto& v) { return v.guest_failure_file.empty(); }},
        {"<enable_shared_directory/><completion_trigger_file>done</completion_trigger_file>"
         "<guest_failure_file>done</guest_failure_file>",
         "<guest_failure_file> 'done' is also a <completion_trigger_file>: a run would end the "
         "job as failed by it",
         [](auto& v) { return v.guest_failure_file == "done"; }},
        // A text no other rule judges: only its length counts.
        {"<fraction_done_filename>" + text_max + "</fraction_done_filename>", "",
         [&](auto& v) { return v.fraction_done_filename == text_max; }},
        {"<fraction_done_filename>" + text_over + "</fraction_done_filename>",
         "<fraction_done_filename> is 262144 characters long, more than the 262143 a run "
         "reads: a run ignores it",
         [](auto& v) { return v.fraction_done_filename.empty(); }},
        {"<job_duration>" + std::string(254, '0') + "1</job_duration>", "",
         [](auto& v) { return v.job_duration == 1; }},
        {"<job_duration>" + std::string(256, '1') + "</job_duration>",
         "<job_duration> is 256 characters long, more than the 255 a run reads: a run ignores it",
         [](auto& v) { return v.job_duration == 0; }},
        {"<vm_disk_controller_type><b/></vm_disk_controller_type>",
         "<vm_disk_controller_type> takes plain text, not an element inside it; a run ignores it",
         [](auto& v) { return v.vm_disk_controller_type == "ide"; }},
    };
    for (const LimitCase& c : cases) {
        // An element can be over 262144 characters long, so failure messages show only its first
        // 60.
        std::string what = c.element.substr(0, 60);
        // Made anew for each row, so no job file or image of an earlier row is there to be read.
        TEST_DIR dir{TEST_DIR::ENTER};
        // The check is given this name below, so the file is put in place before it runs.
        TEST_DIR::write_file("vm_image.vdi", "disk");
        TEST_DIR::write_file("vbox_job.xml",
                             "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256"
                             "</memory_size_mb>\n" +
                                 c.element + "\n</vbox_job>\n");
        std::vector<JOB_FINDING> findings;
        check_job_file({"vbox_job.xml", ".", "vm_image.vdi"}, findings);
        std::vector<std::string> texts;
        for (const JOB_FINDING& f : findings) texts.push_back(f.text);
        std::vector<std::string> want;
        // With no finding expected, want stays empty, so such a row also proves that the check
        // kept silent. Comparing whole lists catches an extra finding as well as a missing one.
        if (*c.finding) want.push_back(c.finding);
        EXPECT_EQ(texts, want) << what;
        JOB_DESCRIPTION job;
        // Ignoring a value is not a parse error: the reader returns 0 for the rows with findings
        // too. ASSERT stops here because run_holds would otherwise judge a job that was not read
        // properly.
        ASSERT_EQ(parse_job_file_at(job, "vbox_job.xml", false), 0) << what;
        EXPECT_TRUE(c.run_holds(job)) << what;
    }
}

// The os_name check follows VirtualBox's own lists: what is known to every
// release passes in any case of letters; what a release lacks is named with
// the releases that lack it; an unknown id gets the nearest known one.
TEST(JobOsName, IsJudgedByEachReleasesList) {
    // The near miss Ubuntu64 lacks only an underscore and gets a suggestion, while Plan9 is close
    // to no known id, so its text ends without one.
    const struct {
        const char* os_name;
        const char* finding;  // "" for none
    } cases[] = {
        {"Linux26_64", ""},
        {"ubuntu_64", ""},
        {"Debian12_64",
         "<os_name> 'Debian12_64' is a guest OS type of VirtualBox 7.0.18 and 7.1.12 but not of "
         "6.1.38: there the VM gets none of the type's settings"},
        {"Ubuntu24_LTS_64",
         "<os_name> 'Ubuntu24_LTS_64' is a guest OS type of VirtualBox 7.1.12 but not of 6.1.38 "
         "or 7.0.18: there the VM gets none of the type's settings"},
        {"Ubuntu64",
         "<os_name> 'Ubuntu64' is not a guest OS type of VirtualBox 6.1.38, 7.0.18 or 7.1.12: "
         "from 7.1 VirtualBox refuses to make the VM, and before 7.1 the VM gets none of a "
         "type's settings; did you mean 'Ubuntu_64'?"},
        {"Plan9",
         "<os_name> 'Plan9' is not a guest OS type of VirtualBox 6.1.38, 7.0.18 or 7.1.12: from "
         "7.1 VirtualBox refuses to make the VM, and before 7.1 the VM gets none of a type's "
         "settings"},
    };
    for (const auto& c : cases) {
        TEST_DIR dir{TEST_DIR::ENTER};
        TEST_DIR::write_file("vm_image.vdi", "disk");
        // The os_name element stands on the third line of the file, after the opening tag and the
        // memory size. The line number expected below depends on this layout.
        TEST_DIR::write_file("vbox_job.xml", std::string("<vbox_job>\n<memory_size_mb>256"
                                                         "</memory_size_mb>\n<os_name>") +
                                                 c.os_name + "</os_name>\n</vbox_job>\n");
        std::vector<JOB_FINDING> findings;
        int status = check_job_file({"vbox_job.xml", ".", "vm_image.vdi"}, findings);
        std::vector<std::pair<int, std::string>> got;
        // The line is compared together with the text, so a right message that points to the wrong
        // place in the job file fails too.
        for (const JOB_FINDING& f : findings) got.emplace_back(f.line, f.text);
        std::vector<std::pair<int, std::string>> want;
        if (*c.finding) want.emplace_back(3, c.finding);
        EXPECT_EQ(got, want) << c.os_name;
        // One finding is enough for JOB_CHECK_PROBLEMS, even when only one release lacks the type,
        // as with Debian12_64 and 6.1.38.
        EXPECT_EQ(status, *c.finding ? JOB_CHECK_PROBLEMS : JOB_CHECK_CLEAN) << c.os_name;
    }
}
