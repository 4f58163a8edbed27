// End-to-end harness: a fresh temporary slot directory and VirtualBox home
// per test, the real keldrun started by the stand-in client, the stand-in
// VBoxManage first on PATH, and readers for what the run left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// A program a test runs as its child: standard input from /dev/null, output
// into files. The one fork and exec of the harness and the command tests.
struct CHILD_PROGRAM {
    std::vector<std::string> argv;  // argv[0]: the program's path
    std::string dir;                // where it runs; "": the test's directory
    std::vector<std::pair<std::string, std::string>> env;  // set in the child alone
    std::string out_file;  // its standard output and error; "": the test's
    std::string err_file;  // its standard error apart; "": with the output
};

inline void redirect_child_output(const CHILD_PROGRAM& p) {
    if (p.out_file.empty()) return;
    int out = open(p.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        p.err_file.empty() ? out : open(p.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
}

// Returns the child's pid at once; E2E_SLOT::wait_for reaps it.
inline pid_t start_child(const CHILD_PROGRAM& p) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!p.dir.empty() && chdir(p.dir.c_str()) != 0) _exit(126);
    for (const auto& kv : p.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0) _exit(126);
    dup2(in, 0);
    redirect_child_output(p);
    std::vector<char*> argv;
    for (const std::string& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

class E2E_SLOT {
  public:
    std::string root;      // removed afterwards
    std::string slot;      // the client's slot directory
    std::string home;      // VBOX_USER_HOME of the stand-in
    std::string scenario;  // scenario file for the stand-in, when written

    // slot_below: the slot directory's path below root, made as needed; a
    // test may choose a deep one.
    explicit E2E_SLOT(const std::string& slot_below = "slot") {
        const char* tmp = getenv("TMPDIR");
        root = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-e2e-XXXXXX";
        if (!mkdtemp(&root[0])) abort();
        slot = root + "/" + slot_below;
        home = root + "/vbox-home";
        for (size_t at = slot.find('/', root.size() + 1); at != std::string::npos;
             at = slot.find('/', at + 1)) {
            mkdir(slot.substr(0, at).c_str(), 0755);
        }
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        // An image with modification time 0 seeds the checkpoint offset with
        // 0, which makes the first snapshot's delay the same on every run.
        write("vm_image.vdi", "stand-in disk image");
        struct timespec times[2] = {{0, 0}, {0, 0}};
        utimensat(AT_FDCWD, (slot + "/vm_image.vdi").c_str(), times, 0);
    }
    ~E2E_SLOT() {
        end_watchdogs();
        if (getenv("KELDRUN_KEEP_E2E")) return;
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) return;
    }
    E2E_SLOT(const E2E_SLOT&) = delete;
    E2E_SLOT& operator=(const E2E_SLOT&) = delete;

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(slot + "/" + name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const { return read_path(slot + "/" + name); }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat((slot + "/" + name).c_str(), &st) == 0;
    }
    static std::string read_path(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void job(const std::string& settings) const {
        write("vbox_job.xml", "<vbox_job>\n" + settings + "\n</vbox_job>\n");
    }
    void set_scenario(const std::string& text) {
        scenario = root + "/scenario";
        std::ofstream(scenario) << text;
    }

    // Runs the client (which runs keldrun) to its end or until timeout
    // seconds have passed. Returns the client's exit status, -1 on timeout.
    int run(const std::vector<std::string>& client_args,
            const std::vector<std::string>& keldrun_args, double timeout = 120) const {
        return wait_for(start(client_args, keldrun_args, timeout), timeout + 30);
    }

    // Starts the client without waiting; for tests that interfere mid-run.
    pid_t start(const std::vector<std::string>& client_args,
                const std::vector<std::string>& keldrun_args, double timeout = 120) const {
        std::vector<std::string> args = {KELDRUN_BINARY_DIR "/standins/client/kavro-client",
                                         "--slot", slot, "--timeout", std::to_string(timeout)};
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--");
        args.push_back(KELDRUN_BINARY_DIR "/keldrun");
        args.insert(args.end(), keldrun_args.begin(), keldrun_args.end());
        return spawn(args);
    }

    static int wait_for(pid_t pid, double timeout) {
        for (double waited = 0; waited < timeout; waited += 0.05) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(50000);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    // Waits until cond() holds or timeout seconds pass.
    template <class COND>
    static bool wait_until(COND cond, double timeout) {
        for (double waited = 0; waited < timeout; waited += 0.1) {
            if (cond()) return true;
            usleep(100000);
        }
        return cond();
    }

    // Runs the stand-in VBoxManage with this test's home; its printed text.
    std::string vboxmanage(const std::vector<std::string>& words) const {
        std::string cmd = "cd '" + slot + "' && " + env_prefix() + " VBoxManage";
        for (const std::string& w : words) cmd += " '" + w + "'";
        cmd += " 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

    std::string summary() const { return read("client_summary.json"); }
    std::string transcript() const { return read("client_transcript.jsonl"); }
    std::string log() const { return read("stderr.txt"); }
    std::string calls() const { return read_path(home + "/vbox-stub/calls.jsonl"); }

    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size())) {
            n++;
        }
        return n;
    }

    // The watchdogs keldrun started for this slot: "keldrun --watchdog PID SLOT ...".
    std::vector<pid_t> watchdogs() const {
        std::vector<pid_t> out;
        char* real = realpath(slot.c_str(), nullptr);
        std::string want = real ? real : slot;
        free(real);
        DIR* d = opendir("/proc");
        while (dirent* ent = d ? readdir(d) : nullptr) {
            int pid = atoi(ent->d_name);
            if (pid <= 0) continue;
            std::string cmd = read_path("/proc/" + std::to_string(pid) + "/cmdline");
            std::vector<std::string> args;
            for (size_t at = 0; at < cmd.size();) {
                size_t end = cmd.find('\0', at);
                if (end == std::string::npos) end = cmd.size();
                args.push_back(cmd.substr(at, end - at));
                at = end + 1;
            }
            if (args.size() > 3 && args[1] == "--watchdog" && args[3] == want) out.push_back(pid);
        }
        if (d) closedir(d);
        return out;
    }

    // A watchdog left by a killed keldrun waits for a restart or for the slot
    // to go: the slot goes first, as when a client gives the job up, so that
    // it removes the VM and ends before the VirtualBox home goes too.
    void end_watchdogs() const {
        if (watchdogs().empty()) return;
        std::string cmd = "rm -rf '" + slot + "'";
        if (system(cmd.c_str()) != 0) return;
        if (wait_until([&] { return watchdogs().empty(); }, 30)) return;
        for (pid_t pid : watchdogs()) kill(pid, SIGKILL);
    }

    // What a program run against this slot's stand-ins finds in its
    // environment: the stand-in VBoxManage first on PATH, this test's home.
    std::vector<std::pair<std::string, std::string>> stand_in_env() const {
        std::vector<std::pair<std::string, std::string>> env = {
            {"PATH", KELDRUN_BINARY_DIR "/standins/vbox/bin:/usr/bin:/bin"},
            {"VBOX_USER_HOME", home}};
        if (!scenario.empty()) env.push_back({"KELDRUN_VBOX_SCENARIO", scenario});
        return env;
    }

  private:
    std::string env_prefix() const {
        std::string e = "PATH='" KELDRUN_BINARY_DIR
                        "/standins/vbox/bin:/usr/bin:/bin' VBOX_USER_HOME='" +
                        home + "'";
        if (!scenario.empty()) e += " KELDRUN_VBOX_SCENARIO='" + scenario + "'";
        return e;
    }

    pid_t spawn(const std::vector<std::string>& args) const {
        CHILD_PROGRAM p{args, slot, stand_in_env(), "", ""};
        return start_child(p);
    }
};

// One app_status message the client took: when, and the fraction it held.
struct STATUS_SEEN {
    double t = 0;
    double fraction = 0;
};

inline std::vector<STATUS_SEEN> status_reports(const std::string& transcript) {
    std::vector<STATUS_SEEN> out;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"channel\":\"app_status\"") == std::string::npos) continue;
        size_t fd = line.find("<fraction_done>");
        size_t t = line.find("\"t\":");
        if (fd == std::string::npos || t == std::string::npos) continue;
        out.push_back({atof(line.c_str() + t + 4), atof(line.c_str() + fd + 15)});
    }
    return out;
}

// The job's common settings: a 32-bit guest that needs no acceleration.
inline std::string basic_job(const std::string& more) {
    return "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n" + more;
}

// The process named `name` whose parent is `parent`, or 0 (read from /proc).
inline pid_t find_child_process(pid_t parent, const char* name) {
    pid_t found = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        int ppid = atoi(stat.c_str() + close + 4);  // after ") S "
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found = pid;
    }
    if (d) closedir(d);
    return found;
}

// Peak resident memory of a process in KiB, 0 when it is gone.
inline long peak_rss_kib(pid_t pid) {
    std::string status = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// Writes one control word into the client's named pipe (--control-pipe).
inline bool send_control_word(const std::string& pipe, const std::string& word) {
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) usleep(50000);
    }
    if (fd < 0) return false;
    std::string line = word + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}
