// The init data record: defaults after an empty file, the reader's rules and
// failures with their messages, the writer's text, a write-then-read round
// trip and the copy semantics of the owned project preferences.
#include "api/app_init_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/md5.h"
#include "tests/init_data/record_io.h"

namespace {

// The code and the message are kept side by side because neither can be told from the other: stray
// text gives a message with rc 0, while a day_of_week of 7 gives ERR_XML_PARSE with no message.
struct READ {
    int rc = 0;
    std::string err;  // what the reader wrote to standard error
};

// The record comes from the caller and is handed on as it is, so a test can put old values in it
// first, or read into it twice, and see what the read does with them.
READ parse_text(const std::string& text, APP_INIT_DATA& aid) {
    XML_DOC doc(text);
    // Capturing starts once the document is built, so only output from the parse call lands in
    // err. Google Test allows one stderr capture at a time, so nothing may return between this
    // call and GetCapturedStderr, or the next capture aborts the test program.
    testing::internal::CaptureStderr();
    READ r;
    r.rc = parse_init_data_file(doc.f, aid);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Puts the root tags around a body, for tests about the elements inside. Tests about the root
// itself, such as a missing end tag, have to use parse_text.
READ parse_body(const std::string& body, APP_INIT_DATA& aid) {
    return parse_text("<app_init_data>\n" + body + "</app_init_data>\n", aid);
}

// Gives the written record as a string, so that tests can search it, compare it byte for byte or
// feed it back through parse_text.
std::string write_text(const APP_INIT_DATA& aid) {
    return printed([&](FILE* f) { write_init_data(f, aid); });
}

TEST(InitDataRead, RootOnlyGivesTheDefaults) {
    APP_INIT_DATA aid;
    // A value that is not the default goes in first; finding 0 after the read shows that the
    // reader resets the record instead of only adding what the file holds.
    aid.slot = 9;
    READ r = parse_text("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n", aid);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.major_version, 0);
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.client_pid, 0);
    // The default is -1 because 0 is a real device number: fill() uses 0 for a job on the first
    // device.
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_EQ(aid.fraction_done_start, 0);
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 100);
    EXPECT_TRUE(aid.global_preferences.run_if_user_active);
    // The count is 1 with no coprocessor in the file, so it starts at one and not at zero. With
    // one Intel GPU added, the round trip test expects 2.
    EXPECT_EQ(aid.host_info.coprocs.n_rsc, 1);

    APP_INIT_DATA fresh;
    EXPECT_EQ(fresh.fraction_done_end, 0);  // only a read sets the 0..1 share
}

