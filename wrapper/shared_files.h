// Safe access to files the guest controls. The guest writes the "shared"
// directory through its shared folder, so anything there may be a symbolic
// link, a FIFO or a huge file. These helpers never follow a link and open
// only regular files. Main thread only.
#pragma once

#include <string>

// True for a name that stays inside the directory it is looked up in: not
// empty, not "." and without "/" or "..".
bool is_plain_file_name(const std::string& name);

// Opens path for reading without following a symbolic link in any of its
// components, and without blocking on a FIFO. Returns the descriptor, or -1
// when the path is missing, crosses a link or is not a regular file.
int open_regular_nofollow(const char* path);

// Reads at most limit bytes of fd into out. truncated is set when the file
// held more. Returns 0 or -102 (read() failed).
int read_at_most(int fd, size_t limit, std::string& out, bool& truncated);

// Name, inside the destination directory, under which a copy is written
// until it is whole: ".keldrun-copy.part".
extern const char* const PARTIAL_COPY_NAME;

// Removes what an interrupted copy left under PARTIAL_COPY_NAME in dir.
// True when there was something to remove.
bool remove_partial_copy(const char* dir);

// Copies the file src to dir/name unless something (a link included) is
// already there; never writes through a link. The copy is written under
// PARTIAL_COPY_NAME, synced, and renamed to name only when whole, so that
// dir/name never holds part of src. Returns 0 when copied, 1 when the
// destination existed and was left alone, or a negative error code.
int copy_into_dir_exclusive(const char* src, const char* dir, const char* name);
