// Logical file names: a file in the slot directory may be a link file whose
// first line holds "<soft_link>physical path</soft_link>".
#pragma once

#include <string>

// physical = the linked path, or logical itself when logical is a symbolic
// link, missing, or no link file. 0, or ERR_NULL for a null logical name.
int resolve_filename(const char* logical, char* physical, int len);
int resolve_filename_string(const char* logical, std::string& physical);
