// The library's own hashes and byte equality, inlined into the lookups: the
// exported BKDR_hash_algo and murmur3_32_algo are these functions, and an
// operation on a table that uses one of them computes it here without a call.
#pragma once

#include <cstdint>
#include <cstring>

static inline uint64_t htable_load64(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v)); // any alignment
    return v;
}

// Eight BKDR rounds from h = 0 over p[0..8): byte j weighs 131^(7-j). Bytes are
// paired inside one 64-bit word (little-endian: byte 2k in the low half of lane
// k): four 16-bit lanes b[2k] * 131 + b[2k+1] (at most 33660), then two 32-bit
// lanes t[2m] * 131^2 + t[2m+1] (below 2^30), so no lane carries into the next;
// the two halves combine as lo * 131^4 + hi modulo 2^32.
static inline uint32_t htable_bkdr8(const unsigned char *p) {
    const uint64_t x = htable_load64(p);
    const uint64_t t = (x & 0x00ff00ff00ff00ffull) * 131u + ((x >> 8) & 0x00ff00ff00ff00ffull);
    const uint64_t u = (t & 0x0000ffff0000ffffull) * (131u * 131u) + ((t >> 16) & 0x0000ffff0000ffffull);
    return static_cast<uint32_t>(u) * (131u * 131u * 131u * 131u) + static_cast<uint32_t>(u >> 32);
}

// BKDR hash, h = h * 131 + byte over the key, eight bytes per step
// (h * 131^8 + the eight rounds from 0: the same value modulo 2^32).
static inline uint32_t htable_bkdr(const unsigned char *p, uint32_t n) {
    constexpr uint32_t kPow8 = 131u * 131u * 131u * 131u * 131u * 131u * 131u * 131u;
    if (n == 8) return htable_bkdr8(p); // 64-bit integer keys, the commonest kind
    uint32_t h = 0;
    for (; n >= 8; p += 8, n -= 8) h = h * kPow8 + htable_bkdr8(p);
    for (; n > 0; ++p, --n) h = h * 131u + *p;
    return h;
}

static inline uint32_t htable_load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// True when n bytes at a and b are equal: __default_hash_key_comp(a, n, b, n) == 0
// without the call. Keys of 4 to 16 bytes compare as two overlapping words.
static inline bool htable_bytes_equal(const void *a, const void *b, uint32_t n) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    if (n == 8) return htable_load64(x) == htable_load64(y); // 64-bit integer keys, the commonest kind
    if (n >= 8 && n <= 16)
        return ((htable_load64(x) ^ htable_load64(y)) | (htable_load64(x + n - 8) ^ htable_load64(y + n - 8))) == 0;
    if (n >= 4 && n < 8)
        return ((htable_load32(x) ^ htable_load32(y)) | (htable_load32(x + n - 4) ^ htable_load32(y + n - 4))) == 0;
    if (n < 4) {
        for (uint32_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    return memcmp(x, y, n) == 0;
}

static inline uint32_t htable_rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline constexpr uint32_t kMurmurC1 = 0xcc9e2d51;
inline constexpr uint32_t kMurmurC2 = 0x1b873593;

static inline uint32_t murmur_scramble(uint32_t k) { return htable_rotl32(k * kMurmurC1, 15) * kMurmurC2; }

static inline uint32_t murmur_fmix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// MurmurHash3 x86 32-bit of p[0..key_len) with seed (murmur3_32_algo, and the
// lookups of a table whose key2index is murmur3_32_algo).
static inline uint32_t htable_murmur3(const unsigned char *p, uint32_t key_len, uint32_t seed) {
    const uint32_t blocks = key_len / 4;
    uint32_t h = seed;
    for (uint32_t i = 0; i < blocks; ++i) {
        h ^= murmur_scramble(htable_load32(p + 4 * i));
        h = htable_rotl32(h, 13) * 5 + 0xe6546b64;
    }
    const unsigned char *tail = p + 4 * blocks;
    uint32_t k = 0;
    for (uint32_t i = key_len & 3; i > 0; --i) k = (k << 8) | tail[i - 1]; // last byte first
    if (key_len & 3) h ^= murmur_scramble(k);
    return murmur_fmix(h ^ key_len);
}
