// VirtualBox's own pauses; see the header.
#include "wrapper/virtualbox_pause.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <string>

#include "lib/clock.h"
#include "lib/log_line.h"
#include "vm/virtual_machine.h"
#include "wrapper/give_back.h"

namespace {

// Follows one suspension that VirtualBox made itself, a step per loop iteration, with its state
// kept in the job's virtualbox_pause between calls. An iteration first detects or times the pause,
// then logs the explanation, then gives the job back at the limit or resumes the VM once the next
// try is due. The error id sorts the pause into a kind, which picks the advice in the log and the
// end cause. Time is the sum of gaps between calls, so the step has to run regularly while a pause
// lasts.
enum PAUSE_KIND { DISK_FULL, MEMORY_LOW, OTHER };

// The error ids of DrvVD.cpp and DevATA.cpp for a full host disk, and
// EM.cpp's for memory VirtualBox could not allocate and lock.
PAUSE_KIND kind_of(const std::string& id) {
    if (id == "DrvVD_DISKFULL" || id == "DevATA_DISKFULL") return DISK_FULL;
    if (id == "HostMemoryLow") return MEMORY_LOW;
    return OTHER;
}

// The times are written out here and in give_back_after_limit's note, so they must be changed
// together with FIRST_RESUME_DELAY (10), LONGEST_RESUME_DELAY (300) and VIRTUALBOX_PAUSE_LIMIT
// (1800).
const char* const WHAT_KELDRUN_DOES =
    "keldrun tries to resume the VM in 10 seconds, then less and less often (at most every 5 "
    "minutes), and gives the job back to run later if it stays paused for 30 minutes. The "
    "paused time does not count as the job's.";

// Free space of the file system holding the slot, in MB; -1 if unknown.
double slot_free_mb() {
    struct statvfs v;
    std::string slot = current_slot_directory();
    if (statvfs(slot.empty() ? "." : slot.c_str(), &v) != 0) return -1;
    // f_bavail leaves out blocks reserved for root, so this is what an ordinary user's process can
    // still write.
    return static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize) / (1024 * 1024);
}

void explain_disk_full(SUPERVISOR& s) {
    std::string slot = current_slot_directory();
    double free_mb = slot_free_mb();
    double capacity = 0, on_disk = 0;
    std::string growth;
    // If the sizes can't be read, growth stays empty and the note simply lacks that sentence.
    if (s.vm.disk_image_sizes(capacity, on_disk) == 0) {
        char text[256];
        snprintf(text, sizeof(text),
                 " The VM's disk image (%s) holds %.0f MB of its %.0f MB and may still grow by "
                 "up to %.0f MB.",
                 s.vm.disk_image_file.c_str(), on_disk, capacity,
                 std::max(0.0, capacity - on_disk));
        growth = text;
    }
    char space[128] = "";
    if (free_mb >= 0) snprintf(space, sizeof(space), ", %.0f MB free", free_mb);
    log_msg(
        "NOTE: VirtualBox has paused the VM because the disk holding this job is full (the file "
        "system of %s%s).%s Free some space on it; %s\n",
        slot.c_str(), space, growth.c_str(), WHAT_KELDRUN_DOES);
}

void explain(SUPERVISOR& s, VIRTUALBOX_PAUSE& p, const VBOX_RUNTIME_ERROR& error) {
    p.told = true;
    // A failed insert means this id was already explained in an earlier pause of the job, so one
    // short line replaces the full advice.
    if (!p.explained.insert(p.error_id).second) {
        log_msg("NOTE: VirtualBox has paused the VM again (%s); keldrun resumes it as before.\n",
                p.error_id.c_str());
        return;
    }
    switch (kind_of(p.error_id)) {
        case DISK_FULL:
            explain_disk_full(s);
            break;
        case MEMORY_LOW:
            log_msg(
                "NOTE: VirtualBox has paused the VM because this computer is running low on "
                "memory. Closing other programs frees some; %s\n",
                WHAT_KELDRUN_DOES);
            break;
        case OTHER:
            log_msg("NOTE: VirtualBox has paused the VM (%s): %s. %s\n", p.error_id.c_str(),
                    error.message.empty() ? "it gave no reason" : error.message.c_str(),
                    WHAT_KELDRUN_DOES);
            break;
    }
}

