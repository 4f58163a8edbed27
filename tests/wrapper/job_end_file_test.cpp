// The job's end record: what is read back, and what is refused as not whole.
#include "wrapper/job_end_file.h"

#include <gtest/gtest.h>

#include "tests/test_dir.h"

namespace {

TEST(JobEndFile, WrittenRecordReadsBackAndAPartialOneDoesNot) {
    TEST_DIR dir(TEST_DIR::ENTER);
    JOB_END end;
    end.status = -182;
    end.vm_name = "kavro_900150983cd24fb0";
    end.cause = CAUSE_NO_PROCESS_ID;
    ASSERT_EQ(save_job_end_file("end.txt", end), 0);
    // The record is one line: the status, the VM name and the cause's name with one blank between
    // them, closed by a line feed.
    EXPECT_EQ(TEST_DIR::read_file("end.txt"), "-182 kavro_900150983cd24fb0 no-process-id\n");
    JOB_END read;
    ASSERT_TRUE(load_job_end_file("end.txt", read));
    EXPECT_EQ(read.status, -182);
    EXPECT_EQ(read.vm_name, end.vm_name);
    EXPECT_EQ(read.cause, CAUSE_NO_PROCESS_ID);

    // What a write cut short, or someone else's file, may leave.
    for (const char* text :
         {"", "0", "0 kavro_x\n", "0 kavro_x completed", "0 kavro_x completed trailing\n",
          "0 kavro_x no-such-cause\n", "x kavro_x completed\n"}) {
        // "0 kavro_x completed" has every field and lacks only the line feed, so it is the line
        // feed that proves the write reached its end. An extra word or an unknown cause name is
        // refused as well.
        TEST_DIR::write_file("end.txt", text);
        EXPECT_FALSE(load_job_end_file("end.txt", read)) << "'" << text << "'";
    }
    EXPECT_FALSE(load_job_end_file("missing.txt", read));
}

TEST(JobEndFile, OnlyTheJobItNamesFindsIt) {
    TEST_DIR dir(TEST_DIR::ENTER);
    // Neither this call nor recorded_job_end() takes a file name, so the VM name is what ties a
    // record to its job.
    record_job_end("kavro_aaaa", 194, CAUSE_CLIENT_ABORT);
    JOB_END end;
    EXPECT_TRUE(recorded_job_end("kavro_aaaa", end));
    EXPECT_EQ(end.status, 194);
    EXPECT_EQ(end.cause, CAUSE_CLIENT_ABORT);
    EXPECT_FALSE(recorded_job_end("kavro_bbbb", end)) << "another job's record in a reused slot";
}

}  // namespace
