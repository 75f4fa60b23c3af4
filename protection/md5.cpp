// MD5 (RFC 1321) of a stream. The compression function is unrolled, with the message words loaded
// once per block and the round functions written in forms with short dependency chains.
#include "protection/md5.h"

#include <cstddef>
#include <cstring>

namespace nol {

namespace {

// Read size. The digest only depends on the bytes, not on how they are cut into reads; reads
// of whole 64 KiB go straight from the system into this buffer instead of through the stream's
// small buffer, which roughly halves the cost of everything around the compression function.
constexpr size_t kChunkBytes = 64 * 1024;
// Must stay a power of two, because the fill level of the block is found by masking with
// kBlockBytes - 1.
constexpr size_t kBlockBytes = 64;

// 16 digest bytes and a terminating zero that nothing overwrites.
uint8_t g_digest[17] = {};

// Running state of one digest. There is no separate count of the bytes waiting in block: it
// follows from the bit count, so bits and block must change together.
struct Md5State {
    uint32_t chain[4];
    uint32_t bits[2];  // the input length in bits, low half first
    uint8_t block[kBlockBytes];
};

// The shift s must lie between 1 and 31, since 0 would shift right by the full word width, which
// is undefined. The steps use 4 to 23. Rotl(0x80000001, 4) gives 0x18.
inline uint32_t Rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Assembling the word from bytes works at any alignment and on any host byte order: 01 02 03 04
// reads as 0x04030201. The casts come before the shifts so that a high byte is not shifted into
// the sign bit of an int.
inline uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// F selects y or z by x; I is y ^ (x | ~z).
#define NOL_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define NOL_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define NOL_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The step macros expand to two statements, so they cannot serve as the unbraced body of an if or
// a loop. The arguments are not wrapped in a scope either: a is changed in place and the other
// three are only read.
#define NOL_MD5_STEP_F(a, b, c, d, x, t, s) \
    a += NOL_MD5_F(b, c, d) + (x) + (t);    \
    a = Rotl(a, s) + (b)

// G = (x & z) | (y & ~z): the two terms never share a bit, so they are added one after the
// other, and the part that does not wait for b starts early.
#define NOL_MD5_STEP_G(a, b, c, d, x, t, s) \
    a += (x) + (t) + ((c) & ~(d));          \
    a += (b) & (d);                         \
    a = Rotl(a, s) + (b)

#define NOL_MD5_STEP_H(a, b, c, d, x, t, s) \
    a += NOL_MD5_H(b, c, d) + (x) + (t);    \
    a = Rotl(a, s) + (b)

#define NOL_MD5_STEP_I(a, b, c, d, x, t, s) \
    a += NOL_MD5_I(b, c, d) + (x) + (t);    \
    a = Rotl(a, s) + (b)

// Folds whole blocks into chain, reading straight from data, which needs no alignment. Zero blocks
// leave chain as it was, and Update relies on that for short input. Working in local variables
// means chain is written only once, after the last block.
void Compress(uint32_t chain[4], const uint8_t *data, size_t blocks) {
    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    for (; blocks != 0; --blocks, data += kBlockBytes) {
        const uint32_t x0 = LoadLe32(data), x1 = LoadLe32(data + 4), x2 = LoadLe32(data + 8),
                       x3 = LoadLe32(data + 12), x4 = LoadLe32(data + 16), x5 = LoadLe32(data + 20),
                       x6 = LoadLe32(data + 24), x7 = LoadLe32(data + 28), x8 = LoadLe32(data + 32),
                       x9 = LoadLe32(data + 36), x10 = LoadLe32(data + 40),
                       x11 = LoadLe32(data + 44), x12 = LoadLe32(data + 48),
                       x13 = LoadLe32(data + 52), x14 = LoadLe32(data + 56),
                       x15 = LoadLe32(data + 60);
        // The values before the block are kept because they are added back after the 64 steps.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The variables are never moved between steps. Instead the argument order turns by one
        // place each time, a b c d, then d a b c, so four steps bring it back to the start.
        // Swapping or dropping a single line changes every digest.
        NOL_MD5_STEP_F(a, b, c, d, x0, 0xd76aa478u, 7);
        NOL_MD5_STEP_F(d, a, b, c, x1, 0xe8c7b756u, 12);
        NOL_MD5_STEP_F(c, d, a, b, x2, 0x242070dbu, 17);
        NOL_MD5_STEP_F(b, c, d, a, x3, 0xc1bdceeeu, 22);
        NOL_MD5_STEP_F(a, b, c, d, x4, 0xf57c0fafu, 7);
        NOL_MD5_STEP_F(d, a, b, c, x5, 0x4787c62au, 12);
        NOL_MD5_STEP_F(c, d, a, b, x6, 0xa8304613u, 17);
        NOL_MD5_STEP_F(b, c, d, a, x7, 0xfd469501u, 22);
        NOL_MD5_STEP_F(a, b, c, d, x8, 0x698098d8u, 7);
        NOL_MD5_STEP_F(d, a, b, c, x9, 0x8b44f7afu, 12);
        NOL_MD5_STEP_F(c, d, a, b, x10, 0xffff5bb1u, 17);
        NOL_MD5_STEP_F(b, c, d, a, x11, 0x895cd7beu, 22);
        NOL_MD5_STEP_F(a, b, c, d, x12, 0x6b901122u, 7);
        NOL_MD5_STEP_F(d, a, b, c, x13, 0xfd987193u, 12);
        NOL_MD5_STEP_F(c, d, a, b, x14, 0xa679438eu, 17);
        NOL_MD5_STEP_F(b, c, d, a, x15, 0x49b40821u, 22);

        // The second round takes the message words five apart, starting at 1 and wrapping at 16:
        // 1, 6, 11, 0 and so on.
        NOL_MD5_STEP_G(a, b, c, d, x1, 0xf61e2562u, 5);
        NOL_MD5_STEP_G(d, a, b, c, x6, 0xc040b340u, 9);
        NOL_MD5_STEP_G(c, d, a, b, x11, 0x265e5a51u, 14);
        NOL_MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aau, 20);
        NOL_MD5_STEP_G(a, b, c, d, x5, 0xd62f105du, 5);
        NOL_MD5_STEP_G(d, a, b, c, x10, 0x02441453u, 9);
        NOL_MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681u, 14);
        NOL_MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8u, 20);
        NOL_MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6u, 5);
        NOL_MD5_STEP_G(d, a, b, c, x14, 0xc33707d6u, 9);
        NOL_MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87u, 14);
        NOL_MD5_STEP_G(b, c, d, a, x8, 0x455a14edu, 20);
        NOL_MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905u, 5);
        NOL_MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8u, 9);
        NOL_MD5_STEP_G(c, d, a, b, x7, 0x676f02d9u, 14);
        NOL_MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8au, 20);

        // Here the words are three apart, starting at 5: 5, 8, 11, 14, 1.
        NOL_MD5_STEP_H(a, b, c, d, x5, 0xfffa3942u, 4);
        NOL_MD5_STEP_H(d, a, b, c, x8, 0x8771f681u, 11);
        NOL_MD5_STEP_H(c, d, a, b, x11, 0x6d9d6122u, 16);
        NOL_MD5_STEP_H(b, c, d, a, x14, 0xfde5380cu, 23);
        NOL_MD5_STEP_H(a, b, c, d, x1, 0xa4beea44u, 4);
        NOL_MD5_STEP_H(d, a, b, c, x4, 0x4bdecfa9u, 11);
        NOL_MD5_STEP_H(c, d, a, b, x7, 0xf6bb4b60u, 16);
        NOL_MD5_STEP_H(b, c, d, a, x10, 0xbebfbc70u, 23);
        NOL_MD5_STEP_H(a, b, c, d, x13, 0x289b7ec6u, 4);
        NOL_MD5_STEP_H(d, a, b, c, x0, 0xeaa127fau, 11);
        NOL_MD5_STEP_H(c, d, a, b, x3, 0xd4ef3085u, 16);
        NOL_MD5_STEP_H(b, c, d, a, x6, 0x04881d05u, 23);
        NOL_MD5_STEP_H(a, b, c, d, x9, 0xd9d4d039u, 4);
        NOL_MD5_STEP_H(d, a, b, c, x12, 0xe6db99e5u, 11);
        NOL_MD5_STEP_H(c, d, a, b, x15, 0x1fa27cf8u, 16);
        NOL_MD5_STEP_H(b, c, d, a, x2, 0xc4ac5665u, 23);

        // Here they are seven apart, starting at 0: 0, 7, 14, 5, 12.
        NOL_MD5_STEP_I(a, b, c, d, x0, 0xf4292244u, 6);
        NOL_MD5_STEP_I(d, a, b, c, x7, 0x432aff97u, 10);
        NOL_MD5_STEP_I(c, d, a, b, x14, 0xab9423a7u, 15);
        NOL_MD5_STEP_I(b, c, d, a, x5, 0xfc93a039u, 21);
        NOL_MD5_STEP_I(a, b, c, d, x12, 0x655b59c3u, 6);
        NOL_MD5_STEP_I(d, a, b, c, x3, 0x8f0ccc92u, 10);
        NOL_MD5_STEP_I(c, d, a, b, x10, 0xffeff47du, 15);
        NOL_MD5_STEP_I(b, c, d, a, x1, 0x85845dd1u, 21);
        NOL_MD5_STEP_I(a, b, c, d, x8, 0x6fa87e4fu, 6);
        NOL_MD5_STEP_I(d, a, b, c, x15, 0xfe2ce6e0u, 10);
        NOL_MD5_STEP_I(c, d, a, b, x6, 0xa3014314u, 15);
        NOL_MD5_STEP_I(b, c, d, a, x13, 0x4e0811a1u, 21);
        NOL_MD5_STEP_I(a, b, c, d, x4, 0xf7537e82u, 6);
        NOL_MD5_STEP_I(d, a, b, c, x11, 0xbd3af235u, 10);
        NOL_MD5_STEP_I(c, d, a, b, x2, 0x2ad7d2bbu, 15);
        NOL_MD5_STEP_I(b, c, d, a, x9, 0xeb86d391u, 21);

        // Adding the saved values chains this block to the ones before it, and the sums are the
        // starting values of the next block.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    chain[0] = a;
    chain[1] = b;
    chain[2] = c;
    chain[3] = d;
}

