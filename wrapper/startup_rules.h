// The small decisions of start-up: file names of the VM's media, the CPU
// count, refused VirtualBox versions and the random checkpoint offset.
// Pure functions, any thread.
#pragma once

#include <string>

// "vm_image.vdi", or "vm_image_<index>.vdi" for a non-zero index with a client.
std::string disk_image_name(bool standalone, int image_index);

// "vm_floppy_<slot>.img" with a client, "vm_floppy.img" standalone.
std::string floppy_image_name(bool standalone, int slot);

// The VM's CPU count as text: a non-zero thread count wins, else the client's
// ncpus, rounded up, and at most the CPUs VirtualBox gives a VM; "1" unless
// one of them is above 1.
std::string cpu_count_text(double ncpus, double thread_count);

// True for the VirtualBox releases known to break jobs (matched as substrings).
bool is_incompatible_vbox_version(const std::string& version);

// Seed for srand: the image's modification time times now, wrapping in 32
// bits, or now alone when the image cannot be stat'ed.
unsigned int checkpoint_seed(bool have_mtime, long mtime, long now);

// Whole seconds 0..599 from one rand() draw.
int checkpoint_offset_from_draw(int draw);