TEST(InitDataRead, EveryElementLandsInItsField) {
    APP_INIT_DATA aid;
    // Fields that could be mixed up get different values, such as 11, 12 and 13 for the three ids
    // or 1.5 to 4.5 for the four credits, so an element stored in its neighbour's field fails the
    // test.
    READ r = parse_body(
        "<major_version>8</major_version><minor_version>2</minor_version><release>4</release>"
        "<app_version>710</app_version><app_name>vmjob</app_name><symstore>s</symstore>"
        "<acct_mgr_url>http://am/</acct_mgr_url><userid>11</userid><teamid>12</teamid>"
        "<hostid>13</hostid><user_name>ann</user_name><team_name>t</team_name>"
        "<project_dir>/p</project_dir><kavro_dir>/k</kavro_dir><authenticator>auth</authenticator>"
        "<wu_name>wu</wu_name><result_name>res</result_name><shm_key>-1</shm_key><slot>3</slot>"
        "<client_pid>4242</client_pid><user_total_credit>1.5</user_total_credit>"
        "<user_expavg_credit>2.5</user_expavg_credit><host_total_credit>3.5</host_total_credit>"
        "<host_expavg_credit>4.5</host_expavg_credit>"
        "<resource_share_fraction>0.25</resource_share_fraction>"
        "<rsc_fpops_est>1e12</rsc_fpops_est><rsc_fpops_bound>1e13</rsc_fpops_bound>"
        "<rsc_memory_bound>2e9</rsc_memory_bound><rsc_disk_bound>3e9</rsc_disk_bound>"
        "<computation_deadline>1.8e9</computation_deadline><wu_cpu_time>55</wu_cpu_time>"
        "<starting_elapsed_time>66</starting_elapsed_time><using_sandbox>1</using_sandbox>"
        "<vm_extensions_disabled/><checkpoint_period>600</checkpoint_period>"
        "<gpu_type>NVIDIA</gpu_type><gpu_device_num>1</gpu_device_num>"
        "<gpu_opencl_dev_index>2</gpu_opencl_dev_index><gpu_usage>0.5</gpu_usage>"
        "<ncpus>4</ncpus><fraction_done_start>0.1</fraction_done_start>"
        "<fraction_done_end>0.9</fraction_done_end><vbox_window/>"
        "<host_info><p_ncpus>8</p_ncpus></host_info>"
        "<proxy_info><http_server_name>px</http_server_name></proxy_info>"
        "<global_preferences><cpu_usage_limit>40</cpu_usage_limit></global_preferences>",
        aid);
    // An ASSERT, since after a failed read the field checks below would only add noise.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(aid.major_version, 8);
    EXPECT_EQ(aid.minor_version, 2);
    EXPECT_EQ(aid.release, 4);
    EXPECT_EQ(aid.app_version, 710);
    EXPECT_STREQ(aid.app_name, "vmjob");
    EXPECT_STREQ(aid.symstore, "s");
    EXPECT_STREQ(aid.acct_mgr_url, "http://am/");
    EXPECT_EQ(aid.userid, 11);
    EXPECT_EQ(aid.teamid, 12);
    EXPECT_EQ(aid.hostid, 13);
    EXPECT_STREQ(aid.user_name, "ann");
    EXPECT_STREQ(aid.team_name, "t");
    EXPECT_STREQ(aid.project_dir, "/p");
    EXPECT_STREQ(aid.kavro_dir, "/k");
    EXPECT_STREQ(aid.authenticator, "auth");
    EXPECT_STREQ(aid.wu_name, "wu");
    EXPECT_STREQ(aid.result_name, "res");
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 4242);
    EXPECT_EQ(aid.user_total_credit, 1.5);
    EXPECT_EQ(aid.user_expavg_credit, 2.5);
    EXPECT_EQ(aid.host_total_credit, 3.5);
    EXPECT_EQ(aid.host_expavg_credit, 4.5);
    EXPECT_EQ(aid.resource_share_fraction, 0.25);
    EXPECT_EQ(aid.rsc_fpops_est, 1e12);
    EXPECT_EQ(aid.rsc_fpops_bound, 1e13);
    EXPECT_EQ(aid.rsc_memory_bound, 2e9);
    EXPECT_EQ(aid.rsc_disk_bound, 3e9);
    EXPECT_EQ(aid.computation_deadline, 1.8e9);
    EXPECT_EQ(aid.wu_cpu_time, 55);
    EXPECT_EQ(aid.starting_elapsed_time, 66);
    EXPECT_TRUE(aid.using_sandbox);
    // The file holds just the empty element for this flag, without a 1 inside, and that counts as
    // true. vbox_window is set in the same way.
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.checkpoint_period, 600);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 2);
    EXPECT_EQ(aid.gpu_usage, 0.5);
    EXPECT_EQ(aid.ncpus, 4);
    // 0.1 has no exact binary form. The plain comparison works as long as the reader converts the
    // digits to the nearest double, which is what the compiler does with the literal.
    EXPECT_EQ(aid.fraction_done_start, 0.1);
    EXPECT_EQ(aid.fraction_done_end, 0.9);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    // The section names only a server, and this is enough for present to be set.
    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_EQ(aid.global_preferences.cpu_usage_limit, 40);
}

