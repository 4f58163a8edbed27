// Stop requests by signal: the first is noted and the process goes on, from
// whichever thread took it; a second ends the process by that signal. Each
// case runs in a child, since the handler's word lives for the process.
#include "api/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/api/runtime_fixture.h"

namespace {

class TerminationSignals : public RUNTIME_FIXTURE {
  protected:
    // Runs body in a child whose standard error is "stderr.txt"; returns its
    // wait status.
    int in_child(const std::function<int()>& body) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("stderr.txt", "w", stderr)) _exit(20);
            setbuf(stderr, nullptr);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(TerminationSignals, FirstIsNotedFromAnyThreadAndASecondEndsTheProcess) {
    struct CASE {
        int first, second;
        bool from_other_thread;
        std::string text;
    } cases[] = {
        {SIGTERM, SIGTERM, false, "SIGTERM received again while stopping: exiting at once\n"},
        {SIGINT, SIGTERM, true, "SIGTERM received again while stopping: exiting at once\n"},
        {SIGHUP, SIGINT, false, "SIGINT received again while stopping: exiting at once\n"},
    };
    for (const CASE& c : cases) {
        int status = in_child([&] {
            catch_termination_signals();
            if (termination_signal() != 0) return 10;
            if (c.from_other_thread) {
                std::thread([&] { raise(c.first); }).join();
            } else {
                raise(c.first);
            }
            if (termination_signal() != c.first) return 11;
            raise(c.second);
            return 12;  // still running after the second signal
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second)
            << termination_signal_name(c.first) << ": status " << status;
        // The line, then the verdict of a quit by signal, as the shell shows it.
        std::string verdict =
            "keldrun verdict: outcome=quit cause=signal status=" + std::to_string(128 + c.second) +
            " ";
        std::string log = read_file("stderr.txt");
        EXPECT_EQ(log.rfind(c.text + verdict, 0), 0u) << log;
    }
}

TEST_F(TerminationSignals, AnIgnoredSignalStaysIgnored) {
    int status = in_child([] {
        signal(SIGHUP, SIG_IGN);
        catch_termination_signals();
        raise(SIGHUP);
        return termination_signal() == 0 ? 0 : 11;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
