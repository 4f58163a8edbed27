// Status reports to the client (app_status), the checkpoint countdown and its
// accounting, the network-access request, and the graphics reports
// (graphics_info).
//
// Threads: the reports, checkpoint calls and setters run on the main thread;
// checkpoint_countdown, send_timer_status_msg and send_pending_graphics on
// the timer thread. The graphics texts are handed over under a lock of their
// own; posting into app_status is serialised, since both threads may report.
#pragma once

#include <cstddef>

// 0 when the report was posted; ERR_WRITE when app_status
// still held the previous one (this one is dropped); 0 in standalone mode.
int report_app_status_ex(double cpu, double checkpoint_cpu, double fraction_done, int other_pid,
                         double bytes_sent, double bytes_received);
int report_app_status(double cpu, double checkpoint_cpu, double fraction_done);
// The text report_app_status_ex posts (buf of `size` bytes).
void format_app_status(char* buf, size_t size, double cpu, double checkpoint_cpu,
                       double fraction_done, int other_pid, double bytes_sent,
                       double bytes_received);

// True when a checkpoint is due; the caller is then inside a critical
// section that checkpoint_completed closes.
bool time_to_checkpoint();
int checkpoint_completed();
int set_min_checkpoint_period(int seconds);
// The init data's period, raised to the minimum; 300 when that gives 0.
int checkpoint_period();

int set_fraction_done(double fraction);
double get_fraction_done();
int get_cpu_time(double& cpu);
// Seconds the application has run while not suspended.
double get_elapsed_time();

void set_network_bytes(double sent, double received);
void need_network();
bool network_poll();
void end_network_use();

// Hand a text to the timer thread, which sends it once graphics_info is
// empty; a newer text replaces one not yet sent. Nothing in standalone mode.
void web_graphics_url(const char* url);
void remote_desktop_addr(const char* addr);

// Timer thread.
void checkpoint_countdown();
void send_timer_status_msg();
void send_pending_graphics();