TEST(InitDataRead, ValueRules) {
    // Each row is a body and a test on the record it gives. Decoding twice turns "&amp;amp;" into
    // "&amp;" and then into "&", while a field decoded once stops at "&amp;". The 64 characters
    // for gpu_type would need 65 bytes with the closing null. The hostid row shows that a 0x
    // prefix is understood: 0x1F is 31.
    struct CASE {
        const char* what;
        std::string body;
        // A plain function pointer, so the lambdas in the table can't capture anything; what they
        // compare with has to be written inside them.
        bool (*check)(const APP_INIT_DATA&);
    } cases[] = {
        {"vbox_window 0", "<vbox_window/><vbox_window>0</vbox_window>",
         [](const APP_INIT_DATA& a) { return !a.vbox_window; }},
        {"name decoded twice", "<user_name>Tom &amp;amp; Jerry</user_name>",
         [](const APP_INIT_DATA& a) { return !strcmp(a.user_name, "Tom & Jerry"); }},
        {"team decoded twice", "<team_name>A&amp;lt;B</team_name>",
         [](const APP_INIT_DATA& a) { return !strcmp(a.team_name, "A<B"); }},
        {"other texts decoded once", "<wu_name>a&amp;amp;b</wu_name>",
         [](const APP_INIT_DATA& a) { return !strcmp(a.wu_name, "a&amp;b"); }},
        {"too long: element skipped, value kept",
         "<wu_name>first</wu_name><wu_name>" + std::string(300, 'x') + "</wu_name><slot>2</slot>",
         [](const APP_INIT_DATA& a) { return !strcmp(a.wu_name, "first") && a.slot == 2; }},
        {"gpu_type of 64 characters does not fit: skipped",
         "<gpu_type>" + std::string(64, 'g') + "</gpu_type>",
         [](const APP_INIT_DATA& a) { return a.gpu_type[0] == 0; }},
        {"last value wins", "<slot>1</slot><slot>5</slot>",
         [](const APP_INIT_DATA& a) { return a.slot == 5; }},
        {"bad number keeps value", "<slot>4</slot><slot>4x</slot><hostid>0x1F</hostid>",
         [](const APP_INIT_DATA& a) { return a.slot == 4 && a.hostid == 31; }},
        {"unknown element skipped whole",
         "<unknown><slot>7</slot><deep><wu_name>no</wu_name></deep></unknown><hostid>3</hostid>",
         [](const APP_INIT_DATA& a) { return a.slot == 0 && !a.wu_name[0] && a.hostid == 3; }},
        {"missing shm_key leaves 0", "<slot>1</slot>",
         [](const APP_INIT_DATA& a) { return a.shm_key == 0; }},
    };
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        READ r = parse_body(c.body, aid);
        // EXPECT and not ASSERT, so that one failing row doesn't hide the rows after it; the label
        // tells which row it was.
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_TRUE(c.check(aid)) << c.what;
    }
}

TEST(InitDataRead, FailuresAndTheirMessages) {
    // The rows pin down which errors end the read. Stray text is reported and skipped with rc 0,
    // but a bad day inside global_preferences or an unclosed project_preferences fails the whole
    // read, unlike an error inside host_info, which a later test shows to be passed over.
    struct CASE {
        const char* what;
        std::string text;
        int rc;
        // Compared with the whole captured output, newline included, so an extra message fails a
        // row just as a missing one does. An empty string means that the reader must stay silent.
        std::string err;
    } cases[] = {
        {"no root", "<init_data></init_data>", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"text first", "hello <app_init_data></app_init_data>", ERR_XML_PARSE,
         "no start tag in app init data\n"},
        {"empty file", "", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"no end tag", "<app_init_data><slot>3</slot>\n", ERR_XML_PARSE,
         "parse_init_data_file: no end tag\n"},
        {"stray text goes on", "<app_init_data>stray<slot>3</slot>\n</app_init_data>", 0,
         "unexpected text in init_data.xml: stray\n"},
        {"day out of range",
         "<app_init_data><global_preferences><day_prefs><day_of_week>7"
         "</day_of_week></day_prefs></global_preferences><slot>3</slot>"
         "</app_init_data>",
         ERR_XML_PARSE, ""},
        {"preferences without end", "<app_init_data><project_preferences>\n<a>1</a>\n",
         ERR_XML_PARSE, ""},
    };
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        READ r = parse_text(c.text, aid);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // What was read before the failure stays.
    APP_INIT_DATA aid;
    // The result is dropped here because the same text is already the "no end tag" row of the
    // table.
    parse_text("<app_init_data><slot>3</slot>\n", aid);
    EXPECT_EQ(aid.slot, 3);
}

