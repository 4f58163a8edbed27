// What watching the VM costs the volunteer's host, keldrun's way against the
// once-a-second state query, on the stand-ins, in one run:
//
// - VboxManageCall: one "VBoxManage showvminfo --machinereadable" of a
//   running stand-in VM, timed 50 times: wall and CPU milliseconds per call
//   (the CPU of the VBoxManage process, from its rusage).
// - Watch/0 (keldrun's default) and Watch/1 (--query_every_second, the old
//   way): a job supervised for KELDRUN_BENCH_SECONDS (default 120) steady
//   seconds. Counters: calls_per_s (every VBoxManage call in the steady
//   window), keldrun_cpu_us_per_s (keldrun's own CPU), host_cpu_ms_per_s
//   (calls_per_s times the CPU of one call: what VirtualBox's side pays, as
//   an estimate), and then the reaction delays in seconds: from an external
//   "controlvm pause" returning to keldrun's resume (pause_reaction_s, the
//   mean of 5), and from killing the VM process to keldrun's first query
//   (kill_reaction_s).
//
// Run by hand: build/bench/watch_cost_bench.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/job_slot.h"

namespace {

const char* const VBOX_BIN = KELDRUN_BINARY_DIR "/standins/vbox/bin";
const std::string VM = "kavro_900150983cd24fb0";  // result_name "abc"
double call_cpu_ms = 0;

double wall_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// A file that cannot be opened gives an empty string, so callers can poll logs that do not exist
// yet. Streaming to the end also suits /proc files, which report a size of zero.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the stand-in VBoxManage; its output.
std::string vboxmanage(const std::string& home, const std::string& args) {
    // The variables are set for this one command only, so the benchmark's own environment stays as
    // it was. The shell splits args into words.
    std::string cmd = "PATH='" + std::string(VBOX_BIN) + ":/usr/bin:/bin' VBOX_USER_HOME='" + home +
                      "' VBoxManage " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose waits for the shell, and only then does the CPU of the call show up in
        // children_cpu_seconds().
        pclose(p);
    }
    return out;
}

// RUSAGE_CHILDREN counts only children that have been waited for. A JOB's client that is still
// running therefore adds nothing to a difference taken around some vboxmanage() calls.
double children_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct CALL {
    double time;
    std::string argv;
};

std::vector<CALL> calls_of(const std::string& home) {
    std::vector<CALL> out;
    std::istringstream in(read_file(home + "/vbox-stub/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"argv\":[");
        // The time is read from the ninth character of the line. The rest is kept as raw JSON from
        // "argv" on, so searches must spell quotes and commas as the log does.
        if (at != std::string::npos) out.push_back({atof(line.c_str() + 8), line.substr(at)});
    }
    return out;
}

// Takes the first match in log order at or after t. 0 means no such call yet, which is why the
// polling callers test for a result above 0.
double first_call_after(const std::string& home, double t, const std::string& words) {
    for (const CALL& c : calls_of(home))
        if (c.time >= t && c.argv.find(words) != std::string::npos) return c.time;
    return 0;
}

// CPU seconds of a process (all threads), from its stat line.
double process_cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name may itself hold spaces or parentheses, so the fields are counted from the
    // last closing one.
    size_t p = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (p == std::string::npos ||
        sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns 0 when no process matches. The name is compared with the one in the stat line, which
// Linux cuts to 15 characters.
pid_t find_child(pid_t parent, const char* name) {
    pid_t found = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found = pid;
    }
    if (d) closedir(d);
    return found;
}

// A job of the stand-in client running keldrun in a fresh slot and home.
struct JOB {
    std::string dir, slot, home;
    pid_t client = 0;

