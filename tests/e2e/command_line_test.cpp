// The real keldrun's command line as a person, a project's script and the
// client meet it. Outside a client's slot, on a terminal or not, a mistyped
// option is named with the option meant and nothing runs, in a directory
// where a run would build a VM from the job description and delete the disk
// image at its end; in a client's slot it is logged and ignored, on a
// terminal or not. With no job here, or a slot keldrun cannot write, it says
// so on its own standard error and writes nothing.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_slot.h"
#include "tests/e2e/small_slot.h"

namespace {

struct PTY_RUN {
    int status = -1;     // exit status, -1 when it did not end in time
    std::string output;  // all it wrote on the terminal
};

const char* const KELDRUN = KELDRUN_BINARY_DIR "/keldrun";

void exec_in_slot(const E2E_SLOT& e, const std::vector<std::string>& command) {
    if (chdir(e.slot.c_str()) != 0) _exit(126);
    setenv("PATH", KELDRUN_BINARY_DIR "/standins/vbox/bin:/usr/bin:/bin", 1);
    setenv("VBOX_USER_HOME", e.home.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads fd until it closes (EIO for a terminal once the child is gone) or
// timeout_ms pass.
std::string read_until_closed(int fd, int timeout_ms) {
    std::string out;
    for (int waited_ms = 0; waited_ms < timeout_ms;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            waited_ms += 100;
            continue;
        }
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        out.append(buf, got);
    }
    return out;
}

// Runs command (keldrun with args, or the client that starts it) in the
// slot, its standard streams on a fresh pseudo-terminal, the stand-in
// VBoxManage first on PATH.
PTY_RUN run_on_terminal(const E2E_SLOT& e, const std::vector<std::string>& command,
                        int timeout_ms = 30000) {
    PTY_RUN r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) exec_in_slot(e, command);
    r.output = read_until_closed(master, timeout_ms);
    r.status = E2E_SLOT::wait_for(pid, 5);
    close(master);
    return r;
}

PTY_RUN run_keldrun_on_terminal(const E2E_SLOT& e, const std::vector<std::string>& args) {
    std::vector<std::string> command = {KELDRUN};
    command.insert(command.end(), args.begin(), args.end());
    return run_on_terminal(e, command);
}

// The same with no terminal anywhere, as in a CI step: standard input from
// /dev/null, standard output and error into one pipe. Ended after 60 s.
PTY_RUN run_keldrun_without_terminal(const E2E_SLOT& e, const std::vector<std::string>& args) {
    PTY_RUN r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        setsid();  // no controlling terminal either
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        std::vector<std::string> command = {KELDRUN};
        command.insert(command.end(), args.begin(), args.end());
        exec_in_slot(e, command);
    }
    close(fds[1]);
    r.output = read_until_closed(fds[0], 60000);
    r.status = E2E_SLOT::wait_for(pid, 5);
    close(fds[0]);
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
        PTY_RUN r = run_keldrun_on_terminal(e, c.args);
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
    PTY_RUN r = run_keldrun_on_terminal(e, {"--check-job=myjob.xml"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("myjob.xml:3: unknown element <memry_size_mb>; did you mean "
                            "<memory_size_mb>?"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(listing(e.root), before);
}

// A project's CI runs keldrun with no terminal at all: a slip there must
// fail the step, not run a whole job in the current directory and pass.
TEST(CommandLineOutsideAClientSlot, AMistypedOptionIsRefusedWithoutATerminal) {
    const TypoCase cases[] = {
        {{"--check_job", "job.xml"},
         {"keldrun: unknown option '--check_job'; did you mean '--check-job'?",
          "nothing was done"}},
        {{"--nthread", "2"}, {"did you mean '--nthreads'?"}},
        {{"--trickle", "-5"}, {"keldrun: option '--trickle': '-5' is not a number of seconds"}},
    };
    for (const TypoCase& c : cases) {
        E2E_SLOT e;
        e.job(basic_job("<job_duration>3</job_duration>"));
        std::string before = listing(e.root);
        PTY_RUN r = run_keldrun_without_terminal(e, c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << r.output;
        for (const std::string& line : c.told) {
            EXPECT_NE(r.output.find(line), std::string::npos) << c.args[0] << "\n" << r.output;
        }
        EXPECT_EQ(listing(e.root), before) << c.args[0] << "\n" << r.output;
    }
}

// The client's own terminal (a volunteer who runs the client in one) must
// not fail every job over an option this keldrun does not know.
TEST(CommandLineInAClientSlot, AnUnknownOptionIsLoggedAndIgnoredOnATerminal) {
    E2E_SLOT e;
    e.job(basic_job("<job_duration>3</job_duration>"));
    PTY_RUN r = run_on_terminal(
        e,
        {KELDRUN_BINARY_DIR "/standins/client/kavro-client", "--slot", e.slot, "--timeout", "60",
         "--field", "result_name=abc", "--", KELDRUN, "--nthread", "2"},
        90000);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos) << e.summary();
    EXPECT_NE(e.summary().find("\"finish_called\":true"), std::string::npos) << e.summary();
    std::string log = e.log();
    EXPECT_NE(log.find("Ignoring unknown option '--nthread' (did you mean '--nthreads'?).\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(r.output.find("unknown option"), std::string::npos) << r.output;
}

// "keldrun" alone where there is no job: it says what it is, on a terminal
// or not, and leaves the directory as it was.
TEST(CommandLineOutsideAClientSlot, NothingToRunIsToldAndNothingIsWritten) {
    for (bool terminal : {true, false}) {
        E2E_SLOT e;
        std::string before = listing(e.root);
        PTY_RUN r = terminal ? run_keldrun_on_terminal(e, {}) : run_keldrun_without_terminal(e, {});
        EXPECT_EQ(r.status, 2) << terminal << "\n" << r.output;
        EXPECT_NE(r.output.find("keldrun: runs one KAVRO job in a VirtualBox VM"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("holds no job (neither vbox_job.xml nor init_data.xml); nothing "
                                "was done. 'keldrun --help' says more."),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(listing(e.root), before) << terminal;
    }
}

// A slot keldrun cannot write (here a read-only file system): no log could
// be kept there, so it says so on its own standard error, asks nothing of
// VirtualBox and ends with a status that is not success.
TEST(UnwritableSlot, IsToldOnStandardErrorAndNothingStarts) {
    for (bool client_slot : {false, true}) {
        E2E_SLOT e;
        if (!mount_small_slot(e)) GTEST_SKIP() << "no small file system can be mounted here";
        UNMOUNT_SLOT unmount{e.slot};
        e.job(basic_job("<job_duration>3</job_duration>"));
        if (client_slot) e.write("init_data.xml", "<app_init_data>\n</app_init_data>\n");
        ASSERT_TRUE(make_slot_read_only(e));
        std::string before = listing(e.root);
        PTY_RUN r = run_keldrun_without_terminal(e, {});
        EXPECT_EQ(r.status, 3) << r.output;
        EXPECT_NE(r.output.find("keldrun: can't write in the slot directory " + e.slot +
                                " (Read-only file system)"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("nothing was started."), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("keldrun verdict: outcome=failure cause=slot-unwritable status=3 "),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(listing(e.root), before) << "no VBoxManage call, nothing written";
    }
}

}  // namespace
