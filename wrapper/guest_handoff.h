// What the wrapper hands over once the VM is online: the init data onto the
// guest's floppy, the forwarded port and the remote desktop port into their
// report files and to the client; and, on every preference change, the CPU
// cap and bandwidth limit. None returns a status: the job goes on whatever
// happens inside them. Main thread only.
#pragma once

class VIRTUAL_MACHINE;
struct JOB_DESCRIPTION;
class APP_INIT_DATA;
struct CLIENT_LINK;

void send_init_data_to_floppy(const APP_INIT_DATA& aid, const JOB_DESCRIPTION& job,
                              VIRTUAL_MACHINE& vm);
void report_port_forward(const VIRTUAL_MACHINE& vm, CLIENT_LINK& client);
void report_remote_desktop(const VIRTUAL_MACHINE& vm, CLIENT_LINK& client);
void apply_throttles(const APP_INIT_DATA& aid, VIRTUAL_MACHINE& vm);
