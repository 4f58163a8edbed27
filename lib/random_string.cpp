// Random text: the MD5 of 32 bytes of /dev/random.
#include "lib/random_string.h"

#include <stdio.h>

#include "lib/md5.h"

int random_hex_string(char out[33]) {
    FILE* f = fopen("/dev/random", "re");
    if (!f) return -1;
    setvbuf(f, nullptr, _IONBF, 0);  // take 32 bytes, not a whole stdio buffer
    unsigned char bytes[32];
    size_t items = fread(bytes, 32, 1, f);
    fclose(f);
    if (items != 1) return -1;
    md5_of_buffer(bytes, sizeof bytes, out);
    return 0;
}
