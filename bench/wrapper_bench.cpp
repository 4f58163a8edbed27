// What keldrun costs while it supervises a job, against the stand-in client
// and the stand-in VirtualBox, with a floor measured in the same run:
//
// - MinimalLoopFloor: the least any supervisor must do per second — one VM
//   state query through an argument vector, its output read, and the last
//   8 KiB of the VM log read. Counter own_cpu_us: own CPU per iteration,
//   run back to back. The same floor also runs paced, once a second on a
//   thread beside the job below, so that it pays a wake-up a second as any
//   supervisor does: counters paced_floor_cpu_us and ratio_to_paced_floor.
// - KeldrunSupervision: a real job of KELDRUN_BENCH_SECONDS (default 600)
//   supervised seconds. Own CPU (keldrun's threads, not its children) is
//   taken from the scheduler's per-thread run times over the steady state:
//   from 5 s after the first status report (the VM is up) to 5 s before the
//   job's end (clean-up is left out). Counters, per supervised second:
//   own_cpu_us (all threads), main_cpu_us, timer_cpu_us (every other
//   thread), ratio_to_floor; also the pacing error of elapsed time against
//   wall time (percent) and peak resident memory (KiB).
//
// Run by hand: build/bench/wrapper_bench (it takes the job's length).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/floor_step.h"
#include "bench/job_slot.h"
#include "vm/command_runner.h"

