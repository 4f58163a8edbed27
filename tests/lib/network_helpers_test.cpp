// Free loopback ports: kept, replaced when held, and no descriptor left over.
#include "lib/network_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "tests/lib/fd_count.h"
#include "tests/test_dir.h"

namespace {

// A listening socket on a kernel-chosen loopback port, held by the test.
class HELD_PORT {
  public:
    // Stays open for the object's whole life, so the port counts as taken until the destructor
    // closes it.
    int fd = -1;
    // Remains 0 when bind, listen or getsockname fails, so a test checks it before relying on the
    // port.
    int port = 0;
    HELD_PORT() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, which makes bind let the kernel choose; getsockname then
        // overwrites addr with the choice.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~HELD_PORT() { close(fd); }
};

bool can_bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // SO_REUSEADDR is not set, so a listener on the same loopback port makes this bind fail.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST(OpenTcpSocket, CloseOnExecOrSocketError) {
    int fds = open_fd_count();
    int fd = -1;
    ASSERT_EQ(open_tcp_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(close_socket(fd), 0);
    EXPECT_EQ(close_socket(fd), -1) << "already closed";
    // -1 is no address family, so no socket is created; the count below covers this failure path
    // as well.
    EXPECT_EQ(open_tcp_socket(fd, -1), ERR_SOCKET);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(PickLoopbackPort, GivesAPortThatIsFreeAfterwards) {
    int fds = open_fd_count();
    int port = 0;
    ASSERT_EQ(pick_loopback_port(port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(can_bind(port)) << "released again";
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(KeepOrPickLoopbackPort, KeepsAFreePortReplacesAHeldOne) {
    HELD_PORT held;
    ASSERT_GT(held.port, 0);
    int free_port = 0;
    ASSERT_EQ(pick_loopback_port(free_port), 0);
    // Counted once held has its socket open, so the comparison at the end measures the calls
    // alone.
    int fds = open_fd_count();
    struct CASE {
        const char* what;
        int port;
        bool kept;
    };
    // The last row would be free_port again if it were cut to 16 bits: 65536 + 40000 = 105536
    // becomes 40000.
    const CASE cases[] = {
        {"free", free_port, true},
        {"held", held.port, false},
        {"zero", 0, false},
        {"negative", -5, false},
        {"beyond 16 bits", 65536 + free_port, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        int port = c.port;
        ASSERT_EQ(keep_or_pick_loopback_port(port), 0);
        EXPECT_GT(port, 0);
        EXPECT_LE(port, 65535);
        if (c.kept) {
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(port, held.port);
        }
        EXPECT_TRUE(can_bind(port));
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// Only when every port the kernel may hand out is taken can a bind fail: in
// a private network namespace the range is cut to two ports, 40000 and 40001.
bool narrow_port_range() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (!f) return false;
    fprintf(f, "40000 40001\n");
    // The text sits in the stdio buffer until fclose flushes it, so a value the kernel refuses
    // shows up only here.
    return fclose(f) == 0;
}

// Runs in a child process; its exit status is the verdict.
int pick_from_a_two_port_range() {
    // 77 is turned into a skip by the test; the other nonzero codes each name one failed step.
    if (!narrow_port_range()) return 77;
    static HELD_PORT first;  // held until the process exits
    if (first.port != 40000 && first.port != 40001) return 2;
    int port = 0;
    // The one port left, in host byte order (swapped, 40000 would read 16540).
    if (pick_loopback_port(port) != 0 || port != 80001 - first.port) return 3;
    static HELD_PORT second;
    // The pick must have released its port, since this socket can only get the one that is left.
    if (second.port != port) return 4;
    int fds = open_fd_count();
    // kept starts as a held port, so the call has to look for a replacement and meets the same
    // bind failure.
    int picked = 0, kept = first.port;
    if (pick_loopback_port(picked) != ERR_BIND || picked != 0) return 5;
    if (keep_or_pick_loopback_port(kept) != ERR_BIND) return 6;
    return open_fd_count() == fds ? 0 : 7;
}

TEST(PickLoopbackPort, ReportsTheKernelsPortAndBindFailuresWithoutLeaks) {
    pid_t pid = fork();
    // The child leaves through _exit, so it neither runs further tests nor flushes output buffers
    // copied from the parent.
    if (pid == 0) _exit(pick_from_a_two_port_range());
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a private network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step, see pick_from_a_two_port_range";
}

}  // namespace