// The VM is named from the digest: a name longer than the field must still
// give its own digest, or all such jobs share one VM.
TEST(InitDataRead, ResultNameDigestCoversTheWholeName) {
    const std::string long_x(300, 'x');
    struct CASE {
        // The three parts differ on purpose. The digest is taken from the decoded name, so
        // "a&amp;b" is hashed as "a&b", and it is filled in even where the name is too long and
        // the field stays empty. An empty element gives an empty digest, not the MD5 of an empty
        // text.
        std::string element;
        std::string field;
        std::string digest;
    };
    // The digest of "abc" is written out, being the well-known MD5 test value, so the table
    // doesn't rest on md5_of_text alone.
    const CASE cases[] = {
        {"<result_name>abc</result_name>", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"<result_name>a&amp;b</result_name>", "a&b", md5_of_text("a&b")},
        {"<result_name>" + long_x + "</result_name>", "", md5_of_text(long_x)},
        {"<result_name>" + long_x + "y</result_name>", "", md5_of_text(long_x + "y")},
        {"<result_name/>", "", ""},
    };
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        READ r = parse_body(c.element + "\n<slot>2</slot>\n", aid);
        EXPECT_EQ(r.rc, 0) << c.element;
        EXPECT_STREQ(aid.result_name, c.field.c_str()) << c.element;
        EXPECT_STREQ(aid.result_name_md5, c.digest.c_str()) << c.element;
        EXPECT_EQ(aid.slot, 2) << "reading went on after " << c.element;
        APP_INIT_DATA copy;
        // The copy is declared first and assigned afterwards so that the assignment operator runs;
        // an initializer would call the copy constructor instead.
        copy = aid;
        EXPECT_STREQ(copy.result_name_md5, c.digest.c_str()) << "lost in a copy";
    }
    // The two long names differ only in their 301st character. If their digests were equal, the
    // two rows above could not show that the end of the name is hashed.
    EXPECT_NE(md5_of_text(long_x), md5_of_text(long_x + "y"));
}

TEST(InitDataRead, HostAndProxyErrorsDoNotStopTheRead) {
    // An opencl_cpu_prop without a vendor fails inside the host section; the
    // read carries on to the end.
    APP_INIT_DATA aid;
    // p_ncpus comes after the failing element in the same section, so this also checks that the
    // rest of host_info is still read, not just what follows it.
    READ r = parse_body(
        "<host_info><opencl_cpu_prop></opencl_cpu_prop><p_ncpus>2</p_ncpus></host_info>"
        "<slot>6</slot>",
        aid);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(aid.host_info.p_ncpus, 2);
    // The entry that failed must not be counted, or users of the count would take it for a filled
    // one.
    EXPECT_EQ(aid.host_info.opencl_cpu_prop_count, 0);
    EXPECT_EQ(aid.slot, 6);
}

TEST(InitDataRead, ProjectPreferencesKeepTheWholeElement) {
    APP_INIT_DATA aid;
    READ r = parse_body(
        "<project_preferences>\n<max_jobs>2</max_jobs>\n<x>y</x>\n"
        "</project_preferences>\n<slot>1</slot>\n",
        aid);
    ASSERT_EQ(r.rc, 0);
    ASSERT_NE(aid.project_preferences, nullptr);
    // The blank line is expected: one newline belongs to the stored start tag, the other is the
    // one that followed the tag in the input. The text after the tag is kept as it stood.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n<max_jobs>2</max_jobs>\n<x>y</x>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(aid.slot, 1);
    // A second read replaces the text (ASan would see the old one leak).
    READ again = parse_body("<slot>2</slot>", aid);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitDataWrite, EmptyRecordText) {
    APP_INIT_DATA aid;
    const std::string text = write_text(aid);
    // The fixed start of the file, compared byte for byte up to the opening of host_info.
    // fraction_done_end is 0 here and not 1, because this record was constructed but not read.
    const std::string head =
        "<app_init_data>\n"
        "<major_version>0</major_version>\n"
        "<minor_version>0</minor_version>\n"
        "<release>0</release>\n"
        "<app_version>0</app_version>\n"
        "<userid>0</userid>\n"
        "<teamid>0</teamid>\n"
        "<hostid>0</hostid>\n"
        "<shm_key>0</shm_key>\n"
        "<slot>0</slot>\n"
        "<client_pid>0</client_pid>\n"
        "<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
        "<using_sandbox>0</using_sandbox>\n"
        "<vm_extensions_disabled>0</vm_extensions_disabled>"
        "<user_total_credit>0.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n"
        "<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>0.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>0.000000</fraction_done_end>\n"
        "<gpu_type></gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n"
        "<ncpus>0.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n"
        "<vbox_window>0</vbox_window>\n"
        "<host_info>\n";
    // substr stops at the end of a shorter text, so a file cut short shows up as a failed
    // comparison and not as an exception.
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The expected tail is built with the sections' own writers. This test then checks their place
    // and order at the end of the file and need not change when their format does.
    const std::string sections =
        written(aid.proxy_info) + written(aid.global_preferences) + "</app_init_data>\n";
    // The sizes are unsigned: without this check a text shorter than the tail would wrap the
    // subtraction below, and substr would throw.
    ASSERT_GE(text.size(), sections.size());
    EXPECT_EQ(text.substr(text.size() - sections.size()), sections);
    // Both host switches are on: network identity and coprocessors.
    EXPECT_NE(text.find("    <domain_name></domain_name>\n"), std::string::npos);
    // The closing tags are part of the search, so this also shows that the coprocessors come last
    // in the host section.
    EXPECT_NE(text.find("    <coprocs>\n    </coprocs>\n</host_info>\n"), std::string::npos);
}