    // Returns right after the fork, before the VM is up; callers wait for running() before they
    // measure.
    JOB(double seconds, bool every_second) {
        JOB_SLOT made(seconds);
        dir = made.dir;
        slot = made.slot;
        home = made.home;
        // The client's limit lies 120 s beyond the job: with the default Watch, 120 steady seconds
        // make a 180 s job and a limit of 300.
        std::string timeout = std::to_string(static_cast<int>(seconds + 120));
        client = fork();
        if (client == 0) {
            if (chdir(slot.c_str()) != 0) _exit(126);
            setenv("PATH", (std::string(VBOX_BIN) + ":/usr/bin:/bin").c_str(), 1);
            setenv("VBOX_USER_HOME", home.c_str(), 1);
            // When null, this argument itself ends the execl list, so keldrun starts with no
            // option at all.
            const char* keldrun_arg = every_second ? "--query_every_second" : nullptr;
            execl(KELDRUN_BINARY_DIR "/standins/client/kavro-client", "kavro-client", "--slot",
                  slot.c_str(), "--field", "result_name=abc", "--timeout", timeout.c_str(), "--",
                  KELDRUN_BINARY_DIR "/keldrun", keldrun_arg, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~JOB() {
        // WNOHANG gives 0 only while the client still runs; one that has already ended is reaped
        // by this very call and gets no signal.
        if (client > 0 && waitpid(client, nullptr, WNOHANG) == 0) {
            kill(client, SIGTERM);
            waitpid(client, nullptr, 0);
        }
        if (!getenv("KELDRUN_KEEP_BENCH") && system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    // Both signs are needed: startvm in the call log shows that the VM was asked to start, and
    // app_status in the transcript that keldrun has begun to report.
    bool running() const {
        return read_file(home + "/vbox-stub/calls.jsonl").find("\"startvm\"") !=
                   std::string::npos &&
               read_file(slot + "/client_transcript.jsonl").find("app_status") != std::string::npos;
    }
    // Entries without a readable state file, such as "." and "..", yield no pid. The result is 0
    // if none has one.
    pid_t vm_pid() const {
        DIR* d = opendir((home + "/vbox-stub/run").c_str());
        pid_t pid = 0;
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string state = read_file(home + "/vbox-stub/run/" + e->d_name + "/state");
            size_t at = state.find("pid=");
            if (at != std::string::npos) pid = atoi(state.c_str() + at + 4);
        }
        if (d) closedir(d);
        return pid;
    }
};

// Does not say whether the condition held, so callers check their own result. The 20 ms poll does
// not blur the reaction delays, since those use the times in the call log.
void wait_until(double deadline, const std::function<bool()>& cond) {
    while (wall_now() < deadline && !cond()) usleep(20000);
}

void VboxManageCall(benchmark::State& state) {
    JOB job(120, false);
    wait_until(wall_now() + 60, [&] { return job.running(); });
    const int calls = 50;
    double cpu0 = children_cpu_seconds(), t0 = wall_now();
    for (auto _ : state) {
        for (int i = 0; i < calls; ++i)
            benchmark::DoNotOptimize(
                vboxmanage(job.home, "showvminfo " + VM + " --machinereadable"));
    }
    // The divisor is the fixed 50, which is right only with the single iteration registered below:
    // 1.5 s of wall time gives 30 ms per call.
    double wall = (wall_now() - t0) / calls, cpu = (children_cpu_seconds() - cpu0) / calls;
    call_cpu_ms = cpu * 1e3;
    state.counters["wall_ms_per_call"] = wall * 1e3;
    state.counters["cpu_ms_per_call"] = call_cpu_ms;
}
// Registered before Watch, since benchmarks run in that order and Watch multiplies its call rate
// by the call_cpu_ms set here.
BENCHMARK(VboxManageCall)->Iterations(1)->Unit(benchmark::kSecond);

void Watch(benchmark::State& state) {
    const char* env = getenv("KELDRUN_BENCH_SECONDS");
    double steady = env ? atof(env) : 120;
    bool every_second = state.range(0) == 1;
    for (auto _ : state) {
        // The extra 60 s keep the job alive through the settling time, the pause trials and the
        // kill that surround the steady window.
        JOB job(steady + 60, every_second);
        wait_until(wall_now() + 60, [&] { return job.running(); });
        pid_t keldrun = find_child(job.client, "keldrun");
        usleep(3000000);  // past the start
        double from = wall_now(), cpu_from = process_cpu_seconds(keldrun);
        usleep(static_cast<useconds_t>(steady * 1e6));
        double to = wall_now(), cpu_to = process_cpu_seconds(keldrun);
        int calls = 0;
        // Each comparison adds 1 or 0. With 120 calls in 120 s the rate is 1, and at 30 ms of CPU
        // per call the host pays 30 ms per second.
        for (const CALL& c : calls_of(job.home)) calls += c.time >= from && c.time <= to;
        double rate = calls / (to - from);
        state.counters["steady_s"] = to - from;
        state.counters["calls_per_s"] = rate;
        state.counters["keldrun_cpu_us_per_s"] = (cpu_to - cpu_from) * 1e6 / (to - from);
        state.counters["host_cpu_ms_per_s"] = rate * call_cpu_ms;
        double total = 0;
        int trials = 5;
        for (int i = 0; i < trials; ++i) {
            // The search starts from before the pause, because keldrun may resume the VM before
            // controlvm returns. The delay still counts from the return: back at 10.2 and resumed
            // at 10.7 gives 0.5 s.
            double paused = wall_now();
            vboxmanage(job.home, "controlvm " + VM + " pause");
            double returned = wall_now();
            double resumed = 0;
            wait_until(returned + 30, [&] {
                return (resumed = first_call_after(job.home, paused,
                                                   "\"controlvm\",\"" + VM + "\",\"resume\"")) > 0;
            });
            // A resume not seen within the 30 s wait counts as 30, so a miss raises the mean
            // instead of vanishing from it.
            total += resumed > 0 ? resumed - returned : 30;
            usleep(1300000);
        }
        state.counters["pause_reaction_s"] = total / trials;
        pid_t vm = job.vm_pid();
        double killed = wall_now();
        // The guard matters: kill() with pid 0 would signal this benchmark's own process group.
        if (vm > 0) kill(vm, SIGKILL);
        double asked = 0;
        wait_until(killed + 30, [&] {
            return (asked = first_call_after(job.home, killed, "\"showvminfo\"")) > 0;
        });
        state.counters["kill_reaction_s"] = asked > 0 ? asked - killed : 30;
        waitpid(job.client, nullptr, 0);
        // The client is reaped, so its pid may be reused; 0 keeps the destructor from signalling
        // or waiting for it.
        job.client = 0;
    }
}
BENCHMARK(Watch)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
