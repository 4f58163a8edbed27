// Trickle-ups, trickle-downs and file uploads.
#include "api/trickle.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "api/file_names.h"
#include "api/message_prefix.h"
#include "api/runtime_state.h"
#include "lib/directory_lister.h"
#include "lib/error_codes.h"
#include "lib/file_helpers.h"
#include "lib/mutex.h"
#include "lib/string_helpers.h"

namespace {

// An upload is asked for with an empty file named kavro_ufr_ plus the name. The answer is read
// from a file named kavro_ufs_ plus the same name.
const char UPLOAD_STATUS_PREFIX[] = "kavro_ufs_";
const char UPLOAD_REQUEST_PREFIX[] = "kavro_ufr_";

using UPLOAD_STATUS_LIST = std::vector<std::pair<std::string, int>>;

MUTEX upload_mutex;
// Never destroyed: the timer thread may still scan while the process exits.
UPLOAD_STATUS_LIST* const upload_statuses PT_GUARDED_BY(upload_mutex) = new UPLOAD_STATUS_LIST;

// Acquire pairs with the release in set_trickle_up_stage, so a thread that sees a stage also sees
// the file work done before it.
int trickle_up_stage() {
    return runtime_state.trickle_up_stage.load(std::memory_order_acquire);
}

// Release: the file is complete before the stage says so.
void set_trickle_up_stage(int stage) {
    runtime_state.trickle_up_stage.store(stage, std::memory_order_release);
}

bool starts_with(const std::string& s, const char* prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(prefix, 0) == 0;
}

// Reads the first line of path (at most 255 characters); false if unopenable.
bool read_first_line(const std::string& path, char* line, int len) {
    FILE* f = open_file(path.c_str(), "r");
    if (!f) return false;
    line[0] = 0;
    // An empty file gives an empty line but still counts as read. The caller then reports it as
    // unparseable, by its file name.
    if (!fgets(line, len, f)) line[0] = 0;
    fclose(f);
    return true;
}

void read_upload_status_file(const std::string& entry) {
    char prefix[256];
    std::string logical = entry.substr(strlen(UPLOAD_STATUS_PREFIX), 255);
    char line[256];
    if (!read_first_line(entry, line, sizeof line)) {
        fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                message_prefix(prefix, sizeof prefix), entry.c_str());
        return;
    }
    const char* status = strstr(line, "<status>");
    if (status) {
        errno = 0;
        long value = strtol(status + strlen("<status>"), nullptr, 0);
        if (errno == 0) {
            MUTEX_LOCK hold(upload_mutex);
            upload_statuses->emplace_back(logical, (int)value);
            return;
        }
    }
    fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
            message_prefix(prefix, sizeof prefix), line[0] ? line : entry.c_str());
}

}  // namespace

// The client may read "trickle_up.xml" at any moment after the application
// ends, not only on a notice: it gets a name only once it is whole and on
// disk, so that a full disk or a kill leaves the last file or none.
static int write_trickle_up_file(const char* variety, const char* text) {
    FILE* f = open_file(TRICKLE_UP_PART, "wb");
    if (!f) return ERR_FOPEN;
    bool written = fprintf(f, "<variety>%s</variety>\n", variety) >= 0;
    size_t blocks = fwrite(text, strlen(text), 1, f);
    // A full disk often shows only when the buffer is written out.
    written = fflush(f) == 0 && fsync(fileno(f)) == 0 && written;
    written = fclose(f) == 0 && written;
    int rc = blocks != 1 || !written ? ERR_WRITE : 0;
    if (rc == 0 && rename(TRICKLE_UP_PART, "trickle_up.xml") != 0) rc = ERR_RENAME;
    if (rc) unlink(TRICKLE_UP_PART);
    return rc;
}

int send_trickle_up(const char* variety, const char* text) {
    if (!runtime_state.options.trickle_ups) return ERR_NO_OPTION;
    // The client knows one file only: writing it again before the client has
    // taken the last one would lose that message.
    if (trickle_up_stage() != TRICKLE_UP_NONE) return ERR_IN_PROGRESS;
    int rc = write_trickle_up_file(variety, text);
    if (rc) return rc;
    // Standalone, no notice is ever sent, so nothing waits for a client.
    if (attached_block()) set_trickle_up_stage(TRICKLE_UP_WRITTEN);
    return 0;
}

