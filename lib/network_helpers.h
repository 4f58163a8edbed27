// Sockets for finding free host ports on the loopback address.
//
// A port is found by binding a socket to 127.0.0.1, reading the port the
// kernel gave, and closing the socket so VirtualBox can bind the port a
// moment later. The port is free only at that moment: a program that takes
// it in between makes the later VirtualBox command fail instead.
// VIRTUAL_MACHINE's pick_remote_desktop_port and pick_port_forwarding_port
// are these two functions over its remote_desktop_port and pf_host_port.
//
// No descriptor stays open after any of these returns, on success or on
// failure. Any thread.
#pragma once

// A stream socket of the family, close-on-exec: 0, or ERR_SOCKET.
int open_tcp_socket(int& fd, int family);
// The result of close(2).
int close_socket(int fd);

// A free loopback port into port: 0, ERR_SOCKET or ERR_BIND.
int pick_loopback_port(int& port);
// Keeps port if it can be bound on the loopback address, else picks a free
// one (0 always picks): 0, ERR_SOCKET or ERR_BIND.
int keep_or_pick_loopback_port(int& port);