TEST(InitDataWrite, OptionalTextsInOrder) {
    APP_INIT_DATA aid;
    snprintf(aid.app_name, sizeof aid.app_name, "app");
    snprintf(aid.symstore, sizeof aid.symstore, "sym");
    snprintf(aid.acct_mgr_url, sizeof aid.acct_mgr_url, "am");
    // Allocated with strdup because the record owns this text and it is released with free; a
    // literal or memory from new would break that.
    aid.project_preferences = strdup("<project_preferences>\n\n<a>1</a>\n</project_preferences>\n");
    snprintf(aid.team_name, sizeof aid.team_name, "T&T");
    snprintf(aid.user_name, sizeof aid.user_name, "<u>");
    snprintf(aid.project_dir, sizeof aid.project_dir, "pd");
    snprintf(aid.kavro_dir, sizeof aid.kavro_dir, "kd");
    snprintf(aid.authenticator, sizeof aid.authenticator, "au");
    snprintf(aid.wu_name, sizeof aid.wu_name, "wu");
    snprintf(aid.result_name, sizeof aid.result_name, "rn");
    // One unbroken search string proves the order and that nothing stands between these elements.
    // In texts "&" and "<" are escaped but ">" is not, so "<u>" becomes "&lt;u>". The stored
    // preferences have a blank line after their tag and the output has none: the writer drops one
    // newline, the reader puts it back, and the text doesn't grow with each write and read.
    EXPECT_NE(write_text(aid).find("<hostid>0</hostid>\n"
                                   "<app_name>app</app_name>\n"
                                   "<symstore>sym</symstore>\n"
                                   "<acct_mgr_url>am</acct_mgr_url>\n"
                                   "<project_preferences>\n<a>1</a>\n</project_preferences>\n"
                                   "<team_name>T&amp;T</team_name>\n"
                                   "<user_name>&lt;u></user_name>\n"
                                   "<project_dir>pd</project_dir>\n"
                                   "<kavro_dir>kd</kavro_dir>\n"
                                   "<authenticator>au</authenticator>\n"
                                   "<wu_name>wu</wu_name>\n"
                                   "<result_name>rn</result_name>\n"
                                   "<shm_key>0</shm_key>\n"),
              std::string::npos);

    // A text without its own tags is wrapped in them.
    free(aid.project_preferences);
    aid.project_preferences = strdup("<b>2</b>\n");
    EXPECT_NE(write_text(aid).find("<project_preferences>\n<b>2</b>\n</project_preferences>\n"),
              std::string::npos);
    free(aid.project_preferences);
    // An allocated but empty text counts as no preferences, the same as null. The search leaves
    // out the brackets so that it would find a start tag or an end tag.
    aid.project_preferences = strdup("");
    EXPECT_EQ(write_text(aid).find("project_preferences"), std::string::npos);
}

