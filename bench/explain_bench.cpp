// How fast "keldrun --explain" reads a project's result store, against
// reading the same files whole, on a generated tree of KELDRUN_BENCH_LOGS
// logs (default 20,000), one directory per result, a hundred results per
// directory above. The mix: 70% finished jobs with a verdict (about 4 KB),
// 20% failed ones with a verdict after VirtualBox's logs (about 28 KB), 10%
// older keldruns' failed logs without a verdict, which are read whole.
//
// - ExplainAgainstWholeRead: in this process, in one thread, the tree walked and every log
//   read into the table, alternated pass by pass with the same walk reading
//   each file whole (open, read to the end, close), as grep or cat would.
//   Counters: files_per_s (ours), baseline_files_per_s, ratio (our time over
//   the baseline's: below 1 is faster), walk_ms (the walk alone, which both
//   include).
// - CommandAgainstCat: the real binary, "keldrun --explain TREE", against
//   "find TREE -name stderr.txt -print0 | xargs -0 cat", both to /dev/null.
//
// The files are in the page cache (just written): this measures the reading,
// not the disk. Run by hand: KELDRUN_BENCH_LOGS=100000 build/bench/explain_bench
// (KELDRUN_BENCH_KEEP_TREE=1 keeps the tree and prints its path).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "wrapper/explain_report.h"
#include "wrapper/job_log_reader.h"
#include "wrapper/log_file_finder.h"