JOB_EXIT give_back_after_limit(SUPERVISOR& s, const VIRTUALBOX_PAUSE& p) {
    PAUSE_KIND kind = kind_of(p.error_id);
    std::string note = "VirtualBox has kept the VM paused for 30 minutes (" + p.error_id + ").";
    const char* reason = kind == DISK_FULL ? "VirtualBox paused the VM: the host's disk is full."
                         : kind == MEMORY_LOW
                             ? "VirtualBox paused the VM: the host is low on memory."
                             : "VirtualBox paused the VM on a runtime error.";
    END_CAUSE cause = kind == DISK_FULL    ? CAUSE_VIRTUALBOX_PAUSED_DISK_FULL
                      : kind == MEMORY_LOW ? CAUSE_VIRTUALBOX_PAUSED_MEMORY_LOW
                                           : CAUSE_VIRTUALBOX_PAUSED;
    return give_job_back(s.vm, note.c_str(), reason).because(cause);
}

// Resets everything for a new pause except the set of explained ids, which is swapped out and back
// so that a recurring error isn't explained in full again.
void begin(VIRTUALBOX_PAUSE& p, const std::string& id, double now) {
    std::set<std::string> explained;
    explained.swap(p.explained);
    p = VIRTUALBOX_PAUSE();
    p.explained.swap(explained);
    p.active = true;
    p.error_id = id;
    p.last_seen = now;
    p.next_try = p.delay = FIRST_RESUME_DELAY;
}

}  // namespace

JOB_EXIT follow_virtualbox_pause(SUPERVISOR& s) {
    VIRTUALBOX_PAUSE& p = s.job.virtualbox_pause;
    const VM_LOG_FACTS& facts = s.vm.watcher.log_facts();
    bool held = facts.held_by_runtime_error() && s.vm.suspended();
    double now = now_seconds();
    if (!p.active) {
        if (!held) return JOB_EXIT();
        begin(p, facts.runtime_error().id, now);
    } else {
        // A gap longer than any iteration is time the client held the job.
        double gap = now - p.last_seen;
        // A gap of 1 second adds 1; one of 61, or a negative one after the clock was set back,
        // adds nothing. last_seen moves on regardless, so a skipped gap is not counted later.
        if (gap > 0 && gap <= MAX_COUNTED_STEP) p.held += gap;
        p.last_seen = now;
        if (!held) {
            p.active = false;
            // The pause also ends when the VM has stopped or is suspended without a runtime error
            // holding it; neither is logged as running again.
            if (s.vm.online() && !s.vm.suspended()) {
                log_msg("VirtualBox's pause (%s) is over: the VM runs again after %.0f seconds.\n",
                        p.error_id.c_str(), p.held);
            }
            return JOB_EXIT();
        }
    }
    // Console's message, which the others' note quotes, follows the pause.
    bool message_known = kind_of(p.error_id) != OTHER || !facts.runtime_error().message.empty();
    // An error of another kind waits for its message only until the first try is due, at 10
    // seconds, and is then explained without a reason.
    if (!p.told && (message_known || p.held >= p.next_try)) explain(s, p, facts.runtime_error());
    if (p.held >= VIRTUALBOX_PAUSE_LIMIT) return give_back_after_limit(s, p);
    if (p.held < p.next_try) return JOB_EXIT();
    log_msg("Resuming the VM VirtualBox paused (%s) %.0f seconds ago.\n", p.error_id.c_str(),
            p.held);
    // Doubling puts the tries at about 10, 30, 70, 150, 310 and 610 seconds of pause, then 300
    // apart; the one due at 1810 is forestalled by the limit.
    p.delay = std::min(p.delay * 2, LONGEST_RESUME_DELAY);
    p.next_try = p.held + p.delay;
    // The pause stays active after a try. Whether the resume held shows on the next call, and if
    // it didn't, held time and delay carry on growing.
    return resume_if_paused(s);
}
