// Helpers for the fault tests: finding the processes of one test's run in
// /proc (the wrapper under its client, the stand-in VM processes of one
// VirtualBox home), rewriting the stand-in's scenario mid-run, and reading
// what the run left registered. Everything is scoped to one E2E_SLOT, so the
// tests can run in parallel.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_slot.h"

// The NUL-separated command line of a process, with NULs turned into blanks.
inline std::string process_command_line(pid_t pid) {
    std::string text = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

inline pid_t parent_of(pid_t pid) {
    std::string stat = E2E_SLOT::read_path("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
    return state == 'Z' ? 0 : ppid;
}

// Live processes whose command line contains every one of the needles.
inline std::vector<pid_t> processes_matching(const std::vector<std::string>& needles) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* ent = readdir(d)) {
        pid_t pid = atoi(ent->d_name);
        if (pid <= 0) continue;
        std::string cmd = process_command_line(pid);
        bool all = !cmd.empty();
        for (const std::string& n : needles) all = all && cmd.find(n) != std::string::npos;
        if (all && parent_of(pid) != 0) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// The keldrun process that the client `client` started, 0 if none runs.
inline pid_t wrapper_pid(pid_t client) {
    // The client also forks a helper of its own, whose command line names
    // keldrun too: only a process started from the binary counts.
    const std::string program = KELDRUN_BINARY_DIR "/keldrun ";
    for (pid_t pid : processes_matching({program})) {
        if (parent_of(pid) == client && process_command_line(pid).rfind(program, 0) == 0) {
            return pid;
        }
    }
    return 0;
}

// Stand-in VM processes of this test's VirtualBox home.
inline std::vector<pid_t> vm_processes(const E2E_SLOT& e) {
    return processes_matching({"kavro-vbox-vm", "--home " + e.home + " "});
}

// VBoxManage processes running in this test's slot directory (keldrun runs
// them there), whoever their parent is now: a killed keldrun's calls go on.
inline std::vector<pid_t> vboxmanage_processes(const E2E_SLOT& e) {
    std::vector<pid_t> out;
    char* slot = realpath(e.slot.c_str(), nullptr);
    if (!slot) return out;
    for (pid_t pid : processes_matching({"VBoxManage"})) {
        char cwd[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        ssize_t n = readlink(link.c_str(), cwd, sizeof(cwd) - 1);
        if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == slot) out.push_back(pid);
    }
    free(slot);
    return out;
}

// Gives the calls a killed keldrun left running timeout seconds to end by
// themselves, then kills the rest. True when none had to be killed.
inline bool stop_leftover_calls(const E2E_SLOT& e, double timeout) {
    if (E2E_SLOT::wait_until([&] { return vboxmanage_processes(e).empty(); }, timeout)) {
        return true;
    }
    for (pid_t pid : vboxmanage_processes(e)) kill(pid, SIGKILL);
    return false;
}

// Kills, when a test ends, the VBoxManage calls still running in its slot,
// before the slot goes away under them.
class LEFTOVER_CALLS_GUARD {
  public:
    explicit LEFTOVER_CALLS_GUARD(const E2E_SLOT& slot) : e(slot) {}
    ~LEFTOVER_CALLS_GUARD() { stop_leftover_calls(e, 0); }
    LEFTOVER_CALLS_GUARD(const LEFTOVER_CALLS_GUARD&) = delete;
    LEFTOVER_CALLS_GUARD& operator=(const LEFTOVER_CALLS_GUARD&) = delete;

  private:
    const E2E_SLOT& e;
};

// Ends a client that is still running when a test leaves early (a failed
// assertion), so that no client, wrapper or VM outlives the test.
class CLIENT_GUARD {
  public:
    explicit CLIENT_GUARD(pid_t client) : pid(client) {}
    ~CLIENT_GUARD() {
        if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    CLIENT_GUARD(const CLIENT_GUARD&) = delete;
    CLIENT_GUARD& operator=(const CLIENT_GUARD&) = delete;

  private:
    pid_t pid;
};

// Replaces the scenario file whole, so that no call reads half of it.
inline void replace_scenario(const E2E_SLOT& e, const std::string& text) {
    std::string tmp = e.scenario + ".new";
    std::ofstream(tmp) << text;
    if (rename(tmp.c_str(), e.scenario.c_str()) != 0) abort();
}

// True once the client has taken a status report with some progress: the
// wrapper is in its supervision loop.
inline bool loop_running(const E2E_SLOT& e) {
    for (const STATUS_SEEN& r : status_reports(e.transcript())) {
        if (r.fraction > 0) return true;
    }
    return false;
}

inline std::string vms_registered(const E2E_SLOT& e) {
    return e.vboxmanage({"list", "vms"});
}

// Hard disks the home still knows, as "UUID:" lines of "list hdds".
inline int disks_registered(const E2E_SLOT& e) {
    std::string hdds = e.vboxmanage({"list", "hdds"});
    return E2E_SLOT::count(hdds, "\nUUID:") + (hdds.rfind("UUID:", 0) == 0 ? 1 : 0);
}
