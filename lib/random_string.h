// random_hex_string: 32 lowercase hex characters (and a NUL) from the
// system's random device; 0, or -1 when the device cannot be read. Any thread.
#pragma once

int random_hex_string(char out[33]);
