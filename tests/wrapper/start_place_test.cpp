// Whether keldrun may start in its current directory: a client's slot, a
// job run by hand, or nothing to run at all.
#include "wrapper/start_place.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/test_dir.h"

namespace {

struct ANSWER {
    int status = 0;
    std::string told;
};

// Hands refuse_start_here a memory stream, so that its status and its text can be checked
// together.
ANSWER ask() {
    ANSWER a;
    char* text = nullptr;
    size_t size = 0;
    FILE* err = open_memstream(&text, &size);
    a.status = refuse_start_here(err);
    // The close comes before the copy: open_memstream brings text and size up to date only on a
    // flush or close. The buffer is then the caller's to free.
    fclose(err);
    a.told.assign(text, size);
    free(text);
    return a;
}

TEST(StartPlace, NothingToRunIsToldAndEverythingElseRuns) {
    struct CASE {
        const char* name;
        std::vector<std::string> files;
        bool client_slot;
        int status;
    };
    // Status -1 lets the start go ahead. The file init_data.xml alone makes a client's slot, with
    // or without a job file.
    const CASE cases[] = {
        {"an empty directory", {}, false, EXIT_NOTHING_TO_RUN},
        {"another job's files only", {"vm_image.vdi", "job.xml"}, false, EXIT_NOTHING_TO_RUN},
        {"a job run by hand", {"vbox_job.xml"}, false, -1},
        {"a client's slot", {"init_data.xml", "vbox_job.xml"}, true, -1},
        {"a client's slot without a job file", {"init_data.xml"}, true, -1},
    };
    for (const CASE& c : cases) {
        // Entered before the relative file names are written, so that no case sees another's
        // files.
        TEST_DIR dir{TEST_DIR::ENTER};
        for (const std::string& f : c.files) TEST_DIR::write_file(f, "x");
        EXPECT_EQ(in_client_slot(), c.client_slot) << c.name;
        ANSWER a = ask();
        EXPECT_EQ(a.status, c.status) << c.name;
        // A start that goes ahead must print nothing.
        if (c.status < 0) {
            EXPECT_EQ(a.told, "") << c.name;
            continue;
        }
        EXPECT_NE(a.told.find("keldrun: runs one KAVRO job in a VirtualBox VM"), std::string::npos)
            << a.told;
        EXPECT_NE(a.told.find(dir.path + " holds no job (neither vbox_job.xml nor init_data.xml)"),
                  std::string::npos)
            << a.told;
        EXPECT_NE(a.told.find("'keldrun --help' says more."), std::string::npos) << a.told;
    }
}

}  // namespace
