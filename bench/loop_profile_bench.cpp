// Where the main thread's CPU goes in one steady-state supervision iteration:
// the loop's steps run one by one against a VM of the stand-in VirtualBox,
// each between two readings of the thread's CPU clock (own CPU; the
// VBoxManage processes are children and not counted). The status report goes
// into an in-memory block that this program empties as the client would.
//
// Counters, microseconds of own CPU per iteration:
//   state_query_us   the showvminfo call inside the poll
//   log_copy_us      the rest of the poll: process check, slot copy of
//                    VBox.log, its tail and the guest log echo; measured
//                    apart as log_read_us (copy and tail) and guest_lines_us
//   exit_checks_us   quit, abort, stopped VM, guest memory
//   cpu_time_us      measure_vm_cpu_time, which the loop runs every tenth
//                    iteration, divided by ten
//   trigger_scan_us  trickle and completion trigger scans, likewise
//   status_report_us fraction done and report_app_status
//   other_steps_us   status block, checkpoint test, trickle, preferences,
//                    job duration, network steps
//   total_us         their sum
//   timer_tick_us    one timer-thread tick's own work (keldrun's options)
//   wakeup_us        one bare 0.1 s sleep: the wake-up each tick pays on top
//   floor_us         the floor measured in the same run: one argument-vector
//                    state query read to its end and the last 8 KiB of the
//                    VM log read
// KELDRUN_PROFILE_ITERATIONS sets the count (default 300).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "api/runtime_state.h"
#include "api/shmem.h"
#include "api/timer_thread.h"
#include "bench/floor_step.h"
#include "lib/clock.h"
#include "vm/command_runner.h"
#include "vm/virtual_machine.h"
#include "wrapper/client_link.h"
#include "wrapper/job_description.h"
#include "wrapper/job_state.h"
#include "wrapper/supervision_loop.h"
#include "wrapper/trigger_files.h"

namespace {

const char* const VBOX_BIN = KELDRUN_BINARY_DIR "/standins/vbox/bin";
const char* const VM_NAME = "kavro_profile";

// The thread's CPU clock rather than getrusage(RUSAGE_THREAD): both give the
// same run time, but getrusage only sees it as of the thread's last scheduler
// event, too coarse for steps of a few microseconds.
double thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Accumulates the own CPU of whatever runs between start() and stop().
class STEP_CLOCK {
  public:
    double total_us = 0;
    void start() { at_ = thread_cpu_us(); }
    void stop() { total_us += thread_cpu_us() - at_; }

  private:
    double at_ = 0;
};

int run(const std::string& command) {
    return system(("VBoxManage -q " + command + " > /dev/null 2>&1").c_str());
}

// A slot with a running stand-in VM whose log and shared directory the loop reads.
class PROFILE_SLOT {
  public:
    std::string dir, slot, cwd;
    bool ok = false;

    PROFILE_SLOT() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/loop-profile-XXXXXX";
        if (!mkdtemp(&pattern[0])) return;
        dir = pattern;
        slot = dir + "/slot";
        mkdir(slot.c_str(), 0755);
        mkdir((slot + "/shared").c_str(), 0755);
        mkdir((dir + "/home").c_str(), 0755);
        setenv("PATH", (std::string(VBOX_BIN) + ":/usr/bin:/bin").c_str(), 1);
        setenv("VBOX_USER_HOME", (dir + "/home").c_str(), 1);
        char buf[4096];
        cwd = getcwd(buf, sizeof buf) ? buf : "/";
        if (chdir(slot.c_str()) != 0) return;
        ok = run(std::string("createvm --name ") + VM_NAME + " --basefolder " + slot +
                 " --register") == 0 &&
             run(std::string("startvm ") + VM_NAME + " --type headless") == 0;
    }
    ~PROFILE_SLOT() {
        run(std::string("controlvm ") + VM_NAME + " poweroff");
        if (chdir(cwd.c_str()) != 0) return;
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) return;
    }
};

double floor_us(int iterations) {
    std::vector<std::string> argv = floor_state_query(VM_NAME);
    std::string log = std::string(VM_NAME) + "/Logs/VBox.log";
    double t0 = thread_cpu_us();
    for (int i = 0; i < iterations; ++i) floor_step(argv, log);
    return (thread_cpu_us() - t0) / iterations;
}

