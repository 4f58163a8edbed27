// keldrun-demo: runs a command (the stand-in client, which runs keldrun)
// and shows, while it runs, what happens to the job: a progress line on a
// terminal and an event line for each step that matters; at the end a
// summary of how the job ended and what it left in the slot.
//
//   keldrun-demo --slot DIR --vbox-home DIR [--timeline FILE] [--plain] [--removing]
//                -- COMMAND [ARGS...]
//
// It only reads the slot and the stand-in's home; it never touches the VM.
// With --timeline it draws the job over time into FILE at the end. A slot
// run again keeps its log: only what this run adds is shown. --removing:
// the slot is deleted once the demo ends, so the summary lists none of it.
// Exit status: keldrun's own (see demo_summary.h), 2 for a usage error.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/demo/demo_display.h"
#include "tools/demo/demo_events.h"
#include "tools/demo/demo_sources.h"
#include "tools/demo/demo_summary.h"
#include "tools/demo/demo_timeline.h"

namespace {

volatile sig_atomic_t child_pid = 0;

// The client cleans up after itself on these; the demo waits for it.
void forward_signal(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

class DEMO {
  public:
    std::string slot, vbox_home, timeline;
    std::vector<char*> command;
    bool plain = false;
    bool removing = false;
};

int usage() {
    fprintf(stderr,
            "usage: keldrun-demo --slot DIR --vbox-home DIR [--timeline FILE] [--plain] "
            "[--removing] -- COMMAND [ARGS...]\n");
    return 2;
}

int parse(int argc, char** argv, DEMO& d) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string a = argv[i];
        if (a == "--plain") {
            d.plain = true;
        } else if (a == "--removing") {
            d.removing = true;
        } else if ((a == "--slot" || a == "--vbox-home") && i + 1 < argc) {
            (a == "--slot" ? d.slot : d.vbox_home) = argv[++i];
        } else if (a == "--timeline" && i + 1 < argc) {
            d.timeline = argv[++i];
        } else {
            return usage();
        }
    }
    if (d.slot.empty() || d.vbox_home.empty() || i + 1 >= argc) return usage();
    for (i++; i < argc; i++) d.command.push_back(argv[i]);
    d.command.push_back(nullptr);
    return 0;
}

// How keldrun ended, in the words of the timeline's last mark.
std::string exit_label(const RUN_OUTCOME& o) {
    if (!o.known || !o.ran) return "keldrun did not run";
    if (o.timed_out) return "killed at the client's time-out";
    if (o.signal) return "killed by signal " + std::to_string(o.signal);
    std::string label = "exit status " + std::to_string(o.exit_status);
    if (!o.temporary_exit.empty()) label += ", to be run again";
    return label;
}

pid_t start(const DEMO& d) {
    pid_t pid = fork();
    if (pid == 0) {
        execvp(d.command[0], d.command.data());
        fprintf(stderr, "keldrun-demo: can't run %s: %s\n", d.command[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

class WATCH {
  public:
    LINE_FOLLOWER log, transcript;
    DEMO_PROGRESS progress;
    DEMO_DISPLAY display;
    double start = monotonic();
    std::string vbox_home;

    DEMO_TIMELINE timeline;
    off_t log_start = 0;  // what the log held before this run

    WATCH(const DEMO& d)
        : log(d.slot + "/stderr.txt"), transcript(d.slot + "/client_transcript.jsonl") {
        vbox_home = d.vbox_home;
        display.terminal = !d.plain && isatty(STDOUT_FILENO);
        struct stat st;
        if (stat(log.path.c_str(), &st) == 0) log.offset = log_start = st.st_size;
    }

    void tick() {
        double now = monotonic() - start;
        std::vector<std::string> lines;
        std::string event;
        // The client's requests first: within one tick they are what keldrun's
        // log lines answer.
        transcript.read_new(lines);
        for (const std::string& l : lines) {
            if (transcript_line_event(l, progress, event)) display.event(now, event);
            note_transcript(l);
        }
        lines.clear();
        log.read_new(lines);
        for (const std::string& l : lines) {
            if (!log_line_event(l, progress, event)) continue;
            display.event(now, event);
            if (event == "snapshot taken (checkpoint)")
                timeline.snapshots.push_back({now, "snapshot"});
            if (event == "snapshot restored") timeline.snapshots.push_back({now, "restored"});
            note_end(now, event);
        }
        VM_STATE vm = read_vm_state(vbox_home);
        std::string state = vm.present ? vm.state : progress.vm_created ? "off" : "not created yet";
        display.progress(now, progress, state);
        timeline.state_at(now, vm.present ? vm.state : "off");
        timeline.end = now;
    }

    // What went wrong and how keldrun ended, for the picture.
    void note_end(double now, const std::string& event) {
        std::string failure = failure_of_event(event), crash = crash_of_event(event);
        if (!failure.empty()) timeline.failures.push_back({now, failure});
        if (!crash.empty()) timeline.crashes.push_back({now, crash});
        const std::string finished = "finished with ";
        if (event.compare(0, finished.size(), finished) == 0)
            timeline.exit = {now, event.substr(finished.size())};
    }

    // Status reports and requests carry the client's own time stamps.
    void note_transcript(const std::string& line) {
        double t = transcript_time(line);
        std::string request = transcript_request(line);
        if (!request.empty()) timeline.requests.push_back({t, request});
        if (line.find("\"channel\":\"app_status\"") == std::string::npos) return;
        if (line.find("\"dir\":\"in\"") == std::string::npos) return;
        DEMO_PROGRESS seen;
        std::string ignored;
        transcript_line_event(line, seen, ignored);
        if (seen.reported) timeline.status.push_back({t, seen.cpu_time, seen.fraction_done});
    }

    std::string this_runs_log() const {
        std::string all = read_whole_file(log.path);
        return static_cast<size_t>(log_start) <= all.size() ? all.substr(log_start) : all;
    }
};

}  // namespace

int main(int argc, char** argv) {
    DEMO d;
    if (parse(argc, argv, d) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    WATCH w(d);
    pid_t pid = start(d);
    if (pid < 0) {
        perror("keldrun-demo: fork");
        return 1;
    }
    child_pid = pid;
    int status = 0;
    for (;;) {
        w.tick();
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        usleep(200000);
    }
    child_pid = 0;
    w.tick();  // what was written in the last moments
    w.display.close_progress();
    int client_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    RUN_OUTCOME outcome = read_outcome(d.slot + "/client_summary.json");
    // A job to be run again, a signal or a time-out ends with no finish line.
    if (w.timeline.exit.t < 0) w.timeline.exit = {w.timeline.end, exit_label(outcome)};
    std::string timeline = d.timeline;
    if (!timeline.empty() && !write_timeline(timeline, w.timeline)) {
        fprintf(stderr, "keldrun-demo: can't write %s: %s\n", timeline.c_str(), strerror(errno));
        timeline.clear();
    }
    print_summary(stdout, outcome, d.slot, w.this_runs_log(), timeline, d.removing);
    return demo_exit_status(outcome, client_status);
}
