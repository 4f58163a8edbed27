// kavro-client: a stand-in for the KAVRO client, playing it for one slot so
// that the runtime is tested against a second process over real shared
// memory. It writes the init data, creates the shared block, starts the
// application, heartbeats, sends control messages on a timeline, records what
// the application sends, and removes the block whatever way things end.
//
// Exit status: 0 when the application was run (its own status is in the
// summary), 1 for a usage error, 2 when it could not be run, 3 when the
// client itself was interrupted.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "api/shmem.h"
#include "lib/clock.h"
#include "standins/client/client_options.h"
#include "standins/client/transcript.h"

namespace {

// Bytes of a trickle-up file the transcript keeps (keldrun sends at most 64 KiB
// of a guest's message, plus its variety line).
constexpr size_t TRICKLE_FILE_KEPT = 72 * 1024;

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

class CLIENT {
  public:
    CLIENT_OPTIONS options;
    int key = 0;
    bool have_segment = false;
    SHMEM_BLOCK* block = nullptr;
    pid_t app = -1;
    double start = 0;
    FILE* transcript = nullptr;
    int pipe_fd = -1;
    std::string pipe_line;
    bool heartbeats_on = true;
    bool network_suspended = false;
    std::string wss, max_wss;
    std::deque<std::string> control_queue, trickle_down_queue;
    std::vector<std::string> held;
    size_t next_event = 0;
    CLIENT_SUMMARY summary;
    int guardian_fd = -1;  // write end of the guardian's pipe
    pid_t guardian = -1;
    // The trickle-up file as last read (its inode, modification time and
    // size), so that the look after the application's exit reads only a
    // message not yet read. An application that renames a new file into
    // place gives it a new inode.
    struct stat trickle_read = {};
    bool trickle_read_once = false;

    double elapsed() const { return monotonic_seconds() - start; }
};

std::string slot_file(const CLIENT& c, const char* name) {
    return c.options.slot_dir + "/" + name;
}

// A fresh key, so that parallel clients never share a segment.
int create_segment(CLIENT& c) {
    unsigned seed = (unsigned)getpid() ^ (unsigned)(monotonic_seconds() * 1e6);
    for (int tries = 0; tries < 1000; tries++) {
        int key = (int)(rand_r(&seed) & 0x3fffffff) | 0x1000000;
        int id = shmget(key, SHMEM_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) continue;
        void* p = shmat(id, nullptr, 0);
        if (p == (void*)-1) {
            shmctl(id, IPC_RMID, nullptr);
            return -1;
        }
        c.key = key;
        c.have_segment = true;
        c.block = static_cast<SHMEM_BLOCK*>(p);
        return 0;
    }
    return -1;
}

int set_up_block(CLIENT& c) {
    if (c.options.mmap_file) {
        c.key = -1;
        std::string path = slot_file(c, "kavro_mmap_file");
        unlink(path.c_str());
        if (c.options.no_shmem) return 0;  // announced, but no file
        void* p = nullptr;
        if (create_mmap_file(path.c_str(), SHMEM_BLOCK_SIZE, p)) return -1;
        c.block = static_cast<SHMEM_BLOCK*>(p);
        return 0;
    }
    if (create_segment(c)) return -1;
    if (c.options.no_shmem) {
        // The key stays announced but nothing exists under it.
        shmdt(c.block);
        c.block = nullptr;
        shmctl(shmget(c.key, 0, 0), IPC_RMID, nullptr);
        c.have_segment = false;
    }
    return 0;
}

// A small child that outlives a client killed outright (SIGKILL, a harness
// timeout) and then removes the segment; it ends when the client's end of
// its pipe closes, however that happens.
void guard_segment(int id, pid_t client, int read_fd) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    char byte;
    while (read(read_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_cpid == client) shmctl(id, IPC_RMID, nullptr);
    _exit(0);
}

void start_guardian(CLIENT& c) {
    int id = c.have_segment ? shmget(c.key, 0, 0) : -1;
    int fds[2];
    if (id < 0 || pipe2(fds, O_CLOEXEC)) return;
    pid_t client = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        shmdt(c.block);
        guard_segment(id, client, fds[0]);
    }
    close(fds[0]);
    if (pid < 0) return (void)close(fds[1]);
    c.guardian = pid;
    c.guardian_fd = fds[1];
}

