// A child process with several threads that do nothing, standing for a
// multi-threaded VM process, and the nice values of its threads as
// /proc/<pid>/task/*/stat shows them. The destructor kills and reaps it.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

class THREADED_CHILD {
  public:
    // `threads` beside the main thread. With `late_nice` >= 0, one more
    // thread starts once the child reads a byte on its pipe, and sets its
    // own nice value to `late_nice` (a privileged process can).
    explicit THREADED_CHILD(int threads, int late_nice = -1) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            for (int i = 0; i < threads; ++i) {
                pthread_t t;
                pthread_create(&t, nullptr, idle, nullptr);
            }
            (void)!write(ready[1], "r", 1);
            char c;
            if (late_nice >= 0 && read(go[0], &c, 1) == 1) {
                static int wanted[2];
                wanted[0] = late_nice;
                wanted[1] = ready[1];
                pthread_t t;
                pthread_create(&t, nullptr, set_own_nice, wanted);
            }
            for (;;) pause();
        }
        close(ready[1]);
        close(go[0]);
        ready_fd = ready[0];
        go_fd = go[1];
        char c;
        (void)!read(ready_fd, &c, 1);
    }
    ~THREADED_CHILD() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (ready_fd >= 0) close(ready_fd);
        if (go_fd >= 0) close(go_fd);
    }
    // Starts the late thread and waits until it has set its nice value.
    void start_late_thread() {
        char c = 'g';
        (void)!write(go_fd, &c, 1);
        (void)!read(ready_fd, &c, 1);
    }

    // Thread id -> nice value (field 19 of each thread's stat).
    std::map<int, int> nices() const { return task_nices(pid); }

    static std::map<int, int> task_nices(int pid) {
        std::map<int, int> out;
        std::string task = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(task.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(task + "/" + e->d_name + "/stat");
            std::stringstream text;
            text << in.rdbuf();
            std::string st = text.str();
            size_t paren = st.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream fields(st.substr(paren + 2));
            std::string f;
            int nice = 0;
            // Fields 3..19 after the command: state is 3, nice is 19.
            for (int i = 3; i <= 19 && fields >> f; ++i)
                if (i == 19) nice = std::stoi(f);
            out[std::stoi(e->d_name)] = nice;
        }
        if (d) closedir(d);
        return out;
    }

    pid_t pid = -1;

  private:
    static void* idle(void*) {
        for (;;) pause();
        return nullptr;
    }
    // Sets its value, then says it is ready.
    static void* set_own_nice(void* arg) {
        int* wanted = static_cast<int*>(arg);
        setpriority(PRIO_PROCESS, 0, wanted[0]);
        (void)!write(wanted[1], "r", 1);
        return idle(nullptr);
    }
    int ready_fd = -1, go_fd = -1;
};