TEST(InitDataWrite, EmptyTextsAreLeftOut) {
    APP_INIT_DATA aid;
    const std::string text = write_text(aid);
    // gpu_type is not in this list because it is written even when empty, as the empty record's
    // text shows.
    for (const char* name :
         {"app_name", "symstore", "acct_mgr_url", "project_preferences", "team_name", "user_name",
          "project_dir", "kavro_dir", "authenticator", "wu_name", "result_name"}) {
        EXPECT_EQ(text.find(std::string("<") + name + ">"), std::string::npos) << name;
    }
}

// A record with a value in every field the reader reads, chosen so that
// "%f" prints it exactly.
void fill(APP_INIT_DATA& a) {
    a.major_version = 8;
    a.minor_version = 1;
    a.release = 3;
    a.app_version = 712;
    snprintf(a.app_name, sizeof a.app_name, "vm_job");
    snprintf(a.symstore, sizeof a.symstore, "http://sym/");
    snprintf(a.acct_mgr_url, sizeof a.acct_mgr_url, "http://am/");
    // Stored with the blank line a read leaves after the tag; with a single newline the text read
    // back would differ from this one.
    a.project_preferences =
        strdup("<project_preferences>\n\n<max_jobs>2</max_jobs>\n</project_preferences>\n");
    a.userid = 1;
    a.teamid = 2;
    a.hostid = 3;
    // This name is decoded twice on reading. After the first pass it holds a bare "&" before a
    // space, which the second pass must leave alone.
    snprintf(a.user_name, sizeof a.user_name, "Ann & <Bob>");
    snprintf(a.team_name, sizeof a.team_name, "Team \"Q\"");
    snprintf(a.project_dir, sizeof a.project_dir, "/var/lib/kavro/projects/p");
    snprintf(a.kavro_dir, sizeof a.kavro_dir, "/var/lib/kavro");
    snprintf(a.wu_name, sizeof a.wu_name, "wu_1");
    // Only the name is set; the digest comes from the reader. The record read back therefore has a
    // digest that this one lacks, and the two texts can still be equal because the digest is not
    // written.
    snprintf(a.result_name, sizeof a.result_name, "wu_1_0");
    snprintf(a.authenticator, sizeof a.authenticator, "0123456789abcdef");
    a.slot = 4;
    a.client_pid = 999;
    a.user_total_credit = 1234.5;
    a.user_expavg_credit = 12.25;
    a.host_total_credit = 345.75;
    a.host_expavg_credit = 3.5;
    a.resource_share_fraction = 0.5;
    a.host_info.p_ncpus = 8;
    snprintf(a.host_info.os_name, sizeof a.host_info.os_name, "Linux");
    snprintf(a.host_info.domain_name, sizeof a.host_info.domain_name, "box");
    a.host_info.coprocs.intel_gpu.count = 1;
    a.host_info.coprocs.intel_gpu.peak_flops = 1e11;
    a.host_info.coprocs.intel_gpu.available_ram = 1e9;
    snprintf(a.proxy_info.http_server_name, sizeof a.proxy_info.http_server_name, "proxy");
    a.proxy_info.use_http_proxy = true;
    // Differs from the default of 100, as a value equal to its default would hide a lost element.
    a.global_preferences.cpu_usage_limit = 60;
    a.global_preferences.max_bytes_sec_down = 5e5;
    a.global_preferences.mod_time = 1.6e9;
    a.global_preferences.network_wifi_only = true;
    a.global_preferences.cpu_schedule.set_day(3, 9, 17);
    a.starting_elapsed_time = 120.5;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 1e13;
    a.rsc_fpops_bound = 1e14;
    // This is 2 to the power of 31, one more than a signed 32-bit integer holds, so a detour
    // through int would show.
    a.rsc_memory_bound = 2147483648.0;
    a.rsc_disk_bound = 1e10;
    a.computation_deadline = 1.7e9;
    a.fraction_done_start = 0.25;
    a.fraction_done_end = 0.75;
    snprintf(a.gpu_type, sizeof a.gpu_type, "intel_gpu");
    a.gpu_device_num = 0;
    a.gpu_opencl_dev_index = 1;
    a.gpu_usage = 0.5;
    a.ncpus = 2;
    a.vbox_window = true;
    a.checkpoint_period = 600;
    // Negative and not the 0 that a missing element leaves, so both a lost sign and a lost element
    // would be noticed.
    a.shm_key = -1;
    a.wu_cpu_time = 33.5;
}

