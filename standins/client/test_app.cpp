// kavro-test-app: a tiny application linked with the runtime, for end-to-end
// tests under kavro-client. Its arguments are steps run in order; each step
// that has a result appends one "key=value" line to "app_output.txt" in the
// working directory (flushed at once, so a test can watch it).
//
//   init[:opt,opt...]   runtime_init; default options are the wrapper's
//                       (is_main_program, watch_heartbeat, process_control,
//                       trickle_ups); names replace them
//   standalone          standalone=0|1
//   report:C,K,F[,P,S,R] report_app_status_ex -> report=RC
//   wait:S              sleep S seconds
//   idle:S              the same with one wake-up a second
//   cpu                 cpu=user+system seconds of this process
//   burn:S              use S seconds of CPU
//   itimer              itimer=period of the real-time interval timer in
//                       microseconds (0 when it is not running)
//   checkpoint_cpu      checkpoint_completed, then get_cpu_time
//                       -> checkpoint_cpu=SECONDS
//   bare_timers         a 0.1 s thread and SIGALRM without the runtime
//   wait_flag:NAME:S    poll a RUNTIME_STATUS field until it is non-zero
//                       -> NAME=VALUE@SECONDS or NAME=timeout
//   wait_clear:NAME:S   the same until it is zero again -> NAME=0@SECONDS
//   wait_file:PATH:S    wait for a file -> file=PATH@SECONDS or file=timeout
//   status              every RUNTIME_STATUS field
//   time                time=seconds since init
//   pid                 pid=this process
//   graphics:URL  rdp:ADDR   hand a text to the graphics reports
//   trickle:VARIETY:TEXT      send_trickle_up -> trickle=RC
//   upload:NAME               upload_file -> upload=RC
//   upload_status:NAME        upload_status=VALUE
//   trickle_down              receive_trickle_down -> trickle_down=NAME|none
//   reload                    reload_init_data -> reload=RC
//   stderr:TEXT               one line on standard error
//   segv                      a write to an inaccessible page
//   finish:N                  kavro_finish(N)
//   temp_exit:DELAY[:REASON[:notice]]  temporary_exit
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/runtime.h"
#include "api/runtime_status.h"
#include "api/status_reports.h"
#include "api/trickle.h"
#include "lib/clock.h"

namespace {

double started = now_seconds();

void output(const std::string& line) {
    FILE* f = fopen("app_output.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// At most max_parts parts: the last one keeps any further separators.
std::vector<std::string> split(const std::string& s, char sep, size_t max_parts = 100) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; parts.size() + 1 < max_parts && (at = s.find(sep, from)) != std::string::npos;
         from = at + 1) {
        parts.push_back(s.substr(from, at - from));
    }
    parts.push_back(s.substr(from));
    return parts;
}

bool set_option(RUNTIME_OPTIONS& o, const std::string& name) {
    struct {
        const char* name;
        int RUNTIME_OPTIONS::*field;
    } table[] = {{"normal_priority", &RUNTIME_OPTIONS::normal_priority},
                 {"is_main_program", &RUNTIME_OPTIONS::is_main_program},
                 {"watch_heartbeat", &RUNTIME_OPTIONS::watch_heartbeat},
                 {"trickle_ups", &RUNTIME_OPTIONS::trickle_ups},
                 {"trickle_downs", &RUNTIME_OPTIONS::trickle_downs},
                 {"process_control", &RUNTIME_OPTIONS::process_control},
                 {"status_messages", &RUNTIME_OPTIONS::status_messages},
                 {"direct_control", &RUNTIME_OPTIONS::direct_control},
                 {"fork_worker", &RUNTIME_OPTIONS::fork_worker},
                 {"multi_process", &RUNTIME_OPTIONS::multi_process}};
    for (auto& entry : table) {
        if (name == entry.name) return o.*entry.field = 1, true;
    }
    return false;
}

int do_init(const std::vector<std::string>& args) {
    RUNTIME_OPTIONS o;
    if (args.size() < 2) {
        o.is_main_program = o.watch_heartbeat = o.process_control = o.trickle_ups = 1;
    } else {
        for (const std::string& name : split(args[1], ',')) {
            if (!set_option(o, name)) return output("init=bad option " + name), 1;
        }
    }
    started = now_seconds();
    output("init=" + std::to_string(runtime_init(o)));
    return 0;
}

// The runtime's SIGALRM cuts single sleeps short, so sleep to a deadline.
void wait_for(double seconds) {
    double until = now_seconds() + seconds;
    while (now_seconds() < until) usleep(20000);
}

// Idles as cheaply as a process can: one wake-up per second, plus whatever
// signals arrive.
void idle_for(double seconds) {
    double until = now_seconds() + seconds;
    while (now_seconds() < until) sleep(1);
}

// The bare mechanism the runtime idles on, without the runtime: a thread
// that wakes every 0.1 s and a 0.1 s SIGALRM whose handler samples CPU usage.
volatile double bare_sample;

void bare_alarm(int) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    bare_sample = usage.ru_utime.tv_sec;
}

