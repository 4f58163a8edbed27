// Overhead of the VBoxManage runner: one run_vbm_command of a program that
// prints a line and exits, against a bare posix_spawn + pipe read + waitpid
// of the same program, and against the shell-based popen form, in one run.
// The "ratio" counter of each is its time over the bare spawn's time,
// measured in the same run (goal for the runner: at most 1.2).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/clock.h"
#include "vm/command_runner.h"

extern char** environ;

namespace {

const char* const kProgram = "/bin/echo";

// The child's environment, built once: the runner's LC_ALL=C also spares the
// program its locale loading, so the baseline gets the same.
std::vector<char*>& c_locale_environment() {
    static std::vector<std::string> strings;
    static std::vector<char*> env;
    if (env.empty()) {
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).compare(0, 7, "LC_ALL=") != 0) strings.emplace_back(*e);
        }
        strings.emplace_back("LC_ALL=C");
        for (std::string& s : strings) env.push_back(&s[0]);
        env.push_back(nullptr);
    }
    return env;
}

// The baseline: what any runner of a program with captured output must do.
std::string bare_spawn() {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char arg0[] = "VBoxManage", arg1[] = "-q", arg2[] = "--version";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid;
    posix_spawn(&pid, kProgram, &actions, nullptr, argv, c_locale_environment().data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

std::string runner() {
    VBM_COMMAND c;
    c.lit("--version ");
    std::string out;
    // Checked, but without the trace files that would grow for every run.
    run_vbm_command(c, out, "version check", VBM_CALL{true, true, false});
    return out;
}

std::string shell_popen() {
    std::string out;
    FILE* p = popen("LC_ALL=C /bin/echo -q --version 2>&1", "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    return out;
}

double seconds_per_call(std::string (*fn)(), int calls) {
    double t0 = monotonic_seconds();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(fn());
    return (monotonic_seconds() - t0) / calls;
}

void report(benchmark::State& state, std::string (*fn)()) {
    set_vbm_program(kProgram);
    for (auto _ : state) benchmark::DoNotOptimize(fn());
    // Both sides timed here, interleaved, so machine load hits them alike.
    double ours = 0, bare = 0;
    for (int round = 0; round < 5; ++round) {
        ours += seconds_per_call(fn, 40);
        bare += seconds_per_call(bare_spawn, 40);
    }
    state.counters["ratio"] = ours / bare;
}

void BM_BareSpawn(benchmark::State& state) {
    report(state, bare_spawn);
}
void BM_RunVbmCommand(benchmark::State& state) {
    report(state, runner);
}
void BM_ShellPopen(benchmark::State& state) {
    report(state, shell_popen);
}

BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunVbmCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellPopen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