TEST(InitDataRoundTrip, WrittenFileReadsBackToTheSameRecord) {
    APP_INIT_DATA a;
    fill(a);
    const std::string first = write_text(a);
    APP_INIT_DATA back;
    READ r = parse_text(first, back);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    // Spot checks of what is easy to lose: texts that need escaping, the
    // owned text with one pair of tags, the nested sections.
    EXPECT_STREQ(back.user_name, "Ann & <Bob>");
    EXPECT_STREQ(back.team_name, "Team \"Q\"");
    ASSERT_NE(back.project_preferences, nullptr);
    EXPECT_STREQ(back.project_preferences, a.project_preferences);
    EXPECT_EQ(back.shm_key, -1);
    EXPECT_TRUE(back.vbox_window);
    EXPECT_TRUE(back.vm_extensions_disabled);
    EXPECT_EQ(back.fraction_done_start, 0.25);
    EXPECT_EQ(back.host_info.p_ncpus, 8);
    // One for the base count and one for the Intel GPU that fill() sets.
    EXPECT_EQ(back.host_info.coprocs.n_rsc, 2);
    EXPECT_TRUE(back.proxy_info.use_http_proxy);
    EXPECT_EQ(back.global_preferences.cpu_usage_limit, 60);
    EXPECT_TRUE(back.global_preferences.cpu_schedule.has_day(3));
    // Every field is written, so equal texts mean every field came back.
    EXPECT_EQ(write_text(back), first);
}

TEST(InitDataCopy, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    fill(a);
    // This goes through the copy constructor; the assignment operator is tried separately below,
    // since both must duplicate the owned text.
    APP_INIT_DATA copy(a);
    ASSERT_NE(copy.project_preferences, nullptr);
    // The addresses must differ. Two records holding one pointer would both free it, and a change
    // in one would show in the other.
    EXPECT_NE(copy.project_preferences, a.project_preferences);
    EXPECT_EQ(write_text(copy), write_text(a));

    APP_INIT_DATA assigned;
    assigned.project_preferences = strdup("old");  // freed by the assignment
    assigned = a;
    EXPECT_NE(assigned.project_preferences, a.project_preferences);
    EXPECT_EQ(write_text(assigned), write_text(a));

    // Assigns the record to itself through a reference, which also avoids the compiler's warning
    // about a plain self-assignment. An assignment that freed its old text before copying would
    // read freed memory here.
    APP_INIT_DATA& same = assigned;
    assigned = same;
    EXPECT_STREQ(assigned.project_preferences, a.project_preferences);

    APP_INIT_DATA empty;
    // Assigning a record without preferences must drop the old text, not keep it because there is
    // nothing to copy.
    assigned = empty;
    EXPECT_EQ(assigned.project_preferences, nullptr);

    // Changing the copy leaves the original alone.
    copy.project_preferences[0] = 'X';
    copy.global_preferences.cpu_usage_limit = 1;
    EXPECT_EQ(a.project_preferences[0], '<');
    EXPECT_EQ(a.global_preferences.cpu_usage_limit, 60);
}

TEST(InitDataClear, NullsWithoutFreeing) {
    APP_INIT_DATA a;
    fill(a);
    // The address is saved first because clear() drops the record's only pointer to the text.
    char* text = a.project_preferences;
    // Code that calls clear() on a record holding preferences has to free or save the text
    // beforehand, unlike a read or an assignment, which release it themselves.
    a.clear();
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.slot, 0);
    EXPECT_EQ(a.gpu_device_num, -1);
    // The nested records go back to their own defaults, which are not all zero: 80 for the port
    // and 100 for the CPU limit.
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
    EXPECT_EQ(a.global_preferences.cpu_usage_limit, 100);
    EXPECT_EQ(a.host_info.p_ncpus, 0);
    // The host record's clear leaves the coprocessors as they were.
    EXPECT_EQ(a.host_info.coprocs.intel_gpu.count, 1);
    // Releases what clear() left allocated. It is also part of the check: had clear() freed the
    // text, this would be a double free.
    free(text);
}

}  // namespace