void* bare_thread(void*) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) usleep(100000);
}

void start_bare_timers() {
    pthread_t thread;
    pthread_create(&thread, nullptr, bare_thread, nullptr);
    pthread_detach(thread);
    struct sigaction sa = {};
    sa.sa_handler = bare_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval period = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &period, nullptr);
}

double own_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn(double seconds) {
    volatile unsigned long sink = 0;
    double until = own_cpu_seconds() + seconds;
    while (own_cpu_seconds() < until) sink = sink + 1;
}

void print_itimer() {
    struct itimerval now = {};
    getitimer(ITIMER_REAL, &now);
    output("itimer=" + std::to_string(now.it_interval.tv_sec * 1000000L + now.it_interval.tv_usec));
}

void print_checkpoint_cpu() {
    checkpoint_completed();
    double cpu = 0;
    get_cpu_time(cpu);
    char line[64];
    snprintf(line, sizeof line, "checkpoint_cpu=%.3f", cpu);
    output(line);
}

void print_cpu() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    char line[64];
    snprintf(line, sizeof line, "cpu=%.6f",
             usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6);
    output(line);
}

double since_start() {
    return now_seconds() - started;
}

RELAXED<int>* int_flag(const std::string& name) {
    RUNTIME_STATUS& s = runtime_status;
    if (name == "heartbeat_lost") return &s.heartbeat_lost;
    if (name == "suspended") return &s.suspended;
    if (name == "quit_requested") return &s.quit_requested;
    if (name == "prefs_changed") return &s.prefs_changed;
    if (name == "abort_requested") return &s.abort_requested;
    if (name == "network_suspended") return &s.network_suspended;
    return nullptr;
}

void wait_flag(const std::vector<std::string>& args, bool set) {
    RELAXED<int>* flag = int_flag(args.at(1));
    double limit = atof(args.at(2).c_str());
    double from = now_seconds();
    while (flag && now_seconds() - from < limit) {
        if ((*flag != 0) == set) {
            char at[32];
            snprintf(at, sizeof at, "@%.1f", since_start());
            return output(args[1] + "=" + std::to_string((int)*flag) + at);
        }
        usleep(20000);
    }
    output(args[1] + "=timeout");
}

void wait_file(const std::vector<std::string>& args) {
    double limit = atof(args.at(2).c_str());
    double from = now_seconds();
    while (now_seconds() - from < limit) {
        if (access(args[1].c_str(), F_OK) == 0) {
            char at[32];
            snprintf(at, sizeof at, "@%.1f", since_start());
            return output("file=" + args[1] + at);
        }
        usleep(20000);
    }
    output("file=timeout");
}

void print_status() {
    RUNTIME_STATUS s;
    get_status(s);
    char line[512];
    snprintf(line, sizeof line,
             "status=heartbeat_lost:%d suspended:%d quit_requested:%d prefs_changed:%d "
             "abort_requested:%d wss:%g max_wss:%g network_suspended:%d",
             (int)s.heartbeat_lost, (int)s.suspended, (int)s.quit_requested, (int)s.prefs_changed,
             (int)s.abort_requested, (double)s.wss, (double)s.max_wss, (int)s.network_suspended);
    output(line);
}