void stop_guardian(CLIENT& c) {
    if (c.guardian_fd >= 0) close(c.guardian_fd);
    if (c.guardian > 0) waitpid(c.guardian, nullptr, 0);
    c.guardian_fd = -1;
    c.guardian = -1;
}

void remove_block(CLIENT& c) {
    if (c.block && c.options.mmap_file) detach_mmap_file(c.block, SHMEM_BLOCK_SIZE);
    if (c.block && !c.options.mmap_file) shmdt(c.block);
    c.block = nullptr;
    if (c.have_segment) destroy_shmem(c.key);
    c.have_segment = false;
}

std::string read_whole(const std::string& path, bool& ok) {
    std::ifstream in(path);
    ok = (bool)in;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void drop_element(std::string& text, const std::string& name) {
    std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t at; (at = text.find(open)) != std::string::npos;) {
        size_t end = text.find(close, at);
        if (end == std::string::npos) return;
        text.erase(at, end + close.size() - at);
    }
}

std::string our_elements(const CLIENT& c) {
    std::string s = "<shm_key>" + std::to_string(c.key) + "</shm_key>\n";
    s += "<client_pid>" + std::to_string(c.options.client_pid) + "</client_pid>\n";
    for (const std::string& f : c.options.fields) {
        size_t eq = f.find('=');
        s += "<" + f.substr(0, eq) + ">" + f.substr(eq + 1) + "</" + f.substr(0, eq) + ">\n";
    }
    return s;
}

int write_init_data(const CLIENT& c) {
    if (c.options.no_init_data) return 0;
    std::string text = "<app_init_data>\n</app_init_data>\n";
    if (!c.options.init_data_file.empty()) {
        bool ok;
        text = read_whole(c.options.init_data_file, ok);
        if (!ok) {
            fprintf(stderr, "kavro-client: can't read %s\n", c.options.init_data_file.c_str());
            return -1;
        }
        drop_element(text, "shm_key");
        drop_element(text, "client_pid");
    }
    // A file without the end tag is copied as it is: tests use it as bad data.
    size_t end = text.find("</app_init_data>");
    if (end != std::string::npos) text.insert(end, our_elements(c));
    std::ofstream out(slot_file(c, "init_data.xml"));
    out << text;
    return out ? 0 : -1;
}

// Starts the command in the slot; an exec failure is passed back through a
// close-on-exec pipe so that it is told apart from the application's exit.
int start_application(CLIENT& c) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        if (c.options.process_group) setpgid(0, 0);
        int err = 0;
        if (chdir(c.options.slot_dir.c_str())) err = errno;
        std::vector<char*> argv;
        for (std::string& a : c.options.command) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (!err) execvp(argv[0], argv.data());
        err = errno;
        if (write(fds[1], &err, sizeof err) < 0) _exit(127);
        _exit(127);
    }
    close(fds[1]);
    int err = 0;
    ssize_t n = read(fds[0], &err, sizeof err);
    close(fds[0]);
    if (n > 0) {
        fprintf(stderr, "kavro-client: can't run %s: %s\n", c.options.command[0].c_str(),
                strerror(err));
        waitpid(pid, nullptr, 0);
        return -1;
    }
    c.app = pid;
    c.summary.ran = true;
    return 0;
}

bool is_held(const CLIENT& c, const std::string& channel) {
    for (const std::string& h : c.held) {
        if (h == channel) return true;
    }
    return false;
}

