// Trickle messages and upload requests: files in the slot directory,
// announced through the trickle_up channel; trickle-down and upload-status
// notices read from the trickle_down channel.
//
// Threads: send_trickle_up, upload_file, upload_status and
// receive_trickle_down run on the application's threads; the notices and the
// scan of upload status files run on the timer thread. The upload status list
// has its own lock.
#pragma once

#include <string>

#include "api/shmem.h"

// Where a trickle-up is written until it is whole; then it is renamed to
// "trickle_up.xml".
constexpr const char* TRICKLE_UP_PART = "trickle_up.xml.part";

// Writes "trickle_up.xml" for the next notice, whole or not at all. 0; ERR_NO_OPTION without the
// trickle_ups option; ERR_IN_PROGRESS while the client has not yet taken the
// last trickle-up (nothing is written: try again later); ERR_FOPEN; ERR_WRITE
// when the text was not written whole (an empty text counts as such);
// ERR_RENAME. After a failure the last "trickle_up.xml" is as it was.
int send_trickle_up(const char* variety, const char* text);
// The name of a trickle-down file in the slot directory, if any.
bool receive_trickle_down(char* buf, int len);
// Creates the upload request "kavro_ufr_<name>". 0, the resolver's error, or
// ERR_FOPEN.
int upload_file(const std::string& name);
// The first status the client reported for name, or ERR_NOT_FOUND.
int upload_status(const std::string& name);

// Timer thread.
void handle_trickle_down_msg(const char* text);
// Once a second: follows the last trickle-up to the client, then posts the
// notices of what is new, if the channel is empty.
void send_trickle_up_notices();

// What a notice would announce now, and marking it announced once posted;
// the two halves of send_trickle_up_notices.
class PENDING_NOTICES {
  public:
    bool trickle_up = false;
    bool upload_file = false;
    unsigned upload_requests = 0;  // requests made when it was read
};
PENDING_NOTICES pending_notices();
void notices_accepted(const PENDING_NOTICES& notices);
// Moves the trickle-up on once the client has emptied its notice from channel.
void follow_trickle_up(const MESSAGE_CHANNEL& channel);
// Reads every "kavro_ufs_" file of the slot into the status list.
void scan_upload_status_files();
// Empties the status list (tests).
void clear_upload_status_list();
