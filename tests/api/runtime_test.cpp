// Reading the init data into the runtime, and what start-up derives from it,
// without starting the timer thread.
#include "api/runtime.h"

#include <gtest/gtest.h>

#include "api/runtime_state.h"
#include "api/status_reports.h"
#include "lib/error_codes.h"
#include "tests/api/runtime_fixture.h"

namespace {

// The tests write an init_data.xml into the slot, call reload_init_data() and compare what it
// publishes in the runtime state with what get_init_data() hands out. Fields missing from the file
// take their defaults, and a failed read returns an error code and logs that the program will run
// in standalone mode.
class InitDataTest : public RUNTIME_FIXTURE {};

// The period 59.9 is cut to 59 whole seconds, not rounded. The file gives no end fraction, so that
// becomes 1. The other fractions used here are exact in binary, which makes plain equality valid.
TEST_F(InitDataTest, ReloadPublishesWhatTheTimerThreadNeeds) {
    write_file("init_data.xml",
               "<app_init_data>\n<client_pid>4321</client_pid>\n<checkpoint_period>59.9</"
               "checkpoint_period>\n"
               "<fraction_done_start>0.25</fraction_done_start>\n<wu_name>wu_7</wu_name>\n"
               "<wu_cpu_time>120.5</wu_cpu_time>\n</app_init_data>\n");
    ASSERT_EQ(reload_init_data(), 0);
    EXPECT_EQ(runtime_state.client_pid, 4321);
    EXPECT_EQ(runtime_state.fraction_done_start, 0.25);
    EXPECT_EQ(runtime_state.fraction_done_end, 1);
    EXPECT_EQ(checkpoint_period(), 59);
    APP_INIT_DATA copy;
    EXPECT_EQ(get_init_data(copy), 0);
    EXPECT_STREQ(copy.wu_name, "wu_7");
    EXPECT_EQ(copy.wu_cpu_time, 120.5);

    // A re-read with fewer fields drops the old values.
    write_file("init_data.xml", "<app_init_data>\n</app_init_data>\n");
    // The second read starts from defaults instead of merging: the client pid returns to 0, the
    // period to 300 and the name to empty.
    ASSERT_EQ(reload_init_data(), 0);
    EXPECT_EQ(runtime_state.client_pid, 0);
    EXPECT_EQ(checkpoint_period(), 300);
    EXPECT_EQ(get_init_data(copy), 0);
    EXPECT_STREQ(copy.wu_name, "");
}

TEST_F(InitDataTest, MissingOrBrokenInitData) {
    struct CASE {
        const char* file;  // null: no file
        int rc;
        const char* message;
    } cases[] = {
        {nullptr, ERR_FOPEN, " Can't open init data file - running in standalone mode\n"},
        {"<shm_key>3</shm_key>\n", ERR_XML_PARSE,
         " Can't parse init data file - running in standalone mode\n"},
        {"<app_init_data>\n<shm_key>3</shm_key>\n", ERR_XML_PARSE,
         " Can't parse init data file - running in standalone mode\n"},
    };
    // A missing file and a broken one give different codes and messages. The two broken rows lack
    // the opening tag and the closing tag, so a file cut off halfway is refused even though its
    // fields could be read.
    for (const CASE& c : cases) {
        remove("init_data.xml");
        if (c.file) write_file("init_data.xml", c.file);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reload_init_data(), c.rc) << (c.file ? c.file : "no file");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
