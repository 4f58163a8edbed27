// Loopback port probes over socket, bind and getsockname.
#include "lib/network_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/error_codes.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Binds a fresh socket to 127.0.0.1:port and stores the bound port. The
// socket is closed whatever happens.
int bind_and_read_port(int port, int& bound) {
    int fd;
    int rc = open_tcp_socket(fd, AF_INET);
    if (rc) return rc;
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_socket(fd);
        return ERR_BIND;
    }
    bound = ntohs(addr.sin_port);
    close_socket(fd);
    return 0;
}

}  // namespace

int open_tcp_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    // VBoxManage and every other program started later must not inherit it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int close_socket(int fd) {
    return close(fd);
}

int pick_loopback_port(int& port) {
    return bind_and_read_port(0, port);
}

int keep_or_pick_loopback_port(int& port) {
    // A number that is no port would otherwise be cut to 16 bits and bound.
    if (port > 0 && port <= 65535) {
        int rc = bind_and_read_port(port, port);
        if (rc != ERR_BIND) return rc;
    }
    return bind_and_read_port(0, port);
}
