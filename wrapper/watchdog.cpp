// Starting the watchdog from keldrun, and telling it of keldrun's orderly end.
#include "wrapper/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/log_line.h"

const char* const WATCHDOG_ARG = "--watchdog";
const char* const WATCHDOG_LOCK_FILENAME = "vbox_watchdog.lock";

namespace {

int watchdog_fd = -1;  // keldrun's end of the socket pair

// Registered with atexit: every orderly end of keldrun goes through exit().
// A kill, a crash or a second signal ends keldrun without it.
void tell_watchdog_orderly_end() {
    if (watchdog_fd < 0) return;
    send(watchdog_fd, "e", 1, MSG_NOSIGNAL);
    close(watchdog_fd);
    watchdog_fd = -1;
}

// The forked child, up to exec. Only async-signal-safe calls: keldrun has
// other threads, whose locks the child may have inherited held.
[[noreturn]] void become_watchdog(int sock, const char* lock_path, char* const* argv) {
    setsid();
    // Taken before the second fork, so that it is held once keldrun's wait
    // for this child is over.
    int lock = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        lock = -1;
    }
    pid_t pid = fork();
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    int high_sock = fcntl(sock, F_DUPFD_CLOEXEC, 10);
    int high_lock = lock >= 0 ? fcntl(lock, F_DUPFD_CLOEXEC, 10) : -1;
    // dup2 leaves the new descriptors open across exec.
    dup2(high_sock, 3);
    if (high_lock >= 0) dup2(high_lock, 4);
    // Everything else keldrun had open goes: its log, its lock file.
    close_range(high_lock >= 0 ? 5 : 4, ~0U, 0);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
    if (null > 2) close(null);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &dfl, nullptr);
    if (chdir("/") != 0) _exit(126);
    execv(argv[0], argv);
    _exit(127);
}

std::string own_executable() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace

bool wait_for_earlier_watchdog(const std::string& slot, double bound) {
    std::string path = slot + "/" + WATCHDOG_LOCK_FILENAME;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no watchdog ever ran here
    double deadline = monotonic_seconds() + bound;
    bool free = false, said = false;
    while (!(free = flock(fd, LOCK_EX | LOCK_NB) == 0) && monotonic_seconds() < deadline) {
        if (!said) {
            log_msg("Waiting for the watchdog of an earlier run to finish with the VM.\n");
            said = true;
        }
        sleep_seconds(0.1);
    }
    close(fd);
    if (!free) {
        log_msg("NOTE: The watchdog of an earlier run is still busy after %d seconds; going on.\n",
                static_cast<int>(bound));
    }
    return free;
}

bool start_watchdog(const WATCHDOG_TARGET& t) {
    if (watchdog_fd >= 0) return true;
    std::string exe = own_executable();
    std::string lock_path = t.slot + "/" + WATCHDOG_LOCK_FILENAME;
    std::vector<std::string> words = {exe,           WATCHDOG_ARG, std::to_string(getpid()),
                                      t.slot,        t.vm_name,    t.disk_image,
                                      t.floppy_image};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int sv[2];
    if (exe.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        log_msg("WARNING: Could not start the watchdog (%s); the job runs without one.\n",
                exe.empty() ? "keldrun's own path is unknown" : strerror(errno));
        return false;
    }
    pid_t child = fork();
    if (child == 0) become_watchdog(sv[1], lock_path.c_str(), argv.data());
    int err = errno;
    close(sv[1]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(sv[0]);
        log_msg("WARNING: Could not start the watchdog (%s); the job runs without one.\n",
                child < 0 ? strerror(err) : "its start failed");
        return false;
    }
    watchdog_fd = sv[0];
    static bool registered = false;
    if (!registered) registered = atexit(tell_watchdog_orderly_end) == 0;
    return true;
}
