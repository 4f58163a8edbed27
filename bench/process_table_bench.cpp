// Cost of the CPU query with 2,000 extra processes present, against the least
// a scan of every process can cost: opening and reading every /proc/PID/stat
// once. Two queries, each timed call by call against that baseline in the
// same run (counter "ratio", ours over the baseline):
// - the VM's case: the tree of one process, the 2,000 others unrelated to it,
//   which the query reads alone through the kernel's children lists;
// - the worst case: a tree holding all 2,000 (this program's own), where the
//   children lists cost more than a scan would.
// The full-scan form (procinfo_setup and the walk) is timed alongside.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "lib/process_table.h"

namespace {

const int kExtraProcesses = 2000;

// Sleeping children that die with us even if the benchmark is killed.
class SLEEPERS {
  public:
    std::vector<pid_t> pids;

    explicit SLEEPERS(int count) {
        pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                for (;;) pause();
            }
            if (pid < 0) break;
            pids.push_back(pid);
        }
    }

    ~SLEEPERS() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
};

// The baseline: every stat file opened, read and closed once, nothing parsed.
size_t read_every_stat_once() {
    size_t bytes = 0;
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    char path[300];
    char buf[1024];
    while (const dirent* d = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(d->d_name[0]))) continue;
        snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got = read(fd, buf, sizeof buf - 1);
        if (got > 0) bytes += static_cast<size_t>(got);
        close(fd);
    }
    closedir(dir);
    return bytes;
}

double seconds_of(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

SLEEPERS* g_sleepers = nullptr;

void BM_TreeCpuSeconds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tree_cpu_seconds(getpid()));
    state.counters["processes"] = static_cast<double>(g_sleepers->pids.size());
}

void BM_ReadEachStatOnce(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_every_stat_once());
}

// Alternates ours and the baseline call by call, so both see the same load.
void against_baseline(benchmark::State& state, const std::function<double()>& query) {
    double ours = 0, baseline = 0;
    for (auto _ : state) {
        ours += seconds_of([&] { benchmark::DoNotOptimize(query()); });
        baseline += seconds_of([] { benchmark::DoNotOptimize(read_every_stat_once()); });
    }
    double calls = static_cast<double>(state.iterations());
    state.counters["ms_per_call"] = ours / calls * 1000;
    state.counters["baseline_ms"] = baseline / calls * 1000;
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
}

void BM_OneProcessTreeAgainstBaseline(benchmark::State& state) {
    int pid = g_sleepers->pids.empty() ? getpid() : g_sleepers->pids.front();
    against_baseline(state, [pid] { return tree_cpu_seconds(pid); });
}

void BM_FullScanOneProcessTreeAgainstBaseline(benchmark::State& state) {
    int pid = g_sleepers->pids.empty() ? getpid() : g_sleepers->pids.front();
    against_baseline(state, [pid] {
        PROCESS_TABLE table;
        procinfo_setup(table);
        return tree_cpu_seconds(table, pid);
    });
}

void BM_TreeCpuSecondsAgainstBaseline(benchmark::State& state) {
    against_baseline(state, [] { return tree_cpu_seconds(getpid()); });
}

BENCHMARK(BM_OneProcessTreeAgainstBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanOneProcessTreeAgainstBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeCpuSeconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEachStatOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeCpuSecondsAgainstBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SLEEPERS sleepers(kExtraProcesses);
    g_sleepers = &sleepers;
    if (static_cast<int>(sleepers.pids.size()) < kExtraProcesses)
        fprintf(stderr, "only %zu of %d extra processes could be started\n", sleepers.pids.size(),
                kExtraProcesses);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
