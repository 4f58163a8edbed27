// What one whole job costs the volunteer's host in VBoxManage calls, phase by
// phase, on the stand-ins: start-up, running (the confirming queries apart),
// each checkpoint, and the ending; and the host CPU those calls cost at the
// measured price of one call.
//
// The job: KELDRUN_BENCH_JOB_SECONDS (default 240) of guest time, a shared
// folder, a forwarded port, a checkpoint every 30 s (the first after 48 s: an
// image of time 0 fixes the offset). Every stand-in call first burns
// KELDRUN_BENCH_CALL_CPU CPU seconds (default 0.15, about what a real call
// costs), so that the model (calls times the measured CPU of one call) can be
// checked against the CPU the job's process tree really used.
//
// Phases come from keldrun's own log: VBoxManage is reached through a shim
// that notes the log's length as each call starts, and keldrun writes each
// marker line before the calls that follow it. Start-up: until the VM's
// priority is first lowered (it is online); a checkpoint: from "Creating new
// snapshot" to "Checkpoint completed."; ending: from the last "Powering off
// VM."; running: the rest.
//
// Rows: CallCost (the stand-in call, bare and at the set cost), Job/current
// (this build's keldrun) and, when KELDRUN_BENCH_BASELINE names another
// keldrun binary (an older build), Job/baseline on the same machine. The
// counters model240_* scale the phases to the 240 s job (seven checkpoints).
// The run fails (exit 1) when this build's job exceeds the call budget:
// start-up 13, a checkpoint 2, ending 4, the 240 s job 40.
//
// Run by hand: build/bench/job_cost_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/job_slot.h"

