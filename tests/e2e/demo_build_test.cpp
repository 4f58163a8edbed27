// Two demos started at once on a fresh build directory, as on a fresh
// clone: they take turns building, and both run their job to its end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

pid_t start_demo(const std::string& root, const std::string& build, const std::string& job,
                 const std::string& out_file) {
    CHILD_PROGRAM p{
        {"/bin/bash", KELDRUN_SOURCE_DIR "/scripts/demo", "--build-dir", build, "--jobs", "2",
         "--job", job, "--at", "1:network_available", "--remove", "--timeout", "120"},
        root,
        {{"TMPDIR", root}},
        out_file,
        ""};
    return start_child(p);
}

TEST(DemoBuild, TwoDemosOnAFreshBuildDirectoryBothFinish) {
    const char* tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-demo-build-XXXXXX";
    ASSERT_NE(mkdtemp(&root[0]), nullptr);
    std::string build = root + "/build";
    // A short job: the test is about the build, not the run.
    std::string job = root + "/job.xml";
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n"
                          "<memory_size_mb>256</memory_size_mb>\n<job_duration>4</job_duration>\n"
                          "</vbox_job>\n";
    std::string out1 = root + "/one.txt", out2 = root + "/two.txt";
    pid_t one = start_demo(root, build, job, out1);
    pid_t two = start_demo(root, build, job, out2);
    int status1 = E2E_SLOT::wait_for(one, 500);
    int status2 = E2E_SLOT::wait_for(two, 500);
    std::string text1 = E2E_SLOT::read_path(out1), text2 = E2E_SLOT::read_path(out2);
    EXPECT_EQ(status1, 0) << text1;
    EXPECT_EQ(status2, 0) << text2;
    for (const std::string* t : {&text1, &text2}) {
        EXPECT_NE(t->find("keldrun: exit status 0 - the job finished"), std::string::npos) << *t;
        EXPECT_EQ(t->find("build first"), std::string::npos) << *t;
        // --remove: the summary lists nothing that is about to be deleted.
        EXPECT_EQ(t->find("files left in the slot"), std::string::npos) << *t;
        EXPECT_NE(t->find("is removed (--remove)"), std::string::npos) << *t;
    }
    // The one that built says so; the one that waited found nothing to build.
    EXPECT_EQ(E2E_SLOT::count(text1 + text2, "building keldrun and the stand-ins in " + build), 1)
        << text1 << "\n----\n"
        << text2;
    // One of them found the other building and waited for it.
    EXPECT_EQ(E2E_SLOT::count(text1 + text2, "another demo is building in " + build), 1)
        << text1 << "\n----\n"
        << text2;
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << root;
}

}  // namespace