namespace {

std::string g_tree;
size_t g_logs = 0;

std::string W(const std::string& text) {
    return "2027-01-02 06:12:13 (29118): " + text + "\n";
}

std::string start_up() {
    std::string s = W("keldrun (7.5.26092): starting") +
                    W("Feature: Checkpoint interval offset (321 seconds)") +
                    W("Detected: VirtualBox 7.0.18r162988") +
                    W("Detected: Minimum checkpoint interval (600.000000 seconds)");
    for (const char* step :
         {"Create VM.", "Setting Memory Size for VM. (2048MB)", "Setting CPU Count for VM. (2)",
          "Setting Chipset Options for VM.", "Setting Boot Options for VM.",
          "Setting Network Configuration for VM.", "Disabling USB Support for VM.",
          "Disabling COM Port Support for VM.", "Disabling LPT Port Support for VM.",
          "Disabling Audio Support for VM.", "Adding storage controller to VM.",
          "Adding virtual disk drive to VM.", "Register VM.", "Starting VM.",
          "Successfully started VM. (PID = '4242')", "Reporting VM Process ID to KAVRO.",
          "Lowering VM Process priority.",
          "VM state change detected. (old = 'poweroff', new = 'running')"}) {
        s += W(step);
    }
    for (int i = 0; i < 6; i++) {
        s += W("Creating new snapshot for VM.") + W("Checkpoint completed.") +
             W("Deleting stale snapshot.");
    }
    for (int i = 0; i < 20; i++) s += W("Guest Log: worker: step " + std::to_string(i) + " done");
    return s;
}

// About 8 KB of each log keldrun prints after a failure.
std::string dump() {
    std::string s = "\n    Hypervisor System Log:\n\n";
    while (s.size() < 8000)
        s += "00:00:01.000000 main     Registered machine 'kavro_0123' {0123}\n";
    s += "\n    VM Execution Log:\n\n";
    while (s.size() < 16000)
        s += "00:00:09.123456 VMMDev: Guest Log: worker: 123456 done, 7 left\n";
    s += "\n    VM Trace Log:\n\n";
    while (s.size() < 24000) {
        s += "2027-01-02 06:12:13 (29118):\nCommand: VBoxManage -q showvminfo \"kavro_0123\" "
             "--machinereadable\nExit Code: 0\nOutput:\nVMState=\"running\"\n\n";
    }
    return s;
}

std::string log_text(size_t i) {
    static const std::string ok =
        start_up() + W("Virtual machine exited.") +
        "keldrun verdict: outcome=success cause=completed status=0 code=0 "
        "vm=poweroff virtualbox=7.0.18r162988 elapsed=3605 cpu=7100 "
        "checkpoints=6\n06:12:18 (29118): called kavro_finish(0)\n";
    static const std::string crashed =
        start_up() + W("VM state change detected. (old = 'running', new = 'aborted')") +
        W("VM Premature Shutdown Detected.") + dump() +
        "keldrun verdict: outcome=failure cause=vm-crashed status=194 code=194 vm=aborted "
        "virtualbox=7.0.18r162988 elapsed=1805 cpu=3500 checkpoints=3\n"
        "06:12:18 (29118): called kavro_finish(194)\n";
    static const std::string old = start_up() + W("VM Premature Shutdown Detected.") + dump() +
                                   "06:12:18 (29118): called kavro_finish(194)\n";
    size_t kind = i % 10;
    return kind < 7 ? ok : kind < 9 ? crashed : old;
}

bool write_tree(const std::string& root, size_t logs) {
    if (mkdir((root + "/results").c_str(), 0755) != 0) return false;
    for (size_t i = 0; i < logs; i++) {
        std::string group = root + "/results/" + std::to_string(i / 100);
        if (i % 100 == 0 && mkdir(group.c_str(), 0755) != 0) return false;
        std::string dir = group + "/wu_" + std::to_string(i);
        if (mkdir(dir.c_str(), 0755) != 0) return false;
        std::string text = log_text(i);
        FILE* f = fopen((dir + "/stderr.txt").c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        if (fclose(f) != 0 || !ok) return false;
    }
    return true;
}

double seconds_of(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The walk, with each log handed to read.
size_t walk(const std::function<void(const std::string&)>& read) {
    size_t files = 0;
    LOG_FILE_FINDER finder;
    finder.on_log = [&](const std::string& path) {
        read(path);
        files++;
    };
    finder.on_error = [](const std::string&, int) {};
    finder.find(g_tree + "/results");
    return files;
}

size_t explain_tree() {
    CAUSE_TABLE table;
    walk([&](const std::string& path) { table.add(read_job_end(path.c_str())); });
    return table.files();
}

size_t read_tree_whole() {
    size_t bytes = 0;
    walk([&](const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) bytes += static_cast<size_t>(n);
        close(fd);
    });
    return bytes;
}

void report(benchmark::State& state, double ours, double baseline) {
    double files = static_cast<double>(g_logs) * static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(g_logs);
    state.counters["files_per_s"] = ours > 0 ? files / ours : 0;
    state.counters["baseline_files_per_s"] = baseline > 0 ? files / baseline : 0;
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
}

// Pass by pass in turns, each first every other time, so that neither has
// the caches to itself.
void BM_ExplainAgainstWholeRead(benchmark::State& state) {
    double ours = 0, baseline = 0, walk_only = 0;
    bool ours_first = true;
    for (auto _ : state) {
        size_t found = 0;
        auto explain = [&] { ours += seconds_of([&] { found = explain_tree(); }); };
        auto read_whole = [&] {
            baseline += seconds_of([] { benchmark::DoNotOptimize(read_tree_whole()); });
        };
        if (ours_first) explain();
        read_whole();
        if (!ours_first) explain();
        ours_first = !ours_first;
        if (found != g_logs) state.SkipWithError("the walk missed logs");
        walk_only += seconds_of([] { walk([](const std::string&) {}); });
    }
    report(state, ours, baseline);
    state.counters["walk_ms"] = walk_only / static_cast<double>(state.iterations()) * 1000;
}

int shell(const std::string& command) {
    return system(command.c_str());
}

void BM_CommandAgainstCat(benchmark::State& state) {
    const std::string tree = "'" + g_tree + "/results'";
    double ours = 0, baseline = 0;
    for (auto _ : state) {
        int rc = 0;
        ours += seconds_of(
            [&] { rc = shell(KELDRUN_BINARY_DIR "/keldrun --explain " + tree + " >/dev/null"); });
        if (rc != 0) state.SkipWithError("keldrun --explain failed");
        baseline += seconds_of([&] {
            rc = shell("find " + tree + " -name stderr.txt -print0 | xargs -0 cat >/dev/null");
        });
    }
    report(state, ours, baseline);
}

BENCHMARK(BM_ExplainAgainstWholeRead)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CommandAgainstCat)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* logs = getenv("KELDRUN_BENCH_LOGS");
    g_logs = logs && atol(logs) > 0 ? static_cast<size_t>(atol(logs)) : 20000;
    const char* tmp = getenv("TMPDIR");
    g_tree = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldrun-explain-bench-XXXXXX";
    if (!mkdtemp(&g_tree[0]) || !write_tree(g_tree, g_logs)) {
        fprintf(stderr, "could not write %zu logs under %s\n", g_logs, g_tree.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (getenv("KELDRUN_BENCH_KEEP_TREE")) {
        fprintf(stderr, "tree kept: %s/results\n", g_tree.c_str());
    } else if (shell("rm -rf '" + g_tree + "'") != 0) {
        fprintf(stderr, "could not remove %s\n", g_tree.c_str());
    }
    return 0;
}