// Takes one snapshot of what is to be announced. With 3 requests made and 1 announced, a single
// notice covers both new ones. If a fourth arrives before the notice is accepted, announced
// becomes 3 and the fourth is still pending.
PENDING_NOTICES pending_notices() {
    PENDING_NOTICES p;
    // Only the written stage counts, so a message already announced is not announced twice.
    p.trickle_up = trickle_up_stage() == TRICKLE_UP_WRITTEN;
    p.upload_requests = runtime_state.upload_requests_made.load(std::memory_order_acquire);
    p.upload_file = p.upload_requests != runtime_state.upload_requests_announced;
    return p;
}

void notices_accepted(const PENDING_NOTICES& p) {
    if (p.trickle_up) set_trickle_up_stage(TRICKLE_UP_ANNOUNCED);
    // Only what the notice covered: a request made since waits for the next.
    if (p.upload_file) runtime_state.upload_requests_announced = p.upload_requests;
}

// Moves at most one stage per call. An emptied channel shows that the client took the notice, not
// that it has read the file, so the file is kept for one more pass. Announced on one pass and
// found taken on the next, it is free on the third.
void follow_trickle_up(const MESSAGE_CHANNEL& channel) {
    int stage = trickle_up_stage();
    if (stage == TRICKLE_UP_READING) set_trickle_up_stage(TRICKLE_UP_NONE);
    if (stage == TRICKLE_UP_ANNOUNCED && !channel_is_full(channel)) {
        set_trickle_up_stage(TRICKLE_UP_READING);
    }
}

void send_trickle_up_notices() {
    runtime_debug_note("Sending Trickle Up Message");
    SHMEM_BLOCK* block = attached_block();
    if (!block) return;
    // Must come before the post below, which could refill the channel with an upload notice and
    // hide that the client had emptied it.
    follow_trickle_up(block->trickle_up);
    PENDING_NOTICES p = pending_notices();
    // Both notices together take 47 characters, so they fit.
    char text[64] = "";
    if (p.trickle_up) strlcat(text, "<have_new_trickle_up/>\n", sizeof text);
    if (p.upload_file) strlcat(text, "<have_new_upload_file/>\n", sizeof text);
    // If the channel is still full, nothing is marked as accepted and the same notices are tried
    // again a second later.
    if (text[0] && post_msg(block->trickle_up, text)) notices_accepted(p);
}

void scan_upload_status_files() {
    char dir[4096];
    absolute_path("", dir);
    DIRECTORY_LISTER lister(dir);
    std::string entry;
    while (lister.scan(entry)) {
        if (starts_with(entry, UPLOAD_STATUS_PREFIX)) read_upload_status_file(entry);
    }
}

// One message may carry both tags. The trickle-down tag only sets a flag, and receive_trickle_down
// looks for the file on the application's side.
void handle_trickle_down_msg(const char* text) {
    runtime_debug_note("Received Trickle Down Message");
    if (strstr(text, "<have_trickle_down/>")) runtime_state.have_trickle_down = true;
    if (strstr(text, "<upload_file_status/>")) scan_upload_status_files();
}

// Returns a file name, not the text in the file. The flag stays set after a find, so the caller
// can repeat the call until it gives false. A file that is not removed or renamed can be returned
// again.
bool receive_trickle_down(char* buf, int len) {
    if (!runtime_state.options.trickle_downs || !runtime_state.have_trickle_down) return false;
    char dir[4096];
    absolute_path("", dir);
    DIRECTORY_LISTER lister(dir);
    std::string entry;
    while (lister.scan(entry)) {
        // Matches anywhere in the name, not just at its start.
        if (entry.find("trickle_down") == std::string::npos) continue;
        strlcpy(buf, entry.c_str(), len);
        return true;
    }
    // Cleared only after a scan that found nothing, so further calls skip the directory until the
    // next message.
    runtime_state.have_trickle_down = false;
    return false;
}

// The name must resolve first; if it does not, no request file is made and the resolver's error is
// returned.
int upload_file(const std::string& name) {
    std::string physical;
    int rc = resolve_filename_string(name.c_str(), physical);
    if (rc) return rc;
    FILE* f = open_file((UPLOAD_REQUEST_PREFIX + name).c_str(), "w");
    if (!f) return ERR_FOPEN;
    fclose(f);
    // Counted after the file is closed, with release order, so the timer thread cannot announce a
    // request whose file does not exist yet.
    runtime_state.upload_requests_made.fetch_add(1, std::memory_order_release);
    return 0;
}

int upload_status(const std::string& name) {
    MUTEX_LOCK hold(upload_mutex);
    for (const auto& entry : *upload_statuses) {
        if (entry.first == name) return entry.second;
    }
    return ERR_NOT_FOUND;
}

void clear_upload_status_list() {
    MUTEX_LOCK hold(upload_mutex);
    upload_statuses->clear();
}
