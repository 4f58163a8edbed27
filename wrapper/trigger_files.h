// Trigger files the guest creates in the shared directory, and the queue of
// trickle-ups they and keldrun's periodic message wait in: a trickle trigger
// is sent as one trickle-up, in its turn, and removed; the completion trigger
// ends the job a minute after it first appears. Main thread only.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct JOB_DESCRIPTION;

// Most of a trickle trigger file that is sent; the rest is cut with a warning.
constexpr size_t TRICKLE_TRIGGER_MAX_BYTES = 64 * 1024;

// Seconds between the completion trigger's first sighting and the job's end,
// so the guest can finish writing its results.
constexpr double COMPLETION_GRACE_SECONDS = 60;

// Sends one trickle-up; the runtime's send_trickle_up in the product.
using TRICKLE_SENDER = std::function<int(const char* variety, const char* text)>;

// Trigger names already warned about: a trigger kept for the next scan, or a
// name that cannot be watched, is reported once, not every scan.
using TRIGGER_WARNINGS = std::set<std::string>;

// Longest trigger name watched.
constexpr size_t TRIGGER_NAME_MAX = 255;

// Which file a trigger's text was read from.
struct TRIGGER_STAMP {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    time_t mtime_sec = 0;
    long mtime_nsec = 0;
};

// A trickle-up waiting for the client: a trigger file's, read when its turn
// comes and removed once its message is written, or keldrun's periodic one.
struct WAITING_TRICKLE_UP {
    std::string variety;        // the trigger's name, or "cpu_time"
    std::string text;           // a trigger's is "" until its turn comes and it is read
    bool from_trigger = false;  // variety names a file in the shared directory
    TRIGGER_STAMP stamp;        // the trigger file its text was read from
};

// Trickle-ups in the order they arose, whatever their kind. The client reads
// one "trickle_up.xml" at a time, so none may pass another: a periodic one
// sent whenever the client is free would keep a guest's from ever going.
struct TRICKLE_QUEUE {
    std::deque<WAITING_TRICKLE_UP> waiting;
    bool head_failed = false;  // the oldest one's write failed, and the log said so
};

// Adds, in list order, each trigger in shared_dir that is not waiting yet.
// Names that cannot be watched (too long, or not a plain file name in
// shared_dir) are warned about once.
void queue_trickle_triggers(const char* shared_dir, const std::vector<std::string>& names,
                            TRICKLE_QUEUE& queue, TRIGGER_WARNINGS& warned);

// Adds the periodic message, or gives the one still waiting this newer text
// in its place: a slow client gets one, never a pile of them.
void queue_periodic_trickle_up(TRICKLE_QUEUE& queue, const std::string& text);

// Sends the waiting trickle-ups, oldest first, while the runtime takes them.
// A trigger is read then (never through a link, at most
// TRICKLE_TRIGGER_MAX_BYTES) and removed once its message is written, with a
// line in the log, unless the guest has written it again since it was read. While the client has
// not taken the last trickle-up (ERR_IN_PROGRESS) the rest wait. A write that fails (a full disk)
// keeps the message first in line and its trigger file, to be tried again on the next call; the log
// says so once. A trigger refused for want of "--trickle" keeps its file and is warned about once.
void send_waiting_trickle_ups(const char* shared_dir, TRICKLE_QUEUE& queue,
                              const TRICKLE_SENDER& send, TRIGGER_WARNINGS& warned);

// Both: what a supervision iteration that scans the triggers does.
void scan_trickle_trigger_files(const char* shared_dir, const std::vector<std::string>& names,
                                TRICKLE_QUEUE& queue, const TRICKLE_SENDER& send,
                                TRIGGER_WARNINGS& warned);

// Watches for shared_dir/name. seen_at is 0 until it is first seen, then the
// time it was. Returns true once now is past seen_at + the grace period.
bool completion_trigger_due(const char* shared_dir, const std::string& name, double now,
                            double& seen_at);

// Queues the job's trickle triggers, in the slot directory's "shared".
void queue_job_trickle_triggers(const JOB_DESCRIPTION& job, TRICKLE_QUEUE& queue,
                                TRIGGER_WARNINGS& warned);

// Sends the job's waiting trickle-ups (triggers in the slot's "shared").
void send_job_trickle_ups(TRICKLE_QUEUE& queue, const TRICKLE_SENDER& send,
                          TRIGGER_WARNINGS& warned);
