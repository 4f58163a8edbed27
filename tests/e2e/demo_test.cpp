// The quick start end to end: the demo command runs a whole job on the
// stand-ins and reports it, and keldrun answers --help and --version.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

// A fresh directory for one test, removed afterwards.
class TEMP_ROOT {
  public:
    std::string path;
    TEMP_ROOT() {
        const char* tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-demo-test-XXXXXX";
        if (!mkdtemp(&path[0])) abort();
    }
    ~TEMP_ROOT() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) return;
    }
};

// Runs argv in dir with stdout and stderr into out_file (not a terminal);
// returns its exit status, -1 when it outlived timeout seconds.
int run_to_file(const std::vector<std::string>& args, const std::string& dir,
                const std::string& out_file, double timeout) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("TMPDIR", dir.c_str(), 1);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return E2E_SLOT::wait_for(pid, timeout);
}

std::vector<std::string> demo_command(const std::vector<std::string>& more) {
    // The client's own timeout bounds a run that hangs: the script waits for it.
    std::vector<std::string> args = {"/bin/bash",
                                     KELDRUN_SOURCE_DIR "/scripts/demo",
                                     "--no-build",
                                     "--build-dir",
                                     KELDRUN_BINARY_DIR,
                                     "--timeout",
                                     "120"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The one directory the demo made under root.
std::string demo_dir(const std::string& root) {
    std::string cmd = "ls -d '" + root + "'/keldrun-demo.* 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[4096];
        if (fgets(line, sizeof line, p)) out = line;
        pclose(p);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Where each of the texts first appears in out (npos when missing).
std::vector<size_t> positions(const std::string& out, const std::vector<std::string>& texts) {
    std::vector<size_t> at;
    for (const std::string& t : texts) at.push_back(out.find(t));
    return at;
}

bool vm_process_alive(int pid) {
    std::string cmdline = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find("kavro-vbox-vm") != std::string::npos;
}

TEST(Demo, RunsAWholeJobShowingEachEventAndLeavesNothingRunning) {
    TEMP_ROOT root;
    std::string out_file = root.path + "/demo-output.txt";
    ASSERT_EQ(run_to_file(demo_command({}), root.path, out_file, 150), 0)
        << E2E_SLOT::read_path(out_file);
    std::string out = E2E_SLOT::read_path(out_file);

    // The events in the order a job lives them.
    const std::vector<std::string> events = {"] VM created: kavro_",
                                             "] VM started, PID ",
                                             "] client asks: suspend",
                                             "] VM suspended",
                                             "] client asks: resume",
                                             "] VM resumed",
                                             "] snapshot taken",
                                             "] VM powered off",
                                             "] VM removed from VirtualBox",
                                             "] finished with status 0",
                                             "keldrun: exit status 0 - the job finished"};
    std::vector<size_t> at = positions(out, events);
    for (size_t i = 0; i < events.size(); i++) {
        ASSERT_NE(at[i], std::string::npos) << "missing \"" << events[i] << "\" in\n" << out;
        if (i > 0) {
            EXPECT_GT(at[i], at[i - 1]) << events[i] << " came too early in\n" << out;
        }
    }
    EXPECT_EQ(out.find('\r'), std::string::npos) << "a progress line reached a non-terminal";
    EXPECT_EQ(out.find('\033'), std::string::npos);

    std::string dir = demo_dir(root.path);
    ASSERT_FALSE(dir.empty()) << out;
    std::string slot = dir + "/slot";
    EXPECT_NE(out.find("the log: " + slot + "/stderr.txt"), std::string::npos) << out;
    for (const char* file : {"kavro_finish_called", "vbox_checkpoint.txt", "stderr.txt"}) {
        EXPECT_NE(out.find(std::string("    ") + file + " "), std::string::npos)
            << file << " not listed in\n"
            << out;
    }
    EXPECT_EQ(E2E_SLOT::read_path(slot + "/output"), "Work Unit completed!\n");

    // Nothing of the run is left: no VM process, no segment, no registry.
    int vm_pid = atoi(out.c_str() + at[1] + strlen("] VM started, PID "));
    ASSERT_GT(vm_pid, 0);
    EXPECT_FALSE(vm_process_alive(vm_pid));
    std::string init = E2E_SLOT::read_path(slot + "/init_data.xml");
    size_t key_at = init.find("<shm_key>");
    ASSERT_NE(key_at, std::string::npos) << init;
    key_t key = static_cast<key_t>(atol(init.c_str() + key_at + strlen("<shm_key>")));
    EXPECT_EQ(shmget(key, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT) << "the client's segment is still there";
    struct stat st;
    EXPECT_NE(stat((dir + "/vbox-home").c_str(), &st), 0) << "the stand-in's registry was kept";
}

TEST(Demo, RunsTheUsersJobAndScenarioAndEndsWithKeldrunsStatus) {
    TEMP_ROOT root;
    std::string job = root.path + "/my_job.xml";
    std::ofstream(job) << "<vbox_job>\n<os_name>Linux26</os_name>\n"
                          "<memory_size_mb>256</memory_size_mb>\n<job_duration>60</job_duration>\n"
                          "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
                          "</vbox_job>\n";
    std::string scenario = root.path + "/my_scenario";
    std::ofstream(scenario) << "# the guest gives up after 3 s\nguest runtime 3\n";
    std::string input = root.path + "/input.dat";
    std::ofstream(input) << "the job's input\n";
    std::string out_file = root.path + "/demo-output.txt";

    int status = run_to_file(demo_command({"--job", job, "--scenario", scenario, "--file", input}),
                             root.path, out_file, 90);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 194) << out;
    EXPECT_NE(out.find("] keldrun: VM Premature Shutdown Detected."), std::string::npos) << out;
    EXPECT_NE(out.find("keldrun: exit status 194 - the job was aborted, or the VM stopped"),
              std::string::npos)
        << out;
    std::string slot = demo_dir(root.path) + "/slot";
    EXPECT_EQ(E2E_SLOT::read_path(slot + "/shared/input.dat"), "the job's input\n");
}

// The display alone, fed by a stand-in command that writes a log line in two
// pieces, a NOTE explanation without prefix, and a rescheduling summary.
TEST(DemoDisplay, WaitsForWholeLogLinesAndReportsARescheduledJob) {
    TEMP_ROOT root;
    std::string slot = root.path + "/slot", home = root.path + "/home";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const char* script =
        "log=\"$1/stderr.txt\"\n"
        "printf '2026-12-22 01:45:50 (7): Create VM. (kavro_x, slot#0) \\n' >>\"$log\"\n"
        "printf '2026-12-22 01:45:51 (7): Successfully started VM. (PID = ' >>\"$log\"\n"
        "sleep 1\n"
        "printf \"'42')\\n\" >>\"$log\"\n"
        "printf '2026-12-22 01:45:52 (7): Guest Log: BIOS: Booting\\n' >>\"$log\"\n"
        "printf '2026-12-22 01:45:53 (7): \\n   NOTE: VM session lock error encountered.\\n' "
        ">>\"$log\"\n"
        "printf '{\"ran\":true,\"exit_status\":0,\"signal\":0,\"timed_out\":false,"
        "\"interrupted\":false,\"finish_called\":false,\"temporary_exit\":[\"86400\","
        "\"VM environment needed to be cleaned up.\"]}' >\"$1/client_summary.json\"\n";
    std::string out_file = root.path + "/out.txt";
    int status = run_to_file({KELDRUN_BINARY_DIR "/tools/demo/keldrun-demo", "--slot", slot,
                              "--vbox-home", home, "--", "/bin/sh", "-c", script, "sh", slot},
                             root.path, out_file, 30);
    std::string out = E2E_SLOT::read_path(out_file);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("] VM created: kavro_x\n"), std::string::npos) << out;
    EXPECT_EQ(E2E_SLOT::count(out, "VM started"), 1) << out;
    EXPECT_NE(out.find("] VM started, PID 42\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Booting"), std::string::npos) << "a routine line became an event";
    EXPECT_NE(out.find("] keldrun: NOTE: VM session lock error encountered.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("keldrun: exit status 0 - keldrun asked the client to run the job again "
                       "in 86400 s: VM environment needed to be cleaned up."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("    stderr.txt "), std::string::npos) << out;
}

TEST(KeldrunInfo, HelpAndVersionAnswerWithoutStartingAJob) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // texts the output must hold
        bool exact;                         // the output is expected[0] and nothing else
    };
    const Case cases[] = {
        {{"--help"},
         {"Usage: keldrun", "--trickle SECONDS", "--nthreads COUNT", "--vmimage INDEX",
          "--register_only", "Exit status:"},
         false},
        {{"--version"}, {"keldrun 7.5.26092\n"}, true},
        {{"-h"}, {"Usage: keldrun", "--check-job [FILE]", "--check-host"}, false},
        {{"-V"}, {"keldrun 7.5.26092\n"}, true},
        // Found among other options, but not where it is an option's value.
        {{"--nthreads", "2", "--version"}, {"keldrun 7.5.26092\n"}, true},
    };
    for (const Case& c : cases) {
        TEMP_ROOT root;
        std::string cwd = root.path + "/cwd";
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        std::string out_file = root.path + "/out.txt";
        std::vector<std::string> args = {KELDRUN_BINARY_DIR "/keldrun"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run_to_file(args, cwd, out_file, 30), 0) << c.args[0];
        std::string out = E2E_SLOT::read_path(out_file);
        if (c.exact) {
            EXPECT_EQ(out, c.expected[0]);
        }
        for (const std::string& e : c.expected) {
            EXPECT_NE(out.find(e), std::string::npos) << e << " missing from\n" << out;
        }
        // No log, lock file or request file: nothing of a job was started.
        std::string listing;
        std::string cmd = "ls -A '" + cwd + "'";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, p)) listing += line;
            pclose(p);
        }
        EXPECT_EQ(listing, "") << c.args.back();
    }
}

}  // namespace
