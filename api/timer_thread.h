// The timer thread, which alone reads the client's channels, and the SIGALRM
// handler on the main thread that samples CPU usage and carries out the
// exits the timer thread asks for. The handler's interval timer runs only
// while the handler has work.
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
// Starts the thread (32 KB stack) and installs the SIGALRM handler. The 0.1 s
// interval timer starts with them only under direct_control or
// status_messages; otherwise the handler has nothing to do until an exit is
// requested, and CPU time is sampled when it is read. 0, or the failing
// call's error.
int start_timer_thread();
// Starts the interval timer, if the handler is installed and the timer is
// not running yet, so that a requested exit is carried out at the next tick.
void start_timer_for_exit();

// Samples CPU usage, carries out a requested exit, and with direct_control
// holds the main thread while the job is suspended.
void worker_timer_handler(int);
// Timer thread: asks the main thread to end the process with status.
void request_exit(int status);

// fn runs on the timer thread once a second; it must not block for long.
void register_timer_callback(void (*fn)());