void BM_SupervisionStepProfile(benchmark::State& state) {
    const char* env = getenv("KELDRUN_PROFILE_ITERATIONS");
    int iterations = env ? atoi(env) : 300;
    PROFILE_SLOT slot;
    if (!slot.ok) {
        state.SkipWithError("the stand-in VM did not start");
        return;
    }
    VIRTUAL_MACHINE vm;
    vm.vm_name = vm.vm_base_name = VM_NAME;
    JOB_DESCRIPTION description;
    description.job_duration = 1e9;
    description.trickle_trigger_files = {"trickle_up_result"};
    description.completion_trigger_file = "completed";
    vm.watcher.vm_started(vm.watch_target().log_path);
    for (int i = 0; i < 50 && vm.read_vm_pid() != 0; ++i) usleep(100000);

    // The runtime's reporting calls post into this block, as into the client's.
    SHMEM_BLOCK block;
    reset_shmem_block(block);
    SHMEM_HANDLE handle;
    handle.block = &block;
    runtime_state.shmem = &handle;
    runtime_state.standalone = false;
    CLIENT_LINK client;
    bind_runtime_client_link(client);
    client.exit_job = [](const JOB_EXIT&) { return true; };
    APP_INIT_DATA init_data;
    JOB_STATE job;
    SUPERVISOR s{vm, description, init_data, job, client};

    STEP_CLOCK query, poll, checks, cpu, triggers, report, other;
    set_vbm_executor([&query](const std::vector<std::string>& argv, std::string& out) {
        query.start();
        int rc = spawn_vbm_process(argv, out);
        query.stop();
        return rc;
    });
    begin_iteration(s);  // the first poll copies the whole log
    for (auto _ : state) {
        for (int i = 0; i < iterations; ++i) {
            poll.start();
            begin_iteration(s);
            poll.stop();
            checks.start();
            check_quit_or_lost_client(s);
            check_abort(s);
            check_vm_stopped(s);
            check_guest_out_of_memory(s);
            checks.stop();
            if (job.loop_count % 10 == 0) {
                cpu.start();
                job.job_cpu_time = vm.measure_vm_cpu_time() + job.start_cpu_time;
                cpu.stop();
                triggers.start();
                queue_job_trickle_triggers(description, job.trickles, job.trigger_warnings);
                send_job_trickle_ups(job.trickles, client.send_trickle_up, job.trigger_warnings);
                scan_completion_trigger(s);
                triggers.stop();
            }
            report.start();
            update_fraction_done(s);
            client.report_status(job.job_cpu_time, job.last_checkpoint_cpu_time, job.fraction_done);
            report.stop();
            other.start();
            write_status_report_block(s);
            checkpoint_if_due(s);
            trickle_up_if_due(s);
            apply_changed_preferences(s);
            check_job_duration(s);
            follow_network_suspension(s);
            poll_network_counters(s);
            report_network_counters(s);
            other.stop();
            block.app_status.full = 0;  // the client takes the report
            job.elapsed_time += 1;
        }
    }
    set_vbm_executor(nullptr);
    // The log copy's two parts on their own: the slot copy, and the guest
    // log echo of the lines the watcher read.
    STEP_CLOCK log_read, guest_lines;
    for (int i = 0; i < iterations; ++i) {
        log_read.start();
        vm.copy_vm_log();
        log_read.stop();
        guest_lines.start();
        vm.report_guest_log_lines();
        guest_lines.stop();
    }
    state.counters["log_read_us"] = log_read.total_us / iterations;
    state.counters["guest_lines_us"] = guest_lines.total_us / iterations;
    // The timer thread's share: one tick's own work with keldrun's options
    // (a live client, no messages waiting), and one bare 0.1 s sleep, whose
    // wake-up is what each tick costs beyond that.
    runtime_state.options.watch_heartbeat = runtime_state.options.process_control = 1;
    runtime_state.client_pid = getpid();
    STEP_CLOCK tick, wakeup;
    tick.start();
    for (int i = 0; i < 10 * iterations; ++i) timer_tick();
    tick.stop();
    wakeup.start();
    for (int i = 0; i < 20; ++i) usleep(100000);
    wakeup.stop();
    state.counters["timer_tick_us"] = tick.total_us / (10.0 * iterations);
    state.counters["wakeup_us"] = wakeup.total_us / 20;
    double n = static_cast<double>(iterations) * static_cast<double>(state.iterations());
    double log_copy = poll.total_us - query.total_us;
    state.counters["state_query_us"] = query.total_us / n;
    state.counters["log_copy_us"] = log_copy / n;
    state.counters["exit_checks_us"] = checks.total_us / n;
    state.counters["cpu_time_us"] = cpu.total_us / n;
    state.counters["trigger_scan_us"] = triggers.total_us / n;
    state.counters["status_report_us"] = report.total_us / n;
    state.counters["other_steps_us"] = other.total_us / n;
    state.counters["total_us"] = (poll.total_us + checks.total_us + cpu.total_us +
                                  triggers.total_us + report.total_us + other.total_us) /
                                 n;
    state.counters["floor_us"] = floor_us(iterations);
    runtime_state.shmem = nullptr;
}

BENCHMARK(BM_SupervisionStepProfile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