#undef NOL_MD5_F
#undef NOL_MD5_H
#undef NOL_MD5_I
#undef NOL_MD5_STEP_F
#undef NOL_MD5_STEP_G
#undef NOL_MD5_STEP_H
#undef NOL_MD5_STEP_I

// The block buffer is left unset, as a bit count of zero marks it empty.
void Init(Md5State &state) {
    state.chain[0] = 0x67452301u;
    state.chain[1] = 0xefcdab89u;
    state.chain[2] = 0x98badcfeu;
    state.chain[3] = 0x10325476u;
    state.bits[0] = 0;
    state.bits[1] = 0;
}

void Update(Md5State &state, const uint8_t *data, size_t length) {
    // Must be worked out before the count is advanced. After 100 bytes the count is 800 bits, and
    // 100 modulo 64 leaves 36 bytes waiting.
    const size_t buffered = (state.bits[0] >> 3) & (kBlockBytes - 1);
    const uint64_t addBits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = state.bits[0];
    state.bits[0] = low + static_cast<uint32_t>(addBits);
    // The low sum has wrapped exactly when it is smaller than before: 0xFFFFFFF8 plus 8 gives 0,
    // so 1 is carried. The upper part of addBits covers a single call of 512 MiB or more.
    state.bits[1] += static_cast<uint32_t>(addBits >> 32) + (state.bits[0] < low ? 1u : 0u);

    if (buffered != 0) {
        const size_t room = kBlockBytes - buffered;
        // Input that exactly fills the room does not stop here but is compressed at once, so a
        // full block never stays in the buffer.
        if (length < room) {
            std::memcpy(state.block + buffered, data, length);
            return;
        }
        std::memcpy(state.block + buffered, data, room);
        Compress(state.chain, state.block, 1);
        data += room;
        length -= room;
    }
    const size_t blocks = length / kBlockBytes;
    // Whole blocks are compressed from the caller's memory without being copied through the
    // buffer.
    Compress(state.chain, data, blocks);
    data += blocks * kBlockBytes;
    length -= blocks * kBlockBytes;
    // The buffer is empty at this point, either from the start or because it was just compressed,
    // so the rest goes to its beginning.
    if (length != 0) std::memcpy(state.block, data, length);
}

