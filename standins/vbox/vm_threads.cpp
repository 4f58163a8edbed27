// The threads of the stand-in VM process. VirtualBox runs each virtual CPU
// in an emulation thread of its own, "EMT" for one CPU, "EMT-0", "EMT-1", ...
// for more (VM.cpp vmR3CreateUVM), which burns the guest's CPU time; the
// process has many more (devices, timers, the console's event loop), here
// idle threads with the stand-in's own names. Signals reach the main thread
// only, as EMTs are created with RTTHREADFLAGS_NO_SIGNALS.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "util.h"
#include "vm_process.h"

namespace vboxstub {

namespace {

struct THREAD_START {
    VM_PROCESS* vm;
    char name[16];
    bool emt;
};

void spin_for(double seconds) {
    volatile unsigned long sink = 0;
    double until = mono_seconds() + seconds;
    while (mono_seconds() < until)
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
}

void* thread_main(void* arg) {
    THREAD_START* start = static_cast<THREAD_START*>(arg);
    pthread_setname_np(pthread_self(), start->name);
    VM_PROCESS& vm = *start->vm;
    const double tick = 0.05;
    while (!vm.threads_quit.load()) {
        double begin = mono_seconds();
        if (start->emt) spin_for(vm.emt_duty_permille.load() / 1000.0 * tick);
        sleep_for(begin + tick - mono_seconds());
    }
    delete start;
    return nullptr;
}

void start_thread(VM_PROCESS& vm, const std::string& name, bool emt) {
    THREAD_START* start = new THREAD_START{&vm, {}, emt};
    snprintf(start->name, sizeof start->name, "%s", name.c_str());
    pthread_t t;
    if (pthread_create(&t, nullptr, thread_main, start) != 0) {
        delete start;
        return;
    }
    vm.threads.push_back(t);
}

}  // namespace

void start_threads(VM_PROCESS& vm) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int cpus = atoi(vm.m.setting("cpus", "1").c_str());
    if (cpus < 1) cpus = 1;
    vm.emts = cpus;
    for (int i = 0; i < cpus; ++i)
        start_thread(vm, cpus > 1 ? "EMT-" + std::to_string(i) : "EMT", true);
    for (int i = 0; i < vm.sc.guest_threads; ++i)
        start_thread(vm, "worker-" + std::to_string(i), false);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void stop_threads(VM_PROCESS& vm) {
    vm.threads_quit.store(true);
    for (pthread_t t : vm.threads) pthread_join(t, nullptr);
    vm.threads.clear();
}

}  // namespace vboxstub
