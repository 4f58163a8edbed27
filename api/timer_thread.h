// The timer thread, which alone reads the client's channels, and the SIGALRM
// handler on the main thread that samples CPU usage and carries out the
// exits the timer thread asks for.
//
// The thread ticks every 0.1 s (iterations are counted, not clock time: 300
// ticks are the 30 s heartbeat limit) and does its once-a-second work on
// every tenth tick. It is never joined.
#pragma once

// One iteration of the loop after its sleep; false once the thread is to end
// (an exit was requested). Tests call it directly with the test clock.
bool timer_tick();
// The thread's entry.
void* timer_thread(void*);
// Starts the thread (32 KB stack), then the SIGALRM handler and the 0.1 s
// interval timer. 0, or the failing call's error.
int start_timer_thread();

// Samples CPU usage, carries out a requested exit, and with direct_control
// holds the main thread while the job is suspended.
void worker_timer_handler(int);
// Refreshes the CPU usage sample (what the handler does first).
void sample_cpu_usage();

// fn runs on the timer thread once a second; it must not block for long.
void register_timer_callback(void (*fn)());
