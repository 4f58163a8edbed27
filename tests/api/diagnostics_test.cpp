// Diagnostics: redirection of standard error, flag checks, the init data
// items, and the fatal-signal report. Each case that redirects streams or
// crashes runs in a child process in a temporary slot.
#include "api/diagnostics.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/verdict.h"
#include "lib/error_codes.h"
#include "tests/api/runtime_fixture.h"

namespace {

// Checks diagnostics from outside: a case's body runs in a forked child, because redirected
// streams, signal handlers and crashes would otherwise hit the test program itself. The child
// can't report through gtest, so its exit code does: 0 means the body passed, and codes from 10 up
// name the step that failed, except in the crash cases, where the fatal handler's own status is
// expected. The parent then reads the log files the child left in the slot, which is the working
// directory of both.
class DiagnosticsTest : public RUNTIME_FIXTURE {
  protected:
    // Runs body in a child; returns its wait status. The child exits with the
    // body's result unless the body ends it otherwise.
    int in_child(const std::function<int()>& body) {
        // Output still buffered here would be copied into the child, and written a second time if
        // the body flushes or reopens the stream.
        fflush(nullptr);
        pid_t pid = fork();
        // _exit() skips the test program's exit handlers in the child. It doesn't flush stdio
        // either, so text the parent finds in a log had already been written.
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    // A child killed by a signal gives -1, which no case expects, so a crash that the handlers
    // missed can't pass for an orderly exit.
    static int expect_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

TEST_F(DiagnosticsTest, StandardErrorIsAppendedToTheSlotFileAtOnce) {
    write_file("stderr.txt", "earlier run\n");
    int status = in_child([] {
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        fputs("first line\n", stderr);
        // Unbuffered: the line is in the file before anything flushes.
        FILE* f = fopen("stderr.txt", "r");
        char text[64] = "";
        // At most 63 bytes are read, which leaves room for the terminator set below.
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = 0;
        return strcmp(text, "earlier run\nfirst line\n") ? 11 : 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
}

TEST_F(DiagnosticsTest, KeepOldAndNewFileFlags) {
    write_file("stderr.txt", "old log\n");
    int status = in_child([] {
        // The two flags act together: the old file moves to stderr.old and a new stderr.txt starts
        // empty. In the case above, the default flags add to the old text instead.
        if (init_diagnostics(DIAG_KEEP_OLD_STDERR | DIAG_STDERR_TO_NEW_FILE)) return 10;
        fputs("new log\n", stderr);
        return 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
    EXPECT_EQ(read_file("stderr.old"), "old log\n");
    EXPECT_EQ(read_file("stderr.txt"), "new log\n");
}

TEST_F(DiagnosticsTest, HomeDirectoryKeepsTheLogs) {
    std::string home = slot.path;
    int status = in_child([&] {
        // Only the child's environment changes. The slot doubles as the home directory, so the
        // logs belong in its .KAVRO directory and not in the slot itself, which is also the
        // working directory.
        setenv("HOME", home.c_str(), 1);
        if (init_diagnostics(DIAG_HOME_DIR | DIAG_STDERR_TO_FILE)) return 10;
        fputs("in home\n", stderr);
        return 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
    EXPECT_EQ(read_file(home + "/.KAVRO/stderr.txt"), "in home\n");
    EXPECT_NE(access("stderr.txt", F_OK), 0);
}

TEST_F(DiagnosticsTest, RejectedSetups) {
    int status = in_child([] {
        if (setup_diagnostics(DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE, "o", "e") !=
            ERR_INVALID_PARAM)
            return 10;
        if (!diagnostics_initialised()) return 11;  // the mark stays set
        // A rejected setup still leaves the mark set, and setup refuses to run while it is set.
        // Without this call the next check would get its error for that reason and not for its
        // flags.
        finish_diagnostics();
        if (setup_diagnostics(DIAG_STDOUT_TO_FILE | DIAG_STDOUT_TO_NEW_FILE, "o", "e") !=
            ERR_INVALID_PARAM)
            return 12;
        finish_diagnostics();
        // No flags at all is a valid setup that redirects nothing. It isn't finished afterwards,
        // so the next call is refused although its flags are good.
        if (setup_diagnostics(0, "o", "e")) return 13;
        if (setup_diagnostics(DIAG_STDERR_TO_FILE, "o", "e") != ERR_INVALID_PARAM) return 14;
        return access("e.txt", F_OK) == 0 ? 15 : 0;  // the second call changed nothing
    });
    EXPECT_EQ(expect_exit_code(status), 0);
}

TEST_F(DiagnosticsTest, InitDataGivesClientDirSymstoreAndProxy) {
    // The second kavro_dir stands after the closing tag; the child checks that it doesn't replace
    // the first.
    write_file("init_data.xml",
               "<app_init_data>\n<kavro_dir>/var/lib/kavro</kavro_dir>\n"
               "<symstore>http://sym.example</symstore>\n<proxy_info>\n<use_http_proxy/>\n"
               "<http_server_name>proxy.example</http_server_name>\n"
               "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n"
               "<kavro_dir>after the end</kavro_dir>\n");
    int status = in_child([] {
        // Flags of 0 redirect nothing, but the init data is read all the same.
        if (init_diagnostics(0)) return 10;
        if (strcmp(diagnostics_client_dir(), "/var/lib/kavro")) return 11;
        if (strcmp(diagnostics_symstore(), "http://sym.example")) return 12;
        if (diagnostics_proxy_in_use() != 1) return 13;
        // The address is built from two items, host and port, joined by a colon.
        if (strcmp(diagnostics_proxy_address(), "proxy.example:8080")) return 14;
        // A symbol store given by the init data wins over one set later by the program.
        set_symstore("other");
        return strcmp(diagnostics_symstore(), "http://sym.example") ? 15 : 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
}

TEST_F(DiagnosticsTest, TraceIsTimeStampedAndCounted) {
    int status = in_child([] {
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        double before = diagnostics_stderr_bytes();
        int n = trace("step %d", 7);
        // The return value has to match the growth of the byte counter exactly, so a stamp counted
        // in one but not in the other would show up here.
        if (n <= 0 || diagnostics_stderr_bytes() != before + n) return 11;
        return 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
    std::string log = read_file("stderr.txt");
    EXPECT_NE(log.find("] TRACE: step 7\n"), std::string::npos) << log;
    // The stamp opens the log: nothing was written before the traced line.
    EXPECT_EQ(log[0], '[');
}

TEST_F(DiagnosticsTest, FatalSignalsEndWithAStackTrace) {
    struct CASE {
        int sig;
        int stored_status;  // 0: none stored
        const char* text;
        int exit_code;
    } cases[] = {{SIGSEGV, 0, "SIGSEGV: segmentation violation\n", 193},
                 {SIGABRT, 0, "SIGABRT: abort called\n", 193},
                 {SIGBUS, 7, "SIGBUS: bus error\n", 7}};
    for (const CASE& c : cases) {
        // The default flags append, so the report of the row before would still be in the file and
        // could satisfy the searches.
        remove("stderr.txt");
        int status = in_child([&] {
            if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
            // The stored status replaces the usual 193 as the exit code; the third row expects 7
            // both from the process and in the verdict.
            if (c.stored_status) set_fatal_signal_exit_status(c.stored_status);
            VERDICT_FACTS f;
            f.vm_state = "running";
            f.virtualbox = "7.1.4r165100";
            f.elapsed = 12;
            f.cpu = 3;
            f.checkpoints = 1;
            // The facts must be stored before the signal, since the report prints them from the
            // handler.
            set_verdict_facts(f);
            raise(c.sig);
            // Reached only if the handler returns, which a fatal signal must not allow.
            return 11;
        });
        EXPECT_EQ(expect_exit_code(status), c.exit_code) << c.text;
        std::string log = read_file("stderr.txt");
        size_t at = log.find(c.text);
        ASSERT_NE(at, std::string::npos) << log;
        // Later searches start from an earlier hit, which checks the order too: signal name, then
        // stack trace, then verdict.
        size_t header = log.find("Stack trace (", at);
        ASSERT_NE(header, std::string::npos) << log;
        EXPECT_NE(log.find(" frames):\n", header), std::string::npos) << log;
        // The verdict closes the report, with the status the process ends with.
        std::string verdict = "\nkeldrun verdict: outcome=failure cause=keldrun-crashed status=" +
                              std::to_string(c.exit_code) + " code=" + std::to_string(c.exit_code) +
                              " vm=running virtualbox=7.1.4r165100 elapsed=12 cpu=3 "
                              "checkpoints=1\n\nExiting...\n";
        EXPECT_NE(log.find(verdict, header), std::string::npos) << log;
        // The closing text is 12 characters with its two newlines; nothing may follow it.
        EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n") << log;
    }
}

// The report must not wait for the stderr stream's lock: the thread that
// holds it may be the one that never runs again. An alarm turns a hang into
// a failure.
TEST_F(DiagnosticsTest, CrashWhileAnotherThreadHoldsStandardError) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own _exit waits for the stream's lock";
#endif
    remove("stderr.txt");
    int status = in_child([] {
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        // The crash has to wait until the other thread really has the lock; raised earlier, the
        // signal could find the stream free and the case would prove nothing.
        std::atomic<bool> holding{false};
        std::thread writer([&] {
            flockfile(stderr);
            holding = true;
            for (;;) pause();
        });
        // The thread never ends, so it can't be joined, and destroying a std::thread that is still
        // joinable would terminate the program.
        writer.detach();
        while (!holding) sched_yield();
        alarm(5);
        raise(SIGSEGV);
        return 11;
    });
    // If the alarm's signal ends the child, the helper returns -1 and not 193.
    EXPECT_EQ(expect_exit_code(status), 193) << "the report hung on the stream's lock";
    std::string log = read_file("stderr.txt");
    EXPECT_NE(log.find("SIGSEGV: segmentation violation\nStack trace ("), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n") << log;
}

TEST_F(DiagnosticsTest, BrokenPipeIsReportedAndTheProgramGoesOn) {
    int status = in_child([] {
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        int fds[2];
        if (pipe(fds)) return 11;
        close(fds[0]);
        // With the read end closed the write raises SIGPIPE, whose default action would kill the
        // child. Here the handler reports it and returns, and the write then fails with -1.
        if (write(fds[1], "x", 1) != -1) return 12;
        fputs("still here\n", stderr);
        return 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
    EXPECT_EQ(read_file("stderr.txt"), "SIGPIPE: write on a pipe with no reader\nstill here\n");
}

TEST_F(DiagnosticsTest, IgnoredSignalStaysIgnored) {
    int status = in_child([] {
        signal(SIGPIPE, SIG_IGN);
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        // Passing no new action makes sigaction() a pure query of what init_diagnostics() left in
        // place.
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        return sa.sa_handler == SIG_IGN ? 0 : 11;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
}

TEST_F(DiagnosticsTest, LogsStartOverPastTheirLimit) {
    int status = in_child([] {
        if (init_diagnostics(DIAG_RUNTIME_DEFAULT)) return 10;
        set_max_log_sizes(0, 100);
        // 150 characters are past the 100 set above as the limit for standard error. The long line
        // ends up whole in stderr.old, and what is written after rotate_logs() goes to a new file.
        trace("%s", std::string(150, 'a').c_str());
        if (rotate_logs()) return 11;
        fputs("fresh\n", stderr);
        return 0;
    });
    EXPECT_EQ(expect_exit_code(status), 0);
    EXPECT_EQ(read_file("stderr.txt"), "fresh\n");
    EXPECT_NE(read_file("stderr.old").find(std::string(150, 'a')), std::string::npos);
}

}  // namespace
