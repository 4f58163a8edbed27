// The real start of one VBoxManage process: posix_spawnp with an argument
// vector (no shell), output captured through one pipe, a timeout bound that
// kills the process when it expires.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/log_line.h"
#include "vm/command_runner.h"

extern char** environ;

namespace {

double real_monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool locale_available(const std::string& name) {
    locale_t l = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) return false;
    freelocale(l);
    return true;
}

// The inherited environment with LC_ALL set and LANGUAGE gone: the words we
// search for in VBoxManage's output are the untranslated English ones, and
// LANGUAGE would pick a translation even under LC_ALL.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "LANGUAGE=", 9) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=" + vbm_locale());
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

int start_process(const std::vector<std::string>& argv, int out_fd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    // The wrapper blocks or catches signals (its timer, SIGALRM); the child
    // starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so that a hung call can be ended with every
    // helper process it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args = argv;
    if (args.empty()) args.emplace_back();
    args[0] = vbm_program();
    std::vector<std::string> env = child_environment();
    std::vector<char*> arg_ptrs = pointers_to(args);
    std::vector<char*> env_ptrs = pointers_to(env);
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Drains what the pipe holds right now without waiting for more.
void drain(int fd, std::string& output) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
}

enum class READ_END { eof, child_gone, timeout };

// Reads until end of file. A process that VBoxManage left behind may keep the
// pipe open, so the child's own exit also ends the read (it is then reaped and
// its wait status stored in status).
READ_END read_output(int fd, pid_t pid, double deadline, std::string& output, int& status) {
    char buf[4096];
    for (;;) {
        int wait_ms = 200;
        if (deadline > 0) {
            double left = deadline - real_monotonic_seconds();
            if (left <= 0) return READ_END::timeout;
            if (left * 1000 < wait_ms) wait_ms = static_cast<int>(left * 1000) + 1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                drain(fd, output);
                return READ_END::child_gone;
            }
            continue;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return READ_END::eof;
        output.append(buf, static_cast<size_t>(n));
    }
}

void reap(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// VBoxManage's exit status in the runner's terms.
int start_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return VBM_KILLED;
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) == 0) return VBM_RAN;
    return WEXITSTATUS(wait_status) == 2 ? VBM_EXIT_SYNTAX : VBM_EXIT_FAILURE;
}

}  // namespace

int spawn_vbm_process(const std::vector<std::string>& argv, std::string& output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_msg("vbm_popen popen failed! errno = %d\n", errno);
        return ERR_FOPEN;
    }
    if (fds[1] <= 2) {
        // With a standard descriptor closed, the pipe may land on 1 or 2, and
        // dup2 onto itself would leave it close-on-exec in the child.
        int high = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        if (high >= 0) {
            close(fds[1]);
            fds[1] = high;
        }
    }
    pid_t pid = 0;
    int rc = start_process(argv, fds[1], pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        log_msg("vbm_popen popen failed! errno = %d\n", rc);
        return ERR_FOPEN;
    }
    double deadline = vbm_timeout() > 0 ? real_monotonic_seconds() + vbm_timeout() : 0;
    int status = 0;
    READ_END end = read_output(fds[0], pid, deadline, output, status);
    close(fds[0]);
    // The whole process group: a hung call may have started helpers. The
    // runner logs the ERROR line with the command line as it shows it.
    if (end == READ_END::timeout) kill(-pid, SIGKILL);
    if (end != READ_END::child_gone) reap(pid, status);
    if (end == READ_END::timeout) return ERR_TIMEOUT;
    return start_status_of(status);
}

std::string pick_vbm_locale(const std::vector<std::string>& candidates,
                            const std::function<bool(const std::string&)>& is_available) {
    for (const std::string& name : candidates)
        if (is_available(name)) return name;
    return "C";
}

const std::string& vbm_locale() {
    static const std::string chosen =
        pick_vbm_locale({"C.UTF-8", "C.utf8", "en_US.UTF-8"}, locale_available);
    return chosen;
}
