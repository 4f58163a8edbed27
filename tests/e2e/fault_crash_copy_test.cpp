// keldrun killed with SIGKILL while it copies a job input into the shared
// directory, then started again in the same slot: the guest must get the
// whole input, never the part that was copied before the kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "tests/e2e/fault_harness.h"

namespace {

const char* const VM_ABC = "kavro_900150983cd24fb0";  // from result_name "abc"
// Where keldrun writes a copy until it is whole.
const char* const PARTIAL_NAME = ".keldrun-copy.part";

// Bytes of a shared-directory entry, -1 when it is missing.
long long entry_size(const E2E_SLOT& e, const std::string& name) {
    struct stat st;
    return lstat((e.slot + "/shared/" + name).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(CrashRestartCopy, KillDuringACopyToSharedCopiesAgainWhole) {
    E2E_SLOT e;
    e.job(
        basic_job("<job_duration>3</job_duration><enable_shared_directory/>"
                  "<copy_to_shared>input.dat</copy_to_shared>"));
    std::string whole;
    for (int i = 0; whole.size() < (1u << 20); i++) whole += "line " + std::to_string(i) + "\n";

    // The input is a pipe at first, so that the test sets the copy's pace:
    // keldrun gets the first 64 KiB, then waits for more, like a copy from a
    // slow disk, and is killed while it waits.
    std::string input = e.slot + "/input.dat";
    ASSERT_EQ(mkfifo(input.c_str(), 0644), 0);
    int fifo = open(input.c_str(), O_RDWR | O_NONBLOCK);  // opening for both never blocks
    ASSERT_GE(fifo, 0);
    ssize_t fed = write(fifo, whole.data(), 65536);
    ASSERT_EQ(fed, 65536);

    pid_t c = e.start({"--field", "result_name=abc"}, {}, 60);
    CLIENT_GUARD guard_c(c);
    // The first bytes have reached the shared directory, under whatever name.
    bool copying = E2E_SLOT::wait_until(
        [&] { return entry_size(e, "input.dat") >= 65536 || entry_size(e, PARTIAL_NAME) >= 65536; },
        30);
    pid_t w = wrapper_pid(c);
    if (w > 0) kill(w, SIGKILL);
    ASSERT_EQ(E2E_SLOT::wait_for(c, 30), 0);
    close(fifo);
    ASSERT_TRUE(copying) << "the copy never started\n" << e.log();
    ASSERT_NE(e.summary().find("\"signal\":9"), std::string::npos) << e.summary() << e.log();

    // The volunteer's disk delivers the file now; the restart must copy it.
    ASSERT_EQ(unlink(input.c_str()), 0);
    e.write("input.dat", whole);
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}, 60), 0) << e.log();
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary() << e.log();
    std::string copied = e.read("shared/input.dat");
    EXPECT_EQ(copied.size(), whole.size()) << "the guest got part of its input";
    EXPECT_TRUE(copied == whole) << "the guest's input differs from the slot's";
    EXPECT_EQ(entry_size(e, PARTIAL_NAME), -1) << "the interrupted copy was left behind";
    std::string log = e.log();
    EXPECT_NE(log.find("Removed an incomplete copy"), std::string::npos) << log;
    EXPECT_NE(log.find("successfully copied 'input.dat' to the shared directory."),
              std::string::npos)
        << log;
    EXPECT_EQ(vms_registered(e).find(VM_ABC), std::string::npos) << vms_registered(e);
}

}  // namespace
