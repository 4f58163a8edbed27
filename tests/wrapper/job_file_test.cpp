/*
 * Runs the job-file parser on small XML texts and checks the settings, the return code and the
 * stderr lines it leaves. The texts go through parse_text(), which writes them to vbox_job.xml
 * under a relative name and parses them from there, so a TEST_DIR has to be entered first. A
 * setting case holds just the inside of the root element and a predicate on the filled
 * description; its loop adds the root tags. The parser adds to the JOB_DESCRIPTION it is given, so
 * the cases in a table start from a fresh one.
 */
#include "wrapper/job_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/test_dir.h"
#include "wrapper/job_description.h"

static int parse_text(const std::string& text, JOB_DESCRIPTION& job) {
    TEST_DIR::write_file("vbox_job.xml", text);
    return parse_job_file_at(job, "vbox_job.xml");
}

// An empty root element is a valid job and gives 0, unlike an empty file, which gives -112. The
// prolog and the XML comment before the root are stepped over.
TEST(ParseJobFile, EmptyJobKeepsEveryDefault) {
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    ASSERT_EQ(parse_text("<?xml version=\"1.0\"?>\n<!-- job -->\n<vbox_job></vbox_job>\n", job), 0);
    EXPECT_EQ(job.vm_disk_controller_type, "ide");
    EXPECT_EQ(job.vm_disk_controller_model, "PIIX4");
    EXPECT_DOUBLE_EQ(job.minimum_checkpoint_interval, 600);
    EXPECT_DOUBLE_EQ(job.job_duration, 0);
    EXPECT_FALSE(job.enable_network);
    EXPECT_FALSE(job.enable_floppyio);
    EXPECT_TRUE(job.copy_to_shared.empty());
}

struct SettingCase {
    const char* body;  // inside <vbox_job>
    // Takes the whole description, so one case can check several fields at once, or that a refused
    // name left a list empty. The reference is const: a predicate cannot change what it checks.
    std::function<bool(const JOB_DESCRIPTION&)> holds;
};

TEST(ParseJobFile, EachSettingFromItsElement) {
    // Blanks around a value are dropped, so " 2048 " gives "2048". A flag is set by an empty
    // element or by 1, cleared again by a later 0, and not set by the word true. A port may be
    // hexadecimal: 0x50 is 5 * 16 = 80; a word that is no number gives 0.
    const SettingCase cases[] = {
        {"<os_name>Linux26_64</os_name>", [](auto& v) { return v.os_name == "Linux26_64"; }},
        {"<memory_size_mb> 2048 </memory_size_mb>",
         [](auto& v) { return v.memory_size_mb == "2048"; }},
        {"<vm_disk_controller_type>sata</vm_disk_controller_type>"
         "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>",
         [](auto& v) {
             // Both values differ from the defaults ide and PIIX4, so skipping either element
             // would show here.
             return v.vm_disk_controller_type == "sata" &&
                    v.vm_disk_controller_model == "IntelAHCI";
         }},
        {"<job_duration>3600.5</job_duration><minimum_checkpoint_interval>60"
         "</minimum_checkpoint_interval>",
         [](auto& v) { return v.job_duration == 3600.5 && v.minimum_checkpoint_interval == 60; }},
        {"<fraction_done_filename>shared/progress</fraction_done_filename>",
         [](auto& v) { return v.fraction_done_filename == "shared/progress"; }},
        {"<enable_network>1</enable_network>", [](auto& v) { return v.enable_network; }},
        {"<enable_network/>", [](auto& v) { return v.enable_network; }},
        {"<enable_network />", [](auto& v) { return v.enable_network; }},
        {"<enable_network/><enable_network>0</enable_network>",
         [](auto& v) { return !v.enable_network; }},
        {"<enable_network>true</enable_network>", [](auto& v) { return !v.enable_network; }},
        {"<enable_vorn_dataformat/><enable_shared_directory/><enable_floppyio/>"
         "<enable_remotedesktop/>",
         [](auto& v) {
             return v.enable_vorn_dataformat && v.enable_shared_directory && v.enable_floppyio &&
                    v.enable_remotedesktop;
         }},
        {"<pf_guest_port>0x50</pf_guest_port><pf_host_port>8080</pf_host_port>",
         [](auto& v) { return v.pf_guest_port == 80; }},
        {"<pf_guest_port>eighty</pf_guest_port>", [](auto& v) { return v.pf_guest_port == 0; }},
        {"<copy_to_shared>a.txt</copy_to_shared><copy_to_shared>b.txt</copy_to_shared>",
         [](auto& v) {
             // A repeated list element adds an entry in file order. A repeated single value, such
             // as completion_trigger_file, is replaced by the last one accepted, and a refused
             // name leaves the earlier one in place.
             return v.copy_to_shared == std::vector<std::string>{"a.txt", "b.txt"};
         }},
        {"<trickle_trigger_file>t1</trickle_trigger_file><trickle_trigger_file>t2"
         "</trickle_trigger_file>",
         [](auto& v) {
             return v.trickle_trigger_files == std::vector<std::string>{"t1", "t2"};
         }},
        {"<completion_trigger_file>first</completion_trigger_file>"
         "<completion_trigger_file>second</completion_trigger_file>",
         [](auto& v) { return v.completion_trigger_file == "second"; }},
        // Names the guest could use to reach outside "shared" are refused.
        {"<copy_to_shared>../../etc/passwd</copy_to_shared><copy_to_shared>ok</copy_to_shared>",
         [](auto& v) { return v.copy_to_shared == std::vector<std::string>{"ok"}; }},
        {"<trickle_trigger_file>/etc/shadow</trickle_trigger_file>"
         "<trickle_trigger_file>..</trickle_trigger_file>",
         [](auto& v) { return v.trickle_trigger_files.empty(); }},
        {"<completion_trigger_file>done</completion_trigger_file>"
         "<completion_trigger_file>sub/done</completion_trigger_file>",
         [](auto& v) { return v.completion_trigger_file == "done"; }},
        // Unknown elements and stray text are reported and skipped.
        {"<unknown>7</unknown>stray<os_name>x</os_name>", [](auto& v) { return v.os_name == "x"; }},
    };
    for (const SettingCase& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        JOB_DESCRIPTION job;
        // The code is 0 even for bodies with refused names or unknown elements: these cost the job
        // that one entry, not the whole file.
        ASSERT_EQ(parse_text(std::string("<vbox_job>") + c.body + "</vbox_job>", job), 0) << c.body;
        EXPECT_TRUE(c.holds(job)) << c.body;
    }
}

