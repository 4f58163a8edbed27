// Trigger files the guest creates in the shared directory: a trickle trigger
// is sent as one trickle-up and removed; the completion trigger ends the job
// a minute after it first appears. Main thread only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

class VIRTUAL_MACHINE;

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

// For each name, in order, that exists in shared_dir: reads it (never through
// a link, at most TRICKLE_TRIGGER_MAX_BYTES), sends its text with the name as
// the variety, and removes it once its message is written, with a line in the
// log. While the client has not taken the last trickle-up (ERR_IN_PROGRESS),
// this trigger and the later ones wait for the next scan. A trigger whose
// message is refused for another reason stays too, so that no guest message
// is lost; a WARNING line says why, once per name, as for names that are too
// long or leave shared_dir.
void scan_trickle_trigger_files(const char* shared_dir, const std::vector<std::string>& names,
                                const TRICKLE_SENDER& send, TRIGGER_WARNINGS& warned);

// Watches for shared_dir/name. seen_at is 0 until it is first seen, then the
// time it was. Returns true once now is past seen_at + the grace period.
bool completion_trigger_due(const char* shared_dir, const std::string& name, double now,
                            double& seen_at);

// The job's trickle triggers, in the slot directory's "shared".
void scan_trickle_triggers(const VIRTUAL_MACHINE& vm, const TRICKLE_SENDER& send,
                           TRIGGER_WARNINGS& warned);
