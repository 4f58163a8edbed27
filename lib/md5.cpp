// MD5 after RFC 1321: the four rounds unrolled over one 64-byte block.
#include "lib/md5.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/error_codes.h"

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load_le32(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // memcpy rather than a pointer cast, because p may have any alignment: append() passes the
    // caller's bytes straight through.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#else
    // The top byte is cast first, since shifting an int of 128 or more by 24 would run into the
    // sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
#endif
}

// Lowest byte first on any machine: 0x67452301 is stored as 01 23 45 67.
inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// F, G, H and I of the standard. F takes one operation fewer; G adds its two
// disjoint halves, and the message word and constant are added first, so
// the steps depend less on the previous result.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Where a bit of z is 1 the result takes x, elsewhere y. No bit is set in both halves, so the
// addition never carries and equals an OR.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to three statements with their own semicolons, so it cannot be the body of an if without
// braces. Only the first variable is changed; the calls rotate the order of the names instead of
// moving values between them.
#define MD5_STEP(f, a, b, c, d, xk, t, s) \
    a += (xk) + (t);                      \
    a += f(b, c, d);                      \
    a = rotl(a, s) + b;

void transform(uint32_t st[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
    // The rounds work on copies because the old state is needed again at the end, where the
    // results are added to it.
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

    // The word order differs by round: step i, counted from 0 in its round, takes word i, then
    // 5i+1, 3i+5 and 7i, each modulo 16. Step 2 of the second round thus takes word 11.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

// The high half of each byte comes first, so 0x3f becomes "3f"; the 33rd place is for the NUL.
void hex_digest(const uint8_t digest[16], char out[33]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

// Large reads: the digest, not the system calls, should set the pace.
constexpr size_t FILE_BLOCK = 1 << 18;

}  // namespace

// count holds the message length in bits, low word first. After finish() the state includes the
// padding, so call this before starting another message.
void MD5_STATE::init() {
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    memset(buffer, 0, sizeof buffer);
}

void MD5_STATE::append(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Bytes waiting in buffer, derived from the old bit count, so it must be taken before count is
    // updated. After 100 bytes the count is 800, and 100 & 63 gives 36.
    size_t used = (count[0] >> 3) & 63;
    // Joined into 64 bits so that a carry out of the low word reaches the high one.
    uint64_t bits =
        (static_cast<uint64_t>(count[1]) << 32 | count[0]) + (static_cast<uint64_t>(length) << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);
    if (used) {
        size_t take = 64 - used;
        // Too little to complete the block: with 36 bytes waiting, 28 are missing, and 10 new ones
        // are just stored.
        if (length < take) {
            memcpy(buffer + used, p, length);
            return;
        }
        memcpy(buffer + used, p, take);
        transform(state, buffer);
        p += take;
        length -= take;
    }
    // Whole blocks are digested where they lie, without a copy through buffer; this relies on the
    // partial block having been completed above.
    for (; length >= 64; p += 64, length -= 64) transform(state, p);
    // At most 63 bytes are left, and the next append() or finish() picks them up.
    memcpy(buffer, p, length);
}

void MD5_STATE::finish(uint8_t digest[16]) {
    // The length is saved before padding, because append() counts the padding too.
    uint8_t length_bytes[8];
    store_le32(length_bytes, count[0]);
    store_le32(length_bytes + 4, count[1]);
    size_t used = (count[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes waiting 53 are
    // added; with 56 waiting the length no longer fits, so 64 are added and a further block is
    // used. The amount stays within 1 to 64, the size of padding.
    append(padding, used < 56 ? 56 - used : 120 - used);
    append(length_bytes, 8);
    for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, state[i]);
}

int md5_of_buffer(const void* bytes, size_t length, char out[33]) {
    MD5_STATE md5;
    md5.append(bytes, length);
    uint8_t digest[16];
    md5.finish(digest);
    hex_digest(digest, out);
    return 0;
}

std::string md5_of_text(const std::string& text) {
    char out[33];
    // The size is passed along, so NUL bytes inside the text are digested as well.
    md5_of_buffer(text.data(), text.size(), out);
    return out;
}

// out is written only on success. After a read error bytes holds the amount read so far.
int md5_file(const char* path, char out[33], double& bytes, bool is_gzip) {
    bytes = 0;
    FILE* f = fopen(path, "rbe");
    if (!f) {
        fprintf(stderr, "md5_file: can't open %s\n", path);
        perror("md5_file");
        return ERR_FOPEN;
    }
    // Just the ten fixed header bytes are checked and kept out of the digest, though bytes counts
    // them. Optional fields after them, such as a stored file name, are digested with the rest.
    if (is_gzip) {
        uint8_t header[10];
        if (fread(header, 1, 10, f) != 10 || header[0] != 0x1f || header[1] != 0x8b ||
            header[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FORMAT;
        }
        bytes = 10;
    }
    posix_fadvise(fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
    // On the heap, as 1 << 18 is 262144 bytes, a lot for a thread's stack.
    uint8_t* block = static_cast<uint8_t*>(malloc(FILE_BLOCK));
    if (!block) {
        fclose(f);
        return ERR_MALLOC;
    }
    MD5_STATE md5;
    size_t n;
    while ((n = fread(block, 1, FILE_BLOCK, f)) > 0) {
        bytes += n;
        md5.append(block, n);
    }
    // fread returns 0 both at the end and on an error, so the stream is asked which it was, before
    // fclose makes it invalid.
    bool failed = ferror(f);
    free(block);
    fclose(f);
    if (failed) return ERR_FREAD;
    uint8_t digest[16];
    md5.finish(digest);
    hex_digest(digest, out);
    return 0;
}
