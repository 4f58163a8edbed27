// A job description can be of any size and any brokenness; the slot's log
// it causes cannot. The real keldrun runs a 10 MB vbox_job.xml of every
// kind of problem, many times over (50000 missing inputs among them, which
// end the job), and its stderr.txt stays under 1 MB, with each repeated
// finding counted rather than repeated.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

std::string huge_broken_job() {
    std::string t = "<vbox_job>\n" + basic_job("<enable_shared_directory/>\n");
    for (int i = 0; i < 60000; i++) t += "<job_duraton>5</job_duraton>\n";
    for (int i = 0; i < 60000; i++) t += "<unknown_" + std::to_string(i) + ">v</unknown>\n";
    for (int i = 0; i < 50000; i++)
        t += "<copy_to_shared>gone_" + std::to_string(i) + "</copy_to_shared>\n";
    for (int i = 0; i < 50000; i++) {
        t += "<trickle_trigger_file>../t_" + std::to_string(i) + "</trickle_trigger_file>\n";
    }
    for (int i = 0; i < 40000; i++) t += "<pf_guest_port>99999</pf_guest_port>stray text\n";
    return t + "</vbox_job>\n";
}

TEST(JobFileLogBound, AHugeBrokenJobFileAddsLessThanOneMegabyte) {
    E2E_SLOT e;
    e.set_scenario("guest runtime 3\n");
    std::string job = huge_broken_job();
    ASSERT_GT(job.size(), 10u * 1000 * 1000);
    e.write("vbox_job.xml", job);
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 120), 0) << e.log().substr(0, 4000);
    // The 50000 inputs are missing: the job ends before any VM, with -163.
    EXPECT_NE(e.summary().find("\"exit_status\":93"), std::string::npos) << e.summary();
    std::string log = e.log();
    EXPECT_LT(log.size(), 1024u * 1024);
    printf("stderr.txt: %zu bytes for a job file of %zu bytes\n", log.size(), job.size());
    // A finding on 60000 lines is one line that counts them.
    EXPECT_EQ(E2E_SLOT::count(log, "unknown element <job_duraton>"), 1);
    EXPECT_NE(log.find("did you mean <job_duration>? (60000 times, the last on line "),
              std::string::npos);
    // What was left out is counted, and where to see it all is named.
    EXPECT_NE(log.find("more problems are not logged; 'keldrun --check-job vbox_job.xml' lists "
                       "them all"),
              std::string::npos);
    EXPECT_EQ(E2E_SLOT::count(log, "(copy_to_shared) is not in the slot directory."), 20);
    EXPECT_NE(log.find("ERROR: 49980 more input files are not in the slot directory."),
              std::string::npos);
    EXPECT_EQ(log.find("parse_job_file()"), std::string::npos);
    EXPECT_NE(log.find("called kavro_finish(-163)"), std::string::npos);
}

}  // namespace
