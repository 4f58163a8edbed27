// Small file-system helpers shared by the wrapper and the runtime.
//
// Paths are relative to the slot directory unless absolute. int results are
// 0 or a negative code of lib/error_codes.h. Another process (the client,
// VirtualBox, a virus scanner) may hold a file for a moment, so open_file
// and remove_file retry for a short randomised time; their pauses go through
// sleep_seconds (lib/clock.h), so tests run them on a test clock.
//
// Thread rules: every function may be called from any thread. The pauses use
// the process-wide rand(), seeded at start-up. kavro_failed_file is written by
// remove_file without a lock; read it only from the thread that got the error.
#pragma once

#include <stdio.h>

#include <string>

// Path of the last file remove_file gave up on.
extern char kavro_failed_file[4096];

// fopen with retries of interrupted opens; the file is close-on-exec. A
// missing file opened with an "r" mode fails at once.
FILE* open_file(const char* path, const char* mode);

bool path_exists(const char* path);   // follows symbolic links
bool is_directory(const char* path);  // a link to a directory is not one
bool is_symlink(const char* path);

// 0 if path is already a directory; else creates it with mode 0771.
int make_dir(const char* path);

int file_size(const char* path, double& size);

// Replaces dst with the bytes of src and gives it src's owner, group and
// permission bits (failures to do so are ignored).
int copy_file(const char* src, const char* dst);

// Replaces path crash-safely with text: written to path ".new" beside it,
// flushed, synced and renamed over path, and the directory synced, so that
// the new name survives a power cut. On any failure the previous file is
// left as it was.
int replace_file_durably(const char* path, const std::string& text);

// 0 if the entry is gone afterwards (or never was). Retries for 5 s, then
// records the path in kavro_failed_file and returns ERR_UNLINK.
int remove_file(const char* path);

// Reads the file into a fresh malloc'ed, NUL-terminated buf the caller frees.
// With max_len > 0 at most max_len bytes are read: the last ones when tail is
// set, else the first ones.
int load_file(const char* path, char*& buf, int max_len, bool tail);

// As load_file; out holds the text up to its first NUL byte, or stays empty
// on failure.
int load_file_string(const char* path, std::string& out, int max_len, bool tail);

// out (4096 bytes) = current directory, then "/" and name if name is not
// empty. out is empty when the current directory cannot be read.
void absolute_path(const char* name, char* out);