namespace {

const char* const VBOX_BIN = KELDRUN_BINARY_DIR "/standins/vbox/bin";
double floor_cpu_us = 0;

double own_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void set_environment(const std::string& home) {
    setenv("PATH", (std::string(VBOX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
}

void MinimalLoopFloor(benchmark::State& state) {
    std::string dir = make_temp_dir();
    set_environment(dir + "/home");
    mkdir((dir + "/home").c_str(), 0755);
    std::string log = dir + "/VBox.log";
    std::ofstream(log) << std::string(64 * 1024, 'l');
    std::vector<std::string> argv = floor_state_query("kavro_floor");
    double cpu0 = own_cpu_seconds();
    for (auto _ : state) floor_step(argv, log);
    floor_cpu_us = (own_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
    state.counters["own_cpu_us"] = floor_cpu_us;
    if (system(("rm -rf " + dir).c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(MinimalLoopFloor)->Iterations(200)->Unit(benchmark::kMillisecond);

double thread_cpu_seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic_now();

// The floor paced as keldrun is paced: once a second on a thread of this
// program, beside the job, so that it pays a wake-up a second as keldrun
// does and sees the same load. Keeps (time, thread CPU) after each round.
class PACED_FLOOR {
  public:
    explicit PACED_FLOOR(const std::string& log) : log_(log), thread_([this] { run(); }) {}
    ~PACED_FLOOR() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Own CPU microseconds per second between the first round at or after
    // `from` and the last one at or before `to`; 0 without two rounds.
    double cpu_us_per_second(double from, double to) {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::pair<double, double>* first = nullptr;
        const std::pair<double, double>* last = nullptr;
        for (const auto& r : rounds_) {
            if (r.first >= from && !first) first = &r;
            if (r.first <= to) last = &r;
        }
        if (!first || !last || last->first <= first->first) return 0;
        return (last->second - first->second) * 1e6 / (last->first - first->first);
    }

  private:
    void run() {
        std::vector<std::string> argv = floor_state_query("kavro_floor");
        while (!stop_) {
            double start = monotonic_now();
            floor_step(argv, log_);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                rounds_.emplace_back(monotonic_now(), thread_cpu_seconds_now());
            }
            double left = start + 1 - monotonic_now();
            if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
        }
    }
    std::string log_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<double, double>> rounds_;
    std::thread thread_;
};

struct PROC_SAMPLE {
    double t = 0;       // monotonic seconds
    double main = 0;    // CPU seconds of the main thread
    double others = 0;  // CPU seconds of every other thread
    long hwm_kib = 0;   // peak resident set
    double all() const { return main + others; }
};

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// keldrun is the client's child; find it by parent and name.
pid_t find_child(pid_t parent, const char* name) {
    DIR* d = opendir("/proc");
    pid_t found = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::string comm = stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1);
        int ppid = 0;
        sscanf(stat.c_str() + close_paren + 2, "%*c %d", &ppid);
        if (ppid == parent && comm == name) found = pid;
    }
    if (d) closedir(d);
    return found;
}

// CPU seconds a thread has run: the scheduler's nanosecond figure, else the
// stat file's clock ticks. -1 once the thread is gone.
double thread_cpu_seconds(const std::string& task_dir) {
    std::string schedstat = read_file(task_dir + "/schedstat");
    if (!schedstat.empty()) return atof(schedstat.c_str()) / 1e9;
    std::string stat = read_file(task_dir + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    if (sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool sample(pid_t pid, PROC_SAMPLE& s) {
    std::string proc = "/proc/" + std::to_string(pid);
    s.t = monotonic_now();
    s.main = thread_cpu_seconds(proc + "/task/" + std::to_string(pid));
    if (s.main < 0) return false;
    s.others = 0;
    DIR* d = opendir((proc + "/task").c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (atoi(e->d_name) <= 0 || atoi(e->d_name) == pid) continue;
        double t = thread_cpu_seconds(proc + "/task/" + e->d_name);
        if (t > 0) s.others += t;
    }
    if (d) closedir(d);
    std::string status = read_file(proc + "/status");
    size_t h = status.find("VmHWM:");
    if (h != std::string::npos) s.hwm_kib = atol(status.c_str() + h + 6);
    return true;
}

// First and last (time, fraction) of the app_status messages the client saw.
bool pacing_from_transcript(const std::string& transcript, double duration, double& error_pct) {
    double t0 = -1, f0 = 0, t1 = -1, f1 = 0;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"app_status\"") == std::string::npos) continue;
        size_t fd = line.find("<fraction_done>");
        if (fd == std::string::npos) continue;
        double t = atof(line.c_str() + line.find("\"t\":") + 4);
        double f = atof(line.c_str() + fd + 15);
        if (f <= 0 || f >= 1) continue;  // skip the ends, which may be clamped
        if (t0 < 0) t0 = t, f0 = f;
        t1 = t, f1 = f;
    }
    if (t0 < 0 || t1 <= t0) return false;
    double wall = t1 - t0, elapsed = (f1 - f0) * duration;
    error_pct = 100 * (elapsed - wall) / wall;
    return true;
}

void KeldrunSupervision(benchmark::State& state) {
    const char* env = getenv("KELDRUN_BENCH_SECONDS");
    double seconds = env ? atof(env) : 600;
    for (auto _ : state) {
        JOB_SLOT job(seconds);
        const std::string &dir = job.dir, &slot = job.slot;
        set_environment(job.home);
        std::string timeout = std::to_string(static_cast<int>(seconds + 120));
        pid_t client = fork();
        if (client == 0) {
            if (chdir(slot.c_str()) != 0) _exit(126);
            execl(KELDRUN_BINARY_DIR "/standins/client/kavro-client", "kavro-client", "--slot",
                  slot.c_str(), "--field", "result_name=bench", "--timeout", timeout.c_str(), "--",
                  KELDRUN_BINARY_DIR "/keldrun", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The floor has a home of its own, so that it never waits for
        // keldrun's calls on the stand-in's lock (keldrun has its copy of the
        // environment already).
        std::string floor_home = dir + "/floor_home";
        mkdir(floor_home.c_str(), 0755);
        set_environment(floor_home);
        std::ofstream(dir + "/floor.log") << std::string(64 * 1024, 'l');
        PACED_FLOOR paced_floor(dir + "/floor.log");
        pid_t keldrun = 0;
        for (int i = 0; i < 100 && !keldrun; i++, usleep(100000))
            keldrun = find_child(client, "keldrun");
        // The steady state runs from 5 s after the first status report (the
        // VM is online) to 5 s before the job's duration is reached.
        PROC_SAMPLE last, at_start, at_end;
        double first_report = -1;
        int status = 0;
        while (waitpid(client, &status, WNOHANG) == 0) {
            PROC_SAMPLE s;
            if (keldrun && sample(keldrun, s)) {
                // A process being reaped has no memory figures left; keep the peak.
                if (s.hwm_kib < last.hwm_kib) s.hwm_kib = last.hwm_kib;
                last = s;
                if (first_report < 0 &&
                    read_file(slot + "/client_transcript.jsonl").find("app_status") !=
                        std::string::npos) {
                    first_report = s.t;
                }
                if (first_report >= 0 && at_start.t == 0 && s.t >= first_report + 5) at_start = s;
                if (first_report >= 0 && s.t <= first_report + seconds - 5) at_end = s;
            }
            usleep(200000);
        }
        double span = at_end.t - at_start.t;
        if (at_start.t == 0 || span < 10) {
            state.SkipWithError("the job was too short to measure a steady state");
            return;
        }
        double cpu_us = (at_end.all() - at_start.all()) * 1e6 / span;
        state.counters["own_cpu_us"] = cpu_us;
        state.counters["main_cpu_us"] = (at_end.main - at_start.main) * 1e6 / span;
        state.counters["timer_cpu_us"] = (at_end.others - at_start.others) * 1e6 / span;
        state.counters["measured_s"] = span;
        state.counters["floor_cpu_us"] = floor_cpu_us;
        state.counters["ratio_to_floor"] = floor_cpu_us > 0 ? cpu_us / floor_cpu_us : 0;
        paced_floor.stop();
        double paced = paced_floor.cpu_us_per_second(at_start.t, at_end.t);
        state.counters["paced_floor_cpu_us"] = paced;
        state.counters["ratio_to_paced_floor"] = paced > 0 ? cpu_us / paced : 0;
        state.counters["peak_rss_kib"] = static_cast<double>(last.hwm_kib);
        double error_pct = 0;
        if (pacing_from_transcript(read_file(slot + "/client_transcript.jsonl"), seconds,
                                   error_pct)) {
            state.counters["pacing_error_pct"] = error_pct;
        } else {
            state.SkipWithError("no status reports to measure pacing");
        }
        fprintf(stderr, "summary: %s\n", read_file(slot + "/client_summary.json").c_str());
        if (!getenv("KELDRUN_KEEP_BENCH") && system(("rm -rf " + dir).c_str()) != 0) {
            state.SkipWithError("cleanup failed");
        }
    }
}
BENCHMARK(KeldrunSupervision)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