void Finish(Md5State &state, uint8_t digest[16]) {
    uint8_t count[8];
    // The length is saved first, because feeding the padding through Update advances the bit count
    // too.
    StoreLe32(count, state.bits[0]);
    StoreLe32(count + 4, state.bits[1]);
    static const uint8_t kPadding[kBlockBytes] = {0x80};
    const size_t buffered = (state.bits[0] >> 3) & (kBlockBytes - 1);
    // Fills up to 56 modulo 64, leaving room for the 8 length bytes. With 3 bytes buffered it adds
    // 53; with 60 it adds 60 and runs into a further block. The result is between 1 and 64, so the
    // 0x80 byte is always written and kPadding is long enough.
    const size_t padding = buffered < 56 ? 56 - buffered : 120 - buffered;
    Update(state, kPadding, padding);
    // These 8 bytes complete the last block, so Update compresses it and chain is final when it is
    // stored.
    Update(state, count, sizeof count);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state.chain[i]);
}

// Zeroes memory in a way the compiler cannot drop as a dead store.
void Wipe(void *p, size_t n) {
    volatile auto *bytes = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

}  // namespace

// Reads from the current position to the end and closes the file, so the caller must not use it
// afterwards. A null file gives the digest of empty input. The result is 16 raw bytes in a buffer
// shared by all calls, so it must be copied before the next call overwrites it.
const uint8_t *Md5OfFile(std::FILE *file) {
    Md5State state;
    Init(state);
    // Full reads then end on a block boundary, and the next read can be compressed directly from
    // chunk.
    static_assert(kChunkBytes % kBlockBytes == 0);
    uint8_t chunk[kChunkBytes];
    if (file != nullptr) {
        // End of file and a read error both end the input.
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) != 0;) {
            Update(state, chunk, got);
        }
        std::fclose(file);
    }
    Finish(state, g_digest);
    // Both buffers can still hold input bytes, so they are cleared once the digest has been
    // stored.
    Wipe(&state, sizeof state);
    Wipe(chunk, sizeof chunk);
    return g_digest;
}

}  // namespace nol
