/*
 * Pins start-up rules that turn plain values into names, counts, verdicts and offsets. Each
 * function gets its inputs as arguments, so no VirtualBox, client or slot directory is set up. The
 * tests can run in any order.
 */
#include "wrapper/startup_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(StartupNames, DiskAndFloppyImages) {
    EXPECT_EQ(disk_image_name(false, 0), "vm_image.vdi");
    EXPECT_EQ(disk_image_name(false, 2), "vm_image_2.vdi");
    // With true the index is ignored.
    EXPECT_EQ(disk_image_name(true, 2), "vm_image.vdi");
    EXPECT_EQ(floppy_image_name(false, 3), "vm_floppy_3.img");
    EXPECT_EQ(floppy_image_name(true, 3), "vm_floppy.img");
}

TEST(StartupNames, CpuCount) {
    struct Case {
        double ncpus, threads;
        const char* count;
    };
    // A nonzero thread count replaces ncpus, even a negative one: 4 and -3 give 1, not 4.
    // Fractions round up, so 2.5 gives 3.
    const Case cases[] = {{1, 0, "1"},
                          {4, 0, "4"},
                          {4, 1, "1"},
                          {1, 2.5, "3"},
                          {0, 0, "1"},
                          {2.2, 0, "3"},
                          {8, 2, "2"},
                          {1, 1, "1"},
                          {4, -3, "1"},
                          {1, 1e12, "1024"},
                          // A big host's ncpus is held to VirtualBox's 64; a project's
                          // own count is not (the job check names it instead).
                          {128, 0, "64"},
                          {64, 0, "64"},
                          {128, 100, "100"}};
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_count_text(c.ncpus, c.threads), c.count) << c.ncpus << " " << c.threads;
    }
}

TEST(StartupRules, IncompatibleVersionsAreSubstrings) {
    // 4.2.60 is refused because it contains 4.2.6, while 4.3.10 below does not contain 4.3.0.
    for (const char* v : {"4.2.6", "4.3.0_OSE", "4.2.60", "4.2.18r1234", "4.3.0"}) {
        EXPECT_TRUE(is_incompatible_vbox_version(v)) << v;
    }
    for (const char* v : {"4.3.10", "7.0.14", "", "4.2.5", "5.2.18"}) {
        EXPECT_FALSE(is_incompatible_vbox_version(v)) << v;
    }
}

TEST(StartupRules, CheckpointOffsetStaysInRange) {
    EXPECT_EQ(checkpoint_offset_from_draw(0), 0);
    EXPECT_EQ(checkpoint_offset_from_draw(2147483647), 100000 % 600);
    // A fixed seed makes a failing draw repeatable.
    srand(12345);
    for (int i = 0; i < 10000; i++) {
        int off = checkpoint_offset_from_draw(rand());
        ASSERT_GE(off, 0);
        ASSERT_LT(off, 600);
    }
    // With false the 5 has no effect. With true the two are multiplied: 0x100010000 keeps its low
    // 32 bits, 0x10000.
    EXPECT_EQ(checkpoint_seed(false, 5, 1000), 1000u);
    EXPECT_EQ(checkpoint_seed(true, 0x10000, 0x10001), 0x10000u);  // wraps in 32 bits
}
