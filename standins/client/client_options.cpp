// Parsing of the stand-in client's command line.
#include "standins/client/client_options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void print_client_usage() {
    fprintf(
        stderr,
        "usage: kavro-client --slot DIR [options] -- COMMAND [ARGS...]\n"
        "  --init-data FILE       init data to copy into the slot (shm_key is set)\n"
        "  --field NAME=VALUE     add an init data element (repeatable)\n"
        "  --no-init-data         write no init_data.xml\n"
        "  --no-shmem             announce a key (or -1) but create no segment (or file)\n"
        "  --process-group        start the application in a process group of its own\n"
        "  --mmap                 use the mapped file kavro_mmap_file (shm_key -1)\n"
        "  --client-pid PID|self  give client_pid and send no heartbeats\n"
        "  --stop-heartbeat-at S  stop heartbeats S seconds after the start\n"
        "  --at S:WORD            send WORD at S seconds (repeatable)\n"
        "  --hold CHANNEL         never read app_status, graphics_info or trickle_up\n"
        "  --control-pipe PATH    create a named pipe and read WORD lines from it\n"
        "  --transcript FILE      JSON lines of messages (default SLOT/client_transcript.jsonl)\n"
        "  --summary FILE         JSON summary (default SLOT/client_summary.json)\n"
        "  --timeout S            kill the application after S seconds (default 120)\n");
}

static bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == 0;
}

static int parse_event(const char* text, CLIENT_OPTIONS& options) {
    const char* colon = strchr(text, ':');
    CLIENT_EVENT event;
    if (!colon || !parse_number(std::string(text, colon).c_str(), event.at) || !colon[1]) {
        fprintf(stderr, "kavro-client: bad --at value '%s' (want SECONDS:WORD)\n", text);
        return 1;
    }
    event.word = colon + 1;
    options.events.push_back(event);
    return 0;
}

static int parse_client_pid(const char* text, CLIENT_OPTIONS& options) {
    if (!strcmp(text, "self")) {
        options.client_pid = getpid();
        return 0;
    }
    double pid;
    if (!parse_number(text, pid) || pid < 1) {
        fprintf(stderr, "kavro-client: bad --client-pid '%s'\n", text);
        return 1;
    }
    options.client_pid = (int)pid;
    return 0;
}

static bool is_held_channel_name(const char* name) {
    return !strcmp(name, "app_status") || !strcmp(name, "graphics_info") ||
           !strcmp(name, "trickle_up");
}

// Options that take a value; returns 1 on a bad value, -1 when `arg` is not one.
static int parse_valued(const char* arg, const char* value, CLIENT_OPTIONS& o) {
    double number;
    if (!strcmp(arg, "--slot")) return o.slot_dir = value, 0;
    if (!strcmp(arg, "--init-data")) return o.init_data_file = value, 0;
    if (!strcmp(arg, "--field")) return o.fields.push_back(value), strchr(value, '=') ? 0 : 1;
    if (!strcmp(arg, "--client-pid")) return parse_client_pid(value, o);
    if (!strcmp(arg, "--at")) return parse_event(value, o);
    if (!strcmp(arg, "--control-pipe")) return o.control_pipe = value, 0;
    if (!strcmp(arg, "--transcript")) return o.transcript_file = value, 0;
    if (!strcmp(arg, "--summary")) return o.summary_file = value, 0;
    if (!strcmp(arg, "--hold")) {
        o.held_channels.push_back(value);
        return is_held_channel_name(value) ? 0 : 1;
    }
    if (!strcmp(arg, "--stop-heartbeat-at")) {
        return parse_number(value, o.stop_heartbeat_at) ? 0 : 1;
    }
    if (!strcmp(arg, "--timeout")) {
        if (!parse_number(value, number) || number <= 0) return 1;
        return o.timeout = number, 0;
    }
    return -1;
}

static bool parse_flag(const char* arg, CLIENT_OPTIONS& o) {
    if (!strcmp(arg, "--no-init-data")) return o.no_init_data = true;
    if (!strcmp(arg, "--no-shmem")) return o.no_shmem = true;
    if (!strcmp(arg, "--process-group")) return o.process_group = true;
    if (!strcmp(arg, "--mmap")) return o.mmap_file = true;
    return false;
}

int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& o) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--"); i++) {
        if (parse_flag(argv[i], o)) continue;
        if (i + 1 >= argc) {
            fprintf(stderr, "kavro-client: unknown option or missing value: %s\n", argv[i]);
            return 1;
        }
        int rc = parse_valued(argv[i], argv[i + 1], o);
        if (rc) {
            fprintf(stderr, "kavro-client: %s: %s\n", rc < 0 ? "unknown option" : "bad value for",
                    argv[i]);
            return 1;
        }
        i++;
    }
    for (i++; i < argc; i++) o.command.push_back(argv[i]);
    if (o.slot_dir.empty() || o.command.empty()) {
        print_client_usage();
        return 1;
    }
    if (o.transcript_file.empty()) o.transcript_file = o.slot_dir + "/client_transcript.jsonl";
    if (o.summary_file.empty()) o.summary_file = o.slot_dir + "/client_summary.json";
    return 0;
}