void report(const std::vector<std::string>& args) {
    std::vector<std::string> v = split(args.at(1), ',');
    double n[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < v.size() && i < 6; i++) n[i] = atof(v[i].c_str());
    int rc = report_app_status_ex(n[0], n[1], n[2], (int)n[3], n[4], n[5]);
    output("report=" + std::to_string(rc));
}

void temp_exit(const std::vector<std::string>& args) {
    const char* reason = args.size() > 2 ? args[2].c_str() : nullptr;
    bool notice = args.size() > 3 && args[3] == "notice";
    output("temp_exit=" + std::to_string(temporary_exit(atoi(args.at(1).c_str()), reason, notice)));
}

// A real fault: a write to a page that allows no access.
void segv() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

using ARGS = std::vector<std::string>;

void output_result(const char* key, int value) {
    output(key + std::string("=") + std::to_string(value));
}

void trickle_down(const ARGS&) {
    char name[256];
    bool found = receive_trickle_down(name, sizeof name);
    output(std::string("trickle_down=") + (found ? name : "none"));
}

const std::map<std::string, std::function<void(const ARGS&)>> steps = {
    {"standalone", [](const ARGS&) { output_result("standalone", is_standalone()); }},
    {"report", report},
    {"wait", [](const ARGS& a) { wait_for(atof(a.at(1).c_str())); }},
    {"idle", [](const ARGS& a) { idle_for(atof(a.at(1).c_str())); }},
    {"cpu", [](const ARGS&) { print_cpu(); }},
    {"burn", [](const ARGS& a) { burn(atof(a.at(1).c_str())); }},
    {"itimer", [](const ARGS&) { print_itimer(); }},
    {"checkpoint_cpu", [](const ARGS&) { print_checkpoint_cpu(); }},
    {"bare_timers", [](const ARGS&) { start_bare_timers(); }},
    {"wait_flag", [](const ARGS& a) { wait_flag(a, true); }},
    {"wait_clear", [](const ARGS& a) { wait_flag(a, false); }},
    {"wait_file", wait_file},
    {"status", [](const ARGS&) { print_status(); }},
    {"pid", [](const ARGS&) { output_result("pid", getpid()); }},
    {"time", [](const ARGS&) { output("time=" + std::to_string(since_start())); }},
    {"graphics", [](const ARGS& a) { web_graphics_url(a.at(1).c_str()); }},
    {"rdp", [](const ARGS& a) { remote_desktop_addr(a.at(1).c_str()); }},
    {"trickle",
     [](const ARGS& a) {
         output_result("trickle", send_trickle_up(a.at(1).c_str(), a.at(2).c_str()));
     }},
    {"upload", [](const ARGS& a) { output_result("upload", upload_file(a.at(1))); }},
    {"upload_status",
     [](const ARGS& a) { output_result("upload_status", upload_status(a.at(1))); }},
    {"trickle_down", trickle_down},
    {"reload", [](const ARGS&) { output_result("reload", reload_init_data()); }},
    {"stderr", [](const ARGS& a) { fprintf(stderr, "%s\n", a.at(1).c_str()); }},
    {"segv", [](const ARGS&) { segv(); }},
    {"finish", [](const ARGS& a) { kavro_finish(atoi(a.at(1).c_str())); }},
    {"temp_exit", temp_exit},
};

int run_step(const std::string& step) {
    // Texts (URLs, XML) may hold the separator themselves.
    static const std::map<std::string, size_t> parts = {
        {"graphics", 2}, {"rdp", 2}, {"stderr", 2}, {"trickle", 3}, {"temp_exit", 4}};
    auto limit = parts.find(step.substr(0, step.find(':')));
    ARGS a = split(step, ':', limit == parts.end() ? 100 : limit->second);
    if (a[0] == "init") return do_init(a);
    auto found = steps.find(a[0]);
    if (found == steps.end()) return output("unknown step " + step), 1;
    found->second(a);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (run_step(argv[i])) return 2;
    }
    output("end");
    return 0;
}
