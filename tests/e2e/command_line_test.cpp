// The real keldrun's command line as a person meets it: under a
// pseudo-terminal, a mistyped option is named with the option meant and
// nothing runs, in a directory where a run would build a VM from the job
// description and delete the disk image at its end.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"

namespace {

struct PTY_RUN {
    int status = -1;     // exit status, -1 when it did not end in time
    std::string output;  // all it wrote on the terminal
};

// Runs keldrun with args in the slot, its standard streams on a fresh
// pseudo-terminal, the stand-in VBoxManage first on PATH.
PTY_RUN run_on_terminal(const E2E_SLOT& e, const std::vector<std::string>& args) {
    PTY_RUN r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        if (chdir(e.slot.c_str()) != 0) _exit(126);
        setenv("PATH", KELDRUN_BINARY_DIR "/standins/vbox/bin:/usr/bin:/bin", 1);
        setenv("VBOX_USER_HOME", e.home.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>(KELDRUN_BINARY_DIR "/keldrun")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Read until the terminal closes (EIO once the child is gone), within 30 s.
    for (int waited_ms = 0; waited_ms < 30000;) {
        struct pollfd p = {master, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            waited_ms += 100;
            continue;
        }
        char buf[4096];
        ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;
        r.output.append(buf, got);
    }
    r.status = E2E_SLOT::wait_for(pid, 5);
    close(master);
    return r;
}

std::string listing(const std::string& dir) {
    std::string out;
    std::string cmd = "cd '" + dir + "' && find . -exec ls -ld --time-style=+%s {} + | sort";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

struct TypoCase {
    std::vector<std::string> args;
    std::vector<std::string> told;  // each must be on the terminal
};

TEST(CommandLineOnATerminal, AMistypedOptionIsNamedAndNothingRuns) {
    const TypoCase cases[] = {
        {{"--chek-job", "myjob.xml"},
         {"keldrun: unknown option '--chek-job'; did you mean '--check-job'?",
          "keldrun: unknown argument 'myjob.xml'", "nothing was done"}},
        {{"--chek-job=myjob.xml"},
         {"keldrun: unknown option '--chek-job=myjob.xml'; did you mean '--check-job'?"}},
        {{"--nthread", "2"}, {"did you mean '--nthreads'?"}},
        {{"--nthreads", "two"}, {"keldrun: option '--nthreads': 'two' is not a number of CPUs"}},
        {{"--trickle"}, {"keldrun: option '--trickle' needs a value"}},
    };
    for (const TypoCase& c : cases) {
        E2E_SLOT e;
        e.job(basic_job("<enable_network/>"));
        std::string before = listing(e.root);
        PTY_RUN r = run_on_terminal(e, c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << r.output;
        for (const std::string& line : c.told) {
            EXPECT_NE(r.output.find(line), std::string::npos) << c.args[0] << "\n" << r.output;
        }
        // No lock file, no log, no VM, no VBoxManage call; the disk is intact.
        EXPECT_EQ(listing(e.root), before) << c.args[0];
        EXPECT_EQ(e.read("vm_image.vdi"), "stand-in disk image") << c.args[0];
    }
}

// "--check-job=FILE" is "--check-job FILE": the check runs and nothing else.
TEST(CommandLineOnATerminal, TheEqualsFormOfAnOptionWorks) {
    E2E_SLOT e;
    e.write("myjob.xml",
            "<vbox_job>\n<os_name>Linux26</os_name>\n<memry_size_mb>256"
            "</memry_size_mb>\n</vbox_job>\n");
    std::string before = listing(e.root);
    PTY_RUN r = run_on_terminal(e, {"--check-job=myjob.xml"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("myjob.xml:3: unknown element <memry_size_mb>; did you mean "
                            "<memory_size_mb>?"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(listing(e.root), before);
}

}  // namespace