// A refused name must not vanish silently: the volunteer and the project
// learn which name was refused and why.
TEST(ParseJobFile, RefusedNamesAreLoggedWithTheirReason) {
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    // One character more than the 255 that the message names as the limit. It has no slash and is
    // not "..", so length is the only reason to refuse it.
    const std::string long_name(256, 'n');
    // GoogleTest allows one stderr capture at a time, so it starts right before the parse and is
    // taken back before the checks.
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_text("<vbox_job><trickle_trigger_file>sub/t</trickle_trigger_file>"
                         "<copy_to_shared>..</copy_to_shared><trickle_trigger_file>" +
                             long_name + "</trickle_trigger_file></vbox_job>",
                         job),
              0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(job.trickle_trigger_files.empty());
    EXPECT_TRUE(job.copy_to_shared.empty());
    for (const std::string& line :
         {std::string("<trickle_trigger_file> 'sub/t' is refused: a run takes only a plain "
                      "file name (no '/', not '..')\n"),
          std::string("<copy_to_shared> '..' is refused: a run takes only a plain file name (no "
                      "'/', not '..')\n"),
          std::string("<trickle_trigger_file> is longer than 255 characters: a run refuses "
                      "it\n")}) {
        // Compared from the function's name on, so whatever the log puts before it may vary. The
        // line feed in each expected text shows that the reason ends its line. The overlong name
        // is reported without being quoted.
        EXPECT_NE(log.find(" parse_job_file(): " + line), std::string::npos) << log;
    }
}

TEST(ParseJobFile, ListsAppendToWhatTheyHeld) {
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    // A caller that wants only the file's entries has to pass a description with empty lists.
    job.copy_to_shared = {"earlier"};
    ASSERT_EQ(parse_text("<vbox_job><copy_to_shared>later</copy_to_shared></vbox_job>", job), 0);
    EXPECT_EQ(job.copy_to_shared, (std::vector<std::string>{"earlier", "later"}));
}

TEST(ParseJobFile, Errors) {
    struct Case {
        const char* text;
        int rc;
    };
    // A wrong root, an empty text, a text with no element and a missing end tag all give the same
    // -112, so the code alone does not tell them apart.
    const Case cases[] = {
        {"<job><os_name>x</os_name></job>", -112},
        {"", -112},
        {"just text", -112},
        {"<vbox_job><os_name>x</os_name>", -112},  // cut before the end tag
    };
    for (const Case& c : cases) {
        TEST_DIR slot{TEST_DIR::ENTER};
        JOB_DESCRIPTION job;
        EXPECT_EQ(parse_text(c.text, job), c.rc) << c.text;
    }
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    // Nothing was written under this name. A missing file gives -108, which keeps it apart from an
    // empty one.
    EXPECT_EQ(parse_job_file_at(job, "missing.xml"), -108);
}

TEST(ParseJobFile, SettingsBeforeACutAreStillRead) {
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    // Settings are stored as they are met, not once the root is closed. After -112 the description
    // may therefore be partly filled, and the caller has to go by the return code.
    EXPECT_EQ(parse_text("<vbox_job><os_name>Ubuntu</os_name><job_duration>5", job), -112);
    EXPECT_EQ(job.os_name, "Ubuntu");
}

// The host port always comes from the checkpoint or a free pick; the job's
// element is known, so it draws no "unexpected tag" line (the description
// has no field for it).
TEST(ParseJobFile, HostPortElementIsKnownButTakesNoEffect) {
    TEST_DIR slot{TEST_DIR::ENTER};
    JOB_DESCRIPTION job;
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_text("<vbox_job><pf_host_port>8080</pf_host_port></vbox_job>", job), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("unexpected tag"), std::string::npos) << log;
}
