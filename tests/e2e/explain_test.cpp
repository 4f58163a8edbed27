// "keldrun --explain" end to end: the real binary over a tree of logs, one
// of them left by a real job under the stand-ins, the others older keldruns'
// logs and a file that is no log; the table, the CSV rows, and what a user
// meets: a missing path, no logs, no path at all.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_slot.h"

namespace {

struct RESULT {
    int status = -1;
    std::string out, err;
};

// Runs keldrun with args, its standard output and error apart (in files
// under dir, which the test owns).
RESULT run_keldrun(const std::vector<std::string>& args, const std::string& dir) {
    std::string out_file = dir + "/explain-out.txt", err_file = dir + "/explain-err.txt";
    CHILD_PROGRAM p{{KELDRUN_BINARY_DIR "/keldrun"}, "", {}, out_file, err_file};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    RESULT r;
    r.status = E2E_SLOT::wait_for(start_child(p), 60);
    r.out = E2E_SLOT::read_path(out_file);
    r.err = E2E_SLOT::read_path(err_file);
    return r;
}

void write_file(const std::string& path, const std::string& text) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary) << text;
}

// An older keldrun's log of a VM that stopped before its time.
const char* const OLD_PREMATURE_LOG =
    "2026-11-02 10:00:00 (300): keldrun (7.5.26092): starting\n"
    "2026-11-02 10:00:00 (300): Detected: VirtualBox 6.1.50r161033\n"
    "2026-11-02 10:00:02 (300): Successfully started VM. (PID = '301')\n"
    "2026-11-02 10:00:03 (300): VM state change detected. (old = 'poweroff', new = 'running')\n"
    "2026-11-02 10:09:00 (300): VM state change detected. (old = 'running', new = 'poweroff')\n"
    "2026-11-02 10:09:00 (300): Powering off VM.\n"
    "2026-11-02 10:09:05 (300): VM Premature Shutdown Detected.\n"
    "\n    Hypervisor System Log:\n\n"
    "00:00:00.000000 main     Log opened 2026-11-02T10:00:00Z\n"
    "10:09:07 (300): called kavro_finish(194)\n";

std::string line_with(const std::string& text, const std::string& start) {
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at - 1);
}

}  // namespace

TEST(Explain, ReadsATreeOfLogsIntoCausesAndRows) {
    // The slot's path holds a comma, which a CSV row must quote.
    E2E_SLOT e("results/job,1/slot");
    e.job(basic_job("<job_duration>3</job_duration>"));
    ASSERT_EQ(e.run({"--field", "result_name=abc"}, {}), 0) << e.log();
    const std::string results = e.root + "/results";
    write_file(results + "/old/slot/stderr.txt", OLD_PREMATURE_LOG);
    write_file(results + "/old/slot/stdout.txt", "not searched\n");
    write_file(results + "/zz/slot/stderr.txt", "Segmentation fault\n");

    RESULT r = run_keldrun({"--explain", results, e.root + "/missing"}, e.root);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "keldrun: " + e.root + "/missing: No such file or directory\n");
    EXPECT_EQ(r.out.rfind("cause ", 0), 0u) << r.out;
    // The real job's log ends with its verdict.
    EXPECT_EQ(line_with(r.out, "completed"),
              "completed                            1   33.3%  7.2.22r175245 (1)")
        << r.out;
    EXPECT_EQ(line_with(r.out, "premature-shutdown (inferred)"),
              "premature-shutdown (inferred)        1   33.3%  6.1.50r161033 (1)")
        << r.out;
    EXPECT_EQ(line_with(r.out, "unreadable"), "unreadable                           1   33.3%")
        << r.out;
    EXPECT_NE(r.out.find("\n3 files: 1 with a verdict, 1 inferred from an older keldrun's lines, "
                         "1 unreadable\n"),
              std::string::npos)
        << r.out;

    r = run_keldrun({"--explain", "--csv", results}, e.root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream rows(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "file,outcome,cause,status,virtualbox,elapsed,cpu,checkpoints");
    // Its elapsed and CPU seconds are the run's own; the job took a few seconds.
    const std::string real_file = "\"" + results + "/job,1/slot/stderr.txt\"";
    ASSERT_EQ(lines[1].rfind(real_file, 0), 0u) << lines[1];
    std::regex real_rest(",success,completed,0,7\\.2\\.22r175245,[0-9]+,[0-9]+,0");
    EXPECT_TRUE(std::regex_match(lines[1].substr(real_file.size()), real_rest)) << lines[1];
    EXPECT_EQ(lines[2], results +
                            "/old/slot/stderr.txt,failure,premature-shutdown (inferred),194,"
                            "6.1.50r161033,,,0");
    EXPECT_EQ(lines[3], results + "/zz/slot/stderr.txt,,unreadable,,,,,");
}

TEST(Explain, TellsAUserWhatItCouldNotRead) {
    E2E_SLOT e;
    const std::string empty = e.root + "/empty";
    mkdir(empty.c_str(), 0755);
    RESULT r = run_keldrun({"--explain", empty}, e.root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keldrun: no stderr.txt found in " + empty + "\n");

    // A missing path is said once, not once more as a path without logs.
    r = run_keldrun({"--explain", e.root + "/nothing"}, e.root);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keldrun: " + e.root + "/nothing: No such file or directory\n");
    r = run_keldrun({"--explain", e.root + "/nothing", empty}, e.root);
    EXPECT_EQ(r.err, "keldrun: " + e.root + "/nothing: No such file or directory\n" +
                         "keldrun: no stderr.txt found in the paths given\n");

    r = run_keldrun({"--explain"}, e.root);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("keldrun: --explain needs a file or a directory to read\n"),
              std::string::npos)
        << r.err;

    r = run_keldrun({"--explain", "--csvs", empty}, e.root);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option '--csvs'; did you mean '--csv'?"), std::string::npos)
        << r.err;
}
