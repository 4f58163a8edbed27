// Free loopback ports for the remote desktop server and the forwarded port.
#include "lib/network_helpers.h"
#include "vm/virtual_machine.h"

int VIRTUAL_MACHINE::pick_remote_desktop_port() {
    return pick_loopback_port(remote_desktop_port);
}

int VIRTUAL_MACHINE::pick_port_forwarding_port() {
    return keep_or_pick_loopback_port(pf_host_port);
}