void set_held(CLIENT& c, const std::string& channel, bool hold) {
    for (size_t i = 0; i < c.held.size(); i++) {
        if (c.held[i] == channel) c.held.erase(c.held.begin() + i--);
    }
    if (hold) c.held.push_back(channel);
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

void apply_word(CLIENT& c, const std::string& word) {
    static const char* control_words[] = {"suspend", "resume",          "quit",
                                          "abort",   "reread_app_info", "network_available"};
    for (const char* w : control_words) {
        if (word == w) return c.control_queue.push_back("<" + word + "/>");
    }
    if (word == "suspend_network")
        c.network_suspended = true;
    else if (word == "resume_network")
        c.network_suspended = false;
    else if (word == "stop_heartbeat")
        c.heartbeats_on = false;
    else if (word == "start_heartbeat")
        c.heartbeats_on = true;
    else if (word == "trickle_down")
        c.trickle_down_queue.push_back("<have_trickle_down/>");
    else if (word == "upload_file_status")
        c.trickle_down_queue.push_back("<upload_file_status/>");
    else if (starts_with(word, "wss="))
        c.wss = word.substr(4);
    else if (starts_with(word, "max_wss="))
        c.max_wss = word.substr(8);
    else if (starts_with(word, "hold="))
        set_held(c, word.substr(5), true);
    else if (starts_with(word, "release="))
        set_held(c, word.substr(8), false);
    else if (starts_with(word, "control="))
        c.control_queue.push_back(word.substr(8));
    else
        fprintf(stderr, "kavro-client: unknown word '%s' ignored\n", word.c_str());
}

void apply_due_events(CLIENT& c) {
    double t = c.elapsed();
    while (c.next_event < c.options.events.size() && c.options.events[c.next_event].at <= t) {
        apply_word(c, c.options.events[c.next_event++].word);
    }
}

void read_control_pipe(CLIENT& c) {
    if (c.pipe_fd < 0) return;
    char buf[256];
    ssize_t n;
    while ((n = read(c.pipe_fd, buf, sizeof buf)) > 0) c.pipe_line.append(buf, n);
    for (size_t nl; (nl = c.pipe_line.find('\n')) != std::string::npos;) {
        std::string word = c.pipe_line.substr(0, nl);
        c.pipe_line.erase(0, nl + 1);
        if (!word.empty()) apply_word(c, word);
    }
}

void send_queued(CLIENT& c, MESSAGE_CHANNEL& ch, const char* name, std::deque<std::string>& q) {
    if (q.empty() || !post_msg(ch, q.front().c_str())) return;
    write_transcript_line(c.transcript, c.elapsed(), "out", name, q.front().c_str());
    q.pop_front();
}

std::string heartbeat_text(const CLIENT& c) {
    std::string s = c.heartbeats_on ? "<heartbeat/>" : "";
    if (!c.wss.empty()) s += "<wss>" + c.wss + "</wss>";
    if (!c.max_wss.empty()) s += "<max_wss>" + c.max_wss + "</max_wss>";
    if (c.network_suspended) s += "<suspend_network>1</suspend_network>";
    return s;
}

void send_heartbeat(CLIENT& c) {
    if (c.options.client_pid) return;
    if (c.options.stop_heartbeat_at >= 0 && c.elapsed() >= c.options.stop_heartbeat_at) {
        c.heartbeats_on = false;
    }
    std::string text = heartbeat_text(c);
    if (!text.empty()) post_msg(c.block->heartbeat, text.c_str());
}

// The notice says only that there is a message; what the guest or keldrun
// said is in the slot's trickle_up.xml. The transcript keeps it, since the
// application rewrites that file for its next message.
void record_trickle_file(CLIENT& c) {
    std::string path = c.options.slot_dir + "/trickle_up.xml";
    // Opened by name at this moment, as the real client does: what is read is
    // whatever holds the name now, and it is that file's identity that is kept.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        write_transcript_line(c.transcript, c.elapsed(), "in", "trickle_up_file", "");
        return;
    }
    if (fstat(fd, &c.trickle_read) == 0) c.trickle_read_once = true;
    std::string text(TRICKLE_FILE_KEPT, '\0');
    size_t got = 0;
    ssize_t n;
    while (got < text.size() && (n = read(fd, &text[got], text.size() - got)) > 0) got += n;
    close(fd);
    text.resize(got);
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    write_transcript_line(c.transcript, c.elapsed(), "in", "trickle_up_file", text.c_str());
}

void take_from(CLIENT& c, MESSAGE_CHANNEL& ch, const char* name) {
    if (is_held(c, name)) return;
    char msg[MSG_TEXT_SIZE];
    if (!take_msg(ch, msg)) return;
    write_transcript_line(c.transcript, c.elapsed(), "in", name, msg);
    if (!strcmp(name, "app_status")) c.summary.last_status = msg;
    if (!strcmp(name, "trickle_up") && strstr(msg, "<have_new_trickle_up/>")) {
        record_trickle_file(c);
    }
}

