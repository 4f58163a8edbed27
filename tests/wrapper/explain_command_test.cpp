#include "wrapper/explain_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_dir.h"

namespace {

struct OUTPUT {
    int status;
    std::string out, err;
};

OUTPUT explain(const std::vector<std::string>& paths, bool csv) {
    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    FILE* err = open_memstream(&err_text, &err_size);
    OUTPUT o;
    o.status = run_explain_command(paths, csv, out, err);
    fclose(out);
    fclose(err);
    o.out.assign(out_text, out_size);
    o.err.assign(err_text, err_size);
    free(out_text);
    free(err_text);
    return o;
}

const char* const CAUSES[] = {"completed", "vm-crashed", "client-abort"};

std::string verdict_log(size_t i) {
    return std::string("keldrun verdict: outcome=x cause=") + CAUSES[i % 3] +
           " status=" + std::to_string(i % 256) + " virtualbox=7.0.18\n";
}

}  // namespace

// More logs than one batch: read in threads, told in the walk's order; a
// log that cannot be read is said, and the rest read on.
TEST(ExplainCommand, ManyLogsAreToldInTheWalksOrder) {
    TEST_DIR dir;
    const size_t logs = 2 * EXPLAIN_BATCH + 7;
    std::vector<std::string> want_rows;
    for (size_t i = 0; i < logs; i++) {
        char name[32];
        snprintf(name, sizeof name, "r%05zu", i);
        mkdir(dir.at(name).c_str(), 0755);
        dir.write(std::string(name) + "/stderr.txt", verdict_log(i));
        want_rows.push_back(dir.at(name) + "/stderr.txt,x," + CAUSES[i % 3] + "," +
                            std::to_string(i % 256) + ",7.0.18,,,");
    }
    // Links that lead nowhere: one of another name is no log of anyone's,
    // one named as a log is said.
    ASSERT_EQ(symlink("gone", dir.at("r01000/stderr.txt.lnk").c_str()), 0);
    mkdir(dir.at("r01000x").c_str(), 0755);
    ASSERT_EQ(symlink("gone", dir.at("r01000x/stderr.txt").c_str()), 0);

    OUTPUT o = explain({dir.path}, true);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "keldrun: " + dir.at("r01000x/stderr.txt") + ": No such file or directory\n");
    std::string want = "file,outcome,cause,status,virtualbox,elapsed,cpu,checkpoints\n";
    for (const std::string& row : want_rows) want += row + "\n";
    EXPECT_EQ(o.out, want);

    o = explain({dir.path}, false);
    EXPECT_NE(o.out.find("\ncompleted         685   33.3%  7.0.18 (685)\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\n2055 files: 2055 with a verdict, 0 inferred"), std::string::npos)
        << o.out;
}
