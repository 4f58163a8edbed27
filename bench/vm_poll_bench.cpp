// Cost of one poll with a 1 MiB VBox.log against a 100 MiB one. The state
// query answers from memory (the runner's seam), so what is timed is the
// poll's own work: the slot copy of the log, its tail and the guest log echo.
// Before each poll the log grows by one line, as under a running VM. The
// "ratio" counter of the large case is its time over the small case's, both
// measured in the same run (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/clock.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"

namespace {

class POLL_SETUP {
  public:
    std::string dir;
    VIRTUAL_MACHINE vm;
    std::string log_path;

    explicit POLL_SETUP(size_t log_bytes) {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/vm-poll-XXXXXX";
        dir = mkdtemp(&templ[0]) ? templ : "/tmp";
        vm.vm_base_name = vm.vm_name = "kavro_bench";
        std::string logs = dir + "/kavro_bench/Logs";
        mkdir((dir + "/kavro_bench").c_str(), 0755);
        mkdir(logs.c_str(), 0755);
        log_path = logs + "/VBox.log";
        std::ofstream out(log_path, std::ios::binary);
        std::string line = "00:00:01.000000 VMMDev: Guest Log: some line of guest output\n";
        for (size_t n = 0; n < log_bytes; n += line.size()) out << line;
    }
    ~POLL_SETUP() {
        unlink(log_path.c_str());
        unlink((dir + "/VBox.log").c_str());
        rmdir((dir + "/kavro_bench/Logs").c_str());
        rmdir((dir + "/kavro_bench").c_str());
        rmdir(dir.c_str());
    }
    void grow() { std::ofstream(log_path, std::ios::app) << "00:00:02.000000 another log line\n"; }
};

double seconds_per_poll(POLL_SETUP& s, int polls) {
    double t0 = monotonic_seconds();
    for (int i = 0; i < polls; ++i) {
        s.grow();
        s.vm.poll(false);
    }
    return (monotonic_seconds() - t0) / polls;
}

void BM_Poll(benchmark::State& state) {
    set_vbm_executor([](const std::vector<std::string>&, std::string& out) {
        out = "name=\"kavro_bench\"\nVMState=\"running\"\n";
        return 0;
    });
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return;
    POLL_SETUP small(1 << 20), large(static_cast<size_t>(100) << 20);
    POLL_SETUP& mine = state.range(0) == 1 ? small : large;
    // The first poll makes each slot copy whole; the steady state is measured.
    if (chdir(small.dir.c_str()) != 0) return;
    small.vm.poll(false);
    if (chdir(large.dir.c_str()) != 0) return;
    large.vm.poll(false);
    if (chdir(mine.dir.c_str()) != 0) return;
    for (auto _ : state) {
        mine.grow();
        mine.vm.poll(false);
    }
    double t_small = 0, t_large = 0;
    for (int round = 0; round < 5; ++round) {
        if (chdir(small.dir.c_str()) != 0) return;
        t_small += seconds_per_poll(small, 200);
        if (chdir(large.dir.c_str()) != 0) return;
        t_large += seconds_per_poll(large, 200);
    }
    state.counters["ratio_100MiB_to_1MiB"] = t_large / t_small;
    if (chdir(cwd) != 0) return;
    set_vbm_executor(nullptr);
}

BENCHMARK(BM_Poll)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