void exchange(CLIENT& c, bool heartbeat_due) {
    if (!c.block) return;
    send_queued(c, c.block->control_request, "control_request", c.control_queue);
    send_queued(c, c.block->trickle_down, "trickle_down", c.trickle_down_queue);
    if (heartbeat_due) send_heartbeat(c);
    take_from(c, c.block->app_status, "app_status");
    take_from(c, c.block->graphics_info, "graphics_info");
    take_from(c, c.block->trickle_up, "trickle_up");
}

void record_exit(CLIENT& c, int status) {
    if (WIFEXITED(status)) c.summary.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) c.summary.signal = WTERMSIG(status);
    c.app = -1;
}

void stop_application(CLIENT& c) {
    if (c.app <= 0) return;
    kill(c.app, SIGKILL);
    int status = 0;
    if (waitpid(c.app, &status, 0) == c.app) record_exit(c, status);
}

void supervise(CLIENT& c) {
    double next_heartbeat = 0;
    while (c.app > 0) {
        if (interrupted) {
            c.summary.interrupted = true;
            return stop_application(c);
        }
        apply_due_events(c);
        read_control_pipe(c);
        bool heartbeat_due = c.elapsed() >= next_heartbeat;
        if (heartbeat_due) next_heartbeat += 1;
        exchange(c, heartbeat_due);
        int status = 0;
        if (waitpid(c.app, &status, WNOHANG) == c.app) return record_exit(c, status);
        if (c.elapsed() > c.options.timeout) {
            c.summary.timed_out = true;
            return stop_application(c);
        }
        usleep(100000);
    }
}

void install_interrupt_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

int open_control_pipe(CLIENT& c) {
    if (c.options.control_pipe.empty()) return 0;
    unlink(c.options.control_pipe.c_str());
    if (mkfifo(c.options.control_pipe.c_str(), 0600)) return -1;
    // Read-write, so the pipe never reports end of file between writers.
    c.pipe_fd = open(c.options.control_pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return c.pipe_fd < 0 ? -1 : 0;
}

// After the application has ended the client also reads a trickle-up file
// that was never announced; one it has read already is not sent twice.
void record_unread_trickle_file(CLIENT& c) {
    struct stat st;
    if (stat((c.options.slot_dir + "/trickle_up.xml").c_str(), &st) != 0) return;
    const struct stat& r = c.trickle_read;
    bool read_before = c.trickle_read_once && st.st_dev == r.st_dev && st.st_ino == r.st_ino &&
                       st.st_size == r.st_size && st.st_mtim.tv_sec == r.st_mtim.tv_sec &&
                       st.st_mtim.tv_nsec == r.st_mtim.tv_nsec;
    if (!read_before) record_trickle_file(c);
}

void finish(CLIENT& c) {
    if (c.block && !c.summary.interrupted) exchange(c, false);  // what the last moments left
    if (c.summary.ran && !c.summary.interrupted) record_unread_trickle_file(c);
    c.summary.seconds = c.elapsed();
    read_slot_markers(c.options.slot_dir, c.summary);
    if (!write_summary(c.options.summary_file, c.summary)) {
        fprintf(stderr, "kavro-client: can't write %s\n", c.options.summary_file.c_str());
    }
    remove_block(c);
    stop_guardian(c);
    if (c.transcript) fclose(c.transcript);
    if (c.pipe_fd >= 0) close(c.pipe_fd);
    if (!c.options.control_pipe.empty()) unlink(c.options.control_pipe.c_str());
}

int run(CLIENT& c) {
    install_interrupt_handlers();
    c.held = c.options.held_channels;
    c.transcript = fopen(c.options.transcript_file.c_str(), "w");
    bool ready = c.transcript && !set_up_block(c);
    if (ready) start_guardian(c);
    if (!ready || write_init_data(c) || open_control_pipe(c)) {
        fprintf(stderr, "kavro-client: can't set up the slot %s\n", c.options.slot_dir.c_str());
        finish(c);
        return 2;
    }
    c.start = monotonic_seconds();
    if (start_application(c)) {
        finish(c);
        return 2;
    }
    supervise(c);
    finish(c);
    return c.summary.interrupted ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLIENT c;
    if (parse_client_options(argc, argv, c.options)) return 1;
    return run(c);
}
