// Command line of the stand-in KAVRO client (see README.md): one slot, one
// application, a timeline of messages to send it, and where to write what it
// sends back.
#pragma once

#include <string>
#include <vector>

// One thing the client does to the application at a given time.
class CLIENT_EVENT {
  public:
    double at = 0;     // seconds since the application started
    std::string word;  // suspend, resume, quit, ..., suspend_network, wss=N, ...
};

class CLIENT_OPTIONS {
  public:
    std::string slot_dir;
    std::string init_data_file;       // copied into the slot; empty: built from fields
    std::vector<std::string> fields;  // name=value pairs added to the init data
    bool no_init_data = false;
    bool no_shmem = false;  // announce a key but create no segment
    // The application leads a process group of its own, which a test can
    // kill whole, as a supervisor kills a job, without the client.
    bool process_group = false;
    bool mmap_file = false;  // use "kavro_mmap_file" (shm_key -1)
    int client_pid = 0;      // given in the init data instead of heartbeats
    double stop_heartbeat_at = -1;
    double timeout = 120;
    std::string transcript_file;
    std::string summary_file;
    std::string control_pipe;
    std::vector<std::string> held_channels;  // never read by the client
    std::vector<CLIENT_EVENT> events;
    std::vector<std::string> command;
};

// Fills options from argv; on a usage error prints why and returns non-zero.
int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options);
void print_client_usage();
