// Idle cost of the runtime: CPU seconds per hour of a process that only runs
// the runtime with keldrun's options (the timer thread; no interval timer,
// whose handler would have no work) attached to the stand-in client, against
// two baselines run side by side with it on this machine: the same process
// idling without the runtime (a process that only sleeps), and the same
// process with the bare mechanism a runtime with the interval timer idles on
// (a thread waking every 0.1 s and a 0.1 s SIGALRM sampling getrusage).
// KELDRUN_IDLE_SECONDS sets the length of the measurement (default 60).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string make_slot() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keldrun-idle-XXXXXX";
    return mkdtemp(&pattern[0]) ? pattern : "";
}

pid_t start_client(const std::string& slot, const std::vector<std::string>& steps, double seconds) {
    std::vector<std::string> argv = {KELDRUN_BINARY_DIR "/standins/client/kavro-client",
                                     "--slot",
                                     slot,
                                     "--timeout",
                                     std::to_string(seconds + 30),
                                     "--",
                                     KELDRUN_BINARY_DIR "/standins/client/kavro-test-app"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        if (!freopen((slot + "/client.log").c_str(), "w", stdout)) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// CPU seconds between the application's first and last "cpu=" lines, so
// that start-up work is left out of the idle figure; -1 without two lines.
double cpu_result(const std::string& slot) {
    std::ifstream in(slot + "/app_output.txt");
    std::vector<double> samples;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu=", 0) == 0) samples.push_back(atof(line.c_str() + 4));
    }
    return samples.size() < 2 ? -1 : samples.back() - samples.front();
}

void BM_RuntimeIdleCpuPerHour(benchmark::State& state) {
    const char* env = getenv("KELDRUN_IDLE_SECONDS");
    double seconds = env ? atof(env) : 60;
    std::string idle = std::to_string(seconds);
    for (auto _ : state) {
        std::string with = make_slot(), without = make_slot(), bare = make_slot();
        pid_t a = start_client(with, {"init", "cpu", "idle:" + idle, "cpu", "finish:0"}, seconds);
        pid_t b = start_client(without, {"cpu", "idle:" + idle, "cpu"}, seconds);
        pid_t c = start_client(bare, {"bare_timers", "cpu", "idle:" + idle, "cpu"}, seconds);
        waitpid(a, nullptr, 0);
        waitpid(b, nullptr, 0);
        waitpid(c, nullptr, 0);
        double runtime_cpu = cpu_result(with), baseline_cpu = cpu_result(without);
        double bare_cpu = cpu_result(bare);
        if (runtime_cpu < 0 || baseline_cpu < 0 || bare_cpu < 0) {
            state.SkipWithError("the test application left no CPU figure");
            return;
        }
        state.counters["runtime_cpu_s_per_hour"] = runtime_cpu * 3600 / seconds;
        state.counters["baseline_cpu_s_per_hour"] = baseline_cpu * 3600 / seconds;
        state.counters["bare_timers_cpu_s_per_hour"] = bare_cpu * 3600 / seconds;
        state.counters["runtime_over_bare_timers"] = bare_cpu > 0 ? runtime_cpu / bare_cpu : 0;
        state.counters["measured_s"] = seconds;
        if (system(("rm -rf '" + with + "' '" + without + "' '" + bare + "'").c_str())) {
        }
    }
}

BENCHMARK(BM_RuntimeIdleCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