namespace {

const char* const VBOX_BIN = KELDRUN_BINARY_DIR "/standins/vbox/bin";
const std::string VM = "kavro_900150983cd24fb0";  // result_name "abc"
const double CHECKPOINT_INTERVAL = 30;
const double FIRST_CHECKPOINT = 48;  // the interval and the offset an image of time 0 draws
const double MODEL_SECONDS = 240;

// This build's budget for the job above.
const int BUDGET_STARTUP = 13, BUDGET_CHECKPOINT = 2, BUDGET_ENDING = 4, BUDGET_JOB = 40;
bool over_budget = false;

double env_number(const char* name, double fallback) {
    const char* v = getenv(name);
    return v && *v ? atof(v) : fallback;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double children_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A directory whose VBoxManage notes the length of the slot's stderr.txt,
// then becomes the stand-in's.
std::string make_shim(const std::string& dir) {
    std::string bin = dir + "/shim";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/VBoxManage") << "#!/bin/sh\n"
                                       << "stat -c %s stderr.txt 2>/dev/null >>'" << dir
                                       << "/positions' || echo 0 >>'" << dir << "/positions'\n"
                                       << "exec '" << VBOX_BIN << "/VBoxManage' \"$@\"\n";
    chmod((bin + "/VBoxManage").c_str(), 0755);
    return bin;
}

std::string path_with(const std::string& shim) {
    return shim + ":" + VBOX_BIN + ":/usr/bin:/bin";
}

void write_scenario(const std::string& home, double call_cpu) {
    mkdir((home + "/vbox-stub").c_str(), 0755);
    std::ofstream(home + "/vbox-stub/scenario") << "call-cpu " << call_cpu << "\n";
}

// The argv of each call, in order, from the stand-in's call record.
std::vector<std::string> calls_of(const std::string& home) {
    std::vector<std::string> out;
    std::istringstream in(read_file(home + "/vbox-stub/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("\"argv\":[");
        if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
}

std::vector<long> positions_of(const std::string& dir) {
    std::vector<long> out;
    std::istringstream in(read_file(dir + "/positions"));
    for (long p; in >> p;) out.push_back(p);
    return out;
}

// Byte ranges of the log's lines that contain `words`: [start, end).
struct LINE_AT {
    long start, end;
};
std::vector<LINE_AT> lines_with(const std::string& log, const char* words) {
    std::vector<LINE_AT> out;
    for (size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1)) {
        size_t start = log.rfind('\n', at);
        size_t end = log.find('\n', at);
        out.push_back({start == std::string::npos ? 0 : static_cast<long>(start + 1),
                       end == std::string::npos ? static_cast<long>(log.size())
                                                : static_cast<long>(end + 1)});
    }
    return out;
}

struct PHASES {
    int startup = 0, running_queries = 0, running_other = 0, checkpoint = 0, ending = 0;
    int checkpoints = 0;
    bool matched = true;  // one shim position per recorded call
    int total() const { return startup + running_queries + running_other + checkpoint + ending; }
};

PHASES phases_of(const std::string& dir, const std::string& slot, const std::string& home) {
    PHASES ph;
    std::string log = read_file(slot + "/stderr.txt");
    std::vector<std::string> calls = calls_of(home);
    std::vector<long> pos = positions_of(dir);
    ph.matched = calls.size() == pos.size();
    std::vector<LINE_AT> online = lines_with(log, "Lowering VM Process priority.");
    std::vector<LINE_AT> begins = lines_with(log, "Creating new snapshot for VM.");
    std::vector<LINE_AT> ends = lines_with(log, "Checkpoint completed.");
    std::vector<LINE_AT> failed = lines_with(log, "Checkpoint maintenance failed");
    ends.insert(ends.end(), failed.begin(), failed.end());
    std::vector<LINE_AT> off = lines_with(log, "Powering off VM.");
    long online_at = online.empty() ? static_cast<long>(log.size()) : online[0].end;
    long ending_at = off.empty() ? static_cast<long>(log.size()) + 1 : off.back().end;
    ph.checkpoints = static_cast<int>(ends.size());
    for (size_t i = 0; i < calls.size() && i < pos.size(); ++i) {
        long p = pos[i];
        bool in_checkpoint = false;
        for (const LINE_AT& b : begins) {
            long closed = static_cast<long>(log.size());
            for (const LINE_AT& e : ends)
                if (e.start >= b.end && e.start < closed) closed = e.start;
            in_checkpoint |= p >= b.end && p <= closed;
        }
        if (p >= ending_at) {
            ph.ending++;
        } else if (p < online_at) {
            ph.startup++;
        } else if (in_checkpoint) {
            ph.checkpoint++;
        } else if (calls[i].find("\"showvminfo\"") != std::string::npos) {
            ph.running_queries++;
        } else {
            ph.running_other++;
        }
    }
    return ph;
}

int checkpoints_in(double seconds) {
    int n = 0;
    for (double t = FIRST_CHECKPOINT; t <= seconds; t += CHECKPOINT_INTERVAL) n++;
    return n;
}

double cpu_per_call = 0;  // measured by CallCost, at the set cost

// CPU seconds of one stand-in showvminfo through the shim, at `call_cpu`.
double measure_call(double call_cpu, int calls) {
    std::string dir = make_temp_dir(), home = dir + "/home", slot = dir + "/slot";
    mkdir(home.c_str(), 0755);
    mkdir(slot.c_str(), 0755);
    write_scenario(home, call_cpu);
    std::string shim = make_shim(dir);
    std::string env = "cd '" + slot + "' && PATH='" + path_with(shim) + "' VBOX_USER_HOME='" +
                      home + "' VBoxManage -q ";
    if (system((env + "createvm --name cost --basefolder '" + slot + "' --register >/dev/null 2>&1")
                   .c_str()) != 0)
        return -1;
    double cpu0 = children_cpu_seconds();
    for (int i = 0; i < calls; ++i)
        if (system((env + "showvminfo cost --machinereadable >/dev/null 2>&1").c_str()) != 0)
            return -1;
    double cpu = (children_cpu_seconds() - cpu0) / calls;
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) return cpu;
    return cpu;
}

void CallCost(benchmark::State& state) {
    double call_cpu = env_number("KELDRUN_BENCH_CALL_CPU", 0.15);
    for (auto _ : state) {
        state.counters["bare_cpu_ms"] = measure_call(0, 20) * 1e3;
        cpu_per_call = measure_call(call_cpu, 10);
        state.counters["cpu_ms_per_call"] = cpu_per_call * 1e3;
    }
}
BENCHMARK(CallCost)->Iterations(1)->Unit(benchmark::kSecond);

// One job of the stand-in client running `keldrun` in a fresh slot.
PHASES run_job(const std::string& keldrun, double seconds, double call_cpu, double& tree_cpu,
               int& exit_status) {
    JOB_SLOT made(seconds);
    std::string dir = made.dir, slot = made.slot, home = made.home;
    std::ofstream(slot + "/vbox_job.xml")
        << "<vbox_job><os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>"
        << "<job_duration>" << seconds << "</job_duration>"
        << "<minimum_checkpoint_interval>" << CHECKPOINT_INTERVAL
        << "</minimum_checkpoint_interval>"
        << "<enable_network/><enable_shared_directory/><pf_guest_port>80</pf_guest_port>"
        << "</vbox_job>\n";
    struct timespec times[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, (slot + "/vm_image.vdi").c_str(), times, 0);
    write_scenario(home, call_cpu);
    std::string shim = make_shim(dir);
    std::string timeout = std::to_string(static_cast<int>(seconds + 300));
    double cpu0 = children_cpu_seconds();
    pid_t client = fork();
    if (client == 0) {
        if (chdir(slot.c_str()) != 0) _exit(126);
        setenv("PATH", path_with(shim).c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        execl(KELDRUN_BINARY_DIR "/standins/client/kavro-client", "kavro-client", "--slot",
              slot.c_str(), "--field", "result_name=abc", "--field", "checkpoint_period=1",
              "--timeout", timeout.c_str(), "--", keldrun.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(client, &status, 0);
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    tree_cpu = children_cpu_seconds() - cpu0;
    PHASES ph = phases_of(dir, slot, home);
    if (!getenv("KELDRUN_KEEP_BENCH") && system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
    return ph;
}

double per_checkpoint_of(const PHASES& ph) {
    return ph.checkpoints ? double(ph.checkpoint) / ph.checkpoints : 0;
}

// The job of MODEL_SECONDS from a run of `seconds`: the one-off phases as
// measured, the checkpoints it would take, the confirming queries at the
// measured rate.
double model_calls(const PHASES& ph, double seconds) {
    return ph.startup + ph.ending + ph.running_other +
           per_checkpoint_of(ph) * checkpoints_in(MODEL_SECONDS) +
           ph.running_queries / seconds * MODEL_SECONDS;
}

void report(benchmark::State& state, const char* label, const PHASES& ph, double seconds,
            double tree_cpu) {
    double per_checkpoint = per_checkpoint_of(ph);
    double model = model_calls(ph, seconds);
    state.counters["calls"] = ph.total();
    state.counters["startup"] = ph.startup;
    state.counters["running_queries"] = ph.running_queries;
    state.counters["running_other"] = ph.running_other;
    state.counters["checkpoints"] = ph.checkpoints;
    state.counters["per_checkpoint"] = per_checkpoint;
    state.counters["ending"] = ph.ending;
    state.counters["model240_calls"] = model;
    state.counters["model240_cpu_s"] = model * cpu_per_call;
    state.counters["model_cpu_s"] = ph.total() * cpu_per_call;
    state.counters["measured_cpu_s"] = tree_cpu;
    fprintf(stderr,
            "%-9s %3.0f s job: start-up %d, running %d (%d confirming queries), %d checkpoints "
            "%d (%.1f each), ending %d; total %d; modelled 240 s job %.1f calls, %.1f CPU-s\n",
            label, seconds, ph.startup, ph.running_queries + ph.running_other, ph.running_queries,
            ph.checkpoints, ph.checkpoint, per_checkpoint, ph.ending, ph.total(), model,
            model * cpu_per_call);
}

void check_budget(const PHASES& ph, double model) {
    double per_checkpoint = per_checkpoint_of(ph);
    bool over = ph.startup > BUDGET_STARTUP || per_checkpoint > BUDGET_CHECKPOINT ||
                ph.ending > BUDGET_ENDING || model > BUDGET_JOB || ph.checkpoints == 0;
    if (!over) return;
    over_budget = true;
    fprintf(stderr,
            "OVER BUDGET: start-up %d (at most %d), a checkpoint %.1f (%d), ending %d (%d), "
            "240 s job %.1f (%d), checkpoints seen %d\n",
            ph.startup, BUDGET_STARTUP, per_checkpoint, BUDGET_CHECKPOINT, ph.ending, BUDGET_ENDING,
            model, BUDGET_JOB, ph.checkpoints);
}

void Job(benchmark::State& state) {
    bool baseline = state.range(0) == 1;
    const char* other = getenv("KELDRUN_BENCH_BASELINE");
    if (baseline && !(other && *other)) {
        state.SkipWithError("KELDRUN_BENCH_BASELINE names no baseline keldrun");
        for (auto _ : state) {
        }
        return;
    }
    std::string keldrun = baseline ? other : KELDRUN_BINARY_DIR "/keldrun";
    double seconds = env_number("KELDRUN_BENCH_JOB_SECONDS", MODEL_SECONDS);
    double call_cpu = env_number("KELDRUN_BENCH_CALL_CPU", 0.15);
    for (auto _ : state) {
        double tree_cpu = 0;
        int exit_status = 0;
        PHASES ph = run_job(keldrun, seconds, call_cpu, tree_cpu, exit_status);
        report(state, baseline ? "baseline" : "current", ph, seconds, tree_cpu);
        if (!ph.matched || exit_status != 0) {
            state.SkipWithError("the job failed, or calls and shim positions disagree");
            if (!baseline) over_budget = true;
            continue;
        }
        if (!baseline) check_budget(ph, model_calls(ph, seconds));
    }
}
BENCHMARK(Job)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return over_budget ? 1 : 0;
}
