// MD5 digests (RFC 1321) of buffers, texts and files, as 32 lowercase hex
// characters and a NUL (33 bytes of storage).
//
// The digest names VMs and files; it is not used for security. Functions hold
// no shared state and may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class MD5_STATE {
  public:
    uint32_t count[2];   // bits processed, low word first
    uint32_t state[4];   // A, B, C, D
    uint8_t buffer[64];  // the block being filled

    MD5_STATE() { init(); }
    void init();
    void append(const void* bytes, size_t length);
    void finish(uint8_t digest[16]);
};

// Always 0.
int md5_of_buffer(const void* bytes, size_t length, char out[33]);
std::string md5_of_text(const std::string& text);

// Digest of a file's bytes; bytes counts what was read. With is_gzip the
// 10-byte gzip header is checked (ERR_BAD_FORMAT if it is not one, out left
// as it was), counted and left out of the digest. ERR_FOPEN when the file
// cannot be opened, ERR_FREAD when reading it fails part way.
int md5_file(const char* path, char out[33], double& bytes, bool is_gzip);
