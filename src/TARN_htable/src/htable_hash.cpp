// The hash functions the library exports for key2index, the default key
// comparison, and the random prime that seeds murmur3_32_algo. The hashes
// themselves are inline (htable_hash.h) so that the lookups compute them
// without a call; the exported functions are those same bodies.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "htable_hash.h"
#include "htable_internal.h"

extern "C" uint32_t BKDR_hash_algo(TARN_htable_handle *, const void *key, uint32_t key_len) noexcept {
    return htable_bkdr(static_cast<const unsigned char *>(key), key_len);
}

extern "C" uint32_t APHash_algo(TARN_htable_handle *, const void *key, uint32_t key_len) noexcept {
    const auto *p = static_cast<const unsigned char *>(key);
    uint32_t h = 0;
    for (uint32_t i = 0; i < key_len; ++i) {
        if ((i & 1) == 0) h ^= (h << 7) ^ p[i] ^ (h >> 3);
        else h ^= ~((h << 11) ^ p[i] ^ (h >> 5));
    }
    return h;
}

extern "C" uint32_t murmur3_32_algo(TARN_htable_handle *table, const void *key, uint32_t key_len) noexcept {
    return htable_murmur3(static_cast<const unsigned char *>(key), key_len, table->hash_seed);
}

int __default_hash_key_comp(const void *key1, uint32_t len1, const void *key2, uint32_t len2) {
    if (len1 != len2) return 1;
    return memcmp(key1, key2, len1);
}

int __is_Prime(uint32_t n) {
    if (n == 1) return 0;
    if (n == 2) return 1;
    if (n % 2 == 0) return 0;
    const auto s = static_cast<uint32_t>(sqrt(static_cast<double>(n)));
    for (uint32_t i = 3; i <= s; i += 2)
        if (n % i == 0) return 0;
    return 1;
}

uint32_t __find_a_random_big_prime_num(void) {
    uint32_t x = static_cast<uint32_t>(random()) & 0xaaaaffffu;
    while (x != 0xffffffffu && !__is_Prime(x)) ++x;
    return x;
}
