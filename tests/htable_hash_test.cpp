// Key hashing and comparison: BKDR and AP values, MurmurHash3 x86 32-bit against
// published vectors, the default comparison, the prime test and the seed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TARN_htable.h"
#include "htable_hash.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"

namespace {

// The length comes from size(), so keys with zero bytes inside are hashed whole. The null handle
// will do because this hash reads nothing from it.
uint32_t Bkdr(const std::string &s) { return BKDR_hash_algo(nullptr, s.data(), static_cast<uint32_t>(s.size())); }
uint32_t Ap(const std::string &s) { return APHash_algo(nullptr, s.data(), static_cast<uint32_t>(s.size())); }

// murmur3_32_algo reads only the seed of the handle it is given.
uint32_t Murmur(const std::string &s, uint32_t seed) {
    // The handle is only staged, not a working table, so it goes back through
    // __TARN_htable_handle_release rather than TARN_htable_destroy. Setting the seed by hand makes
    // the result depend on the two arguments alone.
    TARN_htable_handle *t = __TARN_htable_handle_alloc();
    __TARN_htable_test_set_hash_seed(t, seed);
    uint32_t h = murmur3_32_algo(t, s.data(), static_cast<uint32_t>(s.size()));
    __TARN_htable_handle_release(t);
    return h;
}

} // namespace

TEST(BkdrHash, KnownValues) {
    EXPECT_EQ(Bkdr(""), 0u);
    EXPECT_EQ(Bkdr("a"), 97u);
    // Starting from 0: 97, then 97 * 131 + 98 = 12805, then 12805 * 131 + 99 = 1677554.
    EXPECT_EQ(Bkdr("abc"), 1677554u);
    // h * 131 + c wraps modulo 2^32; bytes are unsigned.
    EXPECT_EQ(Bkdr("\xff"), 255u);
    // The reference value is kept in uint32_t so that it wraps exactly where the hash has to wrap.
    uint32_t h = 0;
    for (char c : std::string("a fairly long key that overflows")) h = h * 131u + static_cast<unsigned char>(c);
    EXPECT_EQ(Bkdr("a fairly long key that overflows"), h);
}

// The hash folds several bytes per step; it must equal h = h * 131 + byte exactly,
// for every length (whole steps, partial steps, tails) and any key alignment.
TEST(BkdrHash, EqualsTheByteLoopForEveryLengthAndAlignment) {
    std::mt19937 rng(42);
    // 160 bytes cover the largest case, offset 7 plus length 140. The fixed generator seed gives
    // the same bytes on every run.
    std::vector<unsigned char> buf(160);
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    buf[3] = 0xff; // high bytes must count as unsigned
    // For offsets 0 to 3 the 0xff byte sits at key position 3 down to 0, so it is met at different
    // places within a multi-byte step.
    for (uint32_t offset = 0; offset < 8; ++offset) {
        for (uint32_t len = 0; len <= 140; ++len) {
            uint32_t want = 0;
            for (uint32_t i = 0; i < len; ++i) want = want * 131u + buf[offset + i];
            // ASSERT ends the test at the first mismatch; one mistake in the folding could
            // otherwise be reported for up to 8 * 141 = 1128 cases.
            ASSERT_EQ(BKDR_hash_algo(nullptr, buf.data() + offset, len), want) << "offset " << offset << " len " << len;
        }
    }
}

TEST(ApHash, KnownValues) {
    EXPECT_EQ(Ap(""), 0u);
    EXPECT_EQ(Ap("a"), 97u);
    EXPECT_EQ(Ap("abc"), 511219427u);
}

TEST(HashFunctions, IgnoreTheHandleExceptMurmur) {
    EXPECT_EQ(BKDR_hash_algo(nullptr, "xyz", 3), Bkdr("xyz"));
    EXPECT_EQ(APHash_algo(nullptr, "xyz", 3), Ap("xyz"));
}

TEST(Murmur3Hash, MatchesPublishedVectors) {
    const struct {
        // Keys made of zero bytes are built with an explicit length, as a plain literal would end
        // at the first zero and become the empty key. The lengths 0 to 4, 13 and 43 cover whole
        // 4-byte blocks and tails of 0, 1, 2 and 3 bytes.
        std::string key;
        uint32_t seed, hash;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xffffffff, 0x81F16F39},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
        {"\xff\xff\xff\xff", 0, 0x76293B50},
        {"\x21\x43\x65\x87", 0, 0xF55B516B},
        {"\x21\x43\x65\x87", 0x5082EDEE, 0x2362F9DE},
        {"\x21\x43\x65", 0, 0x7E4A8634},
        {"\x21\x43", 0, 0xA0F7B07A},
        {"\x21", 0, 0x72661CF4},
        {std::string("\0\0\0", 3), 0, 0x85F0B427},
        {std::string("\0\0", 2), 0, 0x30F4C306},
        {std::string("\0", 1), 0, 0x514E28B7},
        {"aaaa", 0x9747b28c, 0x5A97808A},
        {"aaa", 0x9747b28c, 0x283E0130},
        {"aa", 0x9747b28c, 0x5D211726},
        {"a", 0x9747b28c, 0x7FA09EA6},
        {"abcd", 0x9747b28c, 0xF0478627},
        {"abc", 0x9747b28c, 0xC84A62DD},
        {"ab", 0x9747b28c, 0x74875592},
        {"Hello, world!", 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << '"' << tc.key << "\" seed " << tc.seed);
        EXPECT_EQ(Murmur(tc.key, tc.seed), tc.hash);
    }
}

TEST(Murmur3Hash, UnalignedKeysHashLikeAlignedOnes) {
    alignas(8) char buf[32];
    const char text[] = "Hello, world!";
    for (int offset = 1; offset < 4; ++offset) {
        memcpy(buf + offset, text, 13);
        EXPECT_EQ(Murmur(std::string(buf + offset, 13), 0x9747b28c), 0x24884CBAu);
    }
}

TEST(Murmur3Hash, SeedComesFromTheTable) {
    TARN_htable_create_args a;
    // Zeroing the arguments first leaves each option that is not set below at zero instead of
    // stack garbage.
    memset(&a, 0, sizeof(a));
    a.hash_slot_size = 16;
    a.key2index = murmur3_32_algo;
    TARN_htable_handle *t1 = TARN_htable_create(&a, sizeof(a));
    TARN_htable_handle *t2 = TARN_htable_create(&a, sizeof(a));
    ASSERT_TRUE(t1 && t2);
    // Adding 2 makes the seeds differ whatever create chose, even if the sum wraps. It is done
    // while t2 is empty: a new seed on a filled table would send lookups of stored keys to other
    // buckets.
    t2->hash_seed = t1->hash_seed + 2;
    EXPECT_EQ(murmur3_32_algo(t1, "abc", 3), Murmur("abc", t1->hash_seed));
    // MurmurHash3 changes its running value only by steps that can be undone, so for one key two
    // different seeds cannot end in the same hash. This check therefore cannot fail by chance.
    EXPECT_NE(murmur3_32_algo(t1, "abc", 3), murmur3_32_algo(t2, "abc", 3));
    // A table with murmur finds what it stores.
    TARN_htable_print_crtl(t1, 0);
    int v = 1;
    EXPECT_GT(TARN_htable_add(t1, "abc", 3, &v), 0);
    EXPECT_EQ(TARN_htable_search(t1, "abc", 3), &v);
    TARN_htable_destroy(t1, nullptr);
    TARN_htable_destroy(t2, nullptr);
}

TEST(DefaultKeyComp, LengthFirstThenBytes) {
    EXPECT_EQ(__default_hash_key_comp("abc", 3, "abc", 3), 0);
    // A length mismatch gives 1 whichever key is shorter, so the result is a test for equality and
    // not an ordering that could be used to sort keys.
    EXPECT_EQ(__default_hash_key_comp("ab", 2, "abc", 3), 1);
    EXPECT_EQ(__default_hash_key_comp("abc", 3, "ab", 2), 1);
    // With equal lengths the sign follows the first differing byte, as with memcmp; only the sign
    // is checked, not the size of the result.
    EXPECT_GT(__default_hash_key_comp("abd", 3, "abc", 3), 0);
    EXPECT_LT(__default_hash_key_comp("abb", 3, "abc", 3), 0);
    // With length 0 there is nothing to compare, so the differing bytes behind the pointers must
    // not count.
    EXPECT_EQ(__default_hash_key_comp("x", 0, "y", 0), 0);
    // Different lengths are decided before any byte is read.
    EXPECT_EQ(__default_hash_key_comp(nullptr, 4, "abc", 3), 1);
}

// The lookups of a table with the default comparison test key equality inline;
// the answer must be that of __default_hash_key_comp(...) == 0 for every length,
// alignment and position of a differing byte.
TEST(DefaultKeyComp, InlineEqualityAgreesWithTheComparison) {
    std::mt19937 rng(7);
    // The aligned arrays make ao and bo the real misalignment of each key, and 64 bytes hold the
    // largest case, offset 3 plus length 40.
    alignas(8) unsigned char a[64], b[64];
    for (uint32_t len = 0; len <= 40; ++len) {
        for (uint32_t ao = 0; ao < 4; ++ao) {
            for (uint32_t bo = 0; bo < 4; ++bo) {
                for (uint32_t i = 0; i < len; ++i) a[ao + i] = b[bo + i] = static_cast<unsigned char>(rng());
                ASSERT_TRUE(htable_bytes_equal(a + ao, b + bo, len)) << len;
                for (uint32_t pos = 0; pos < len; ++pos) {
                    // Flipping one bit makes the keys differ in exactly one byte. The second flip
                    // below restores it, so the next position again starts from equal keys.
                    b[bo + pos] ^= 0x80;
                    ASSERT_FALSE(htable_bytes_equal(a + ao, b + bo, len)) << "len " << len << " pos " << pos;
                    ASSERT_NE(__default_hash_key_comp(a + ao, len, b + bo, len), 0);
                    b[bo + pos] ^= 0x80;
                }
            }
        }
    }
}

// Keys whose BKDR values collide reach the comparison: "\0a" hashes like "a"
// (a leading zero byte adds nothing) and "\x01\x00" like "\x00\x83".
TEST(DefaultKeyComp, TableTellsKeysWithEqualHashesApart) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = 1;
    // A single slot puts the four keys into one chain, so lookups have to tell them apart by
    // comparison and not by bucket.
    a.hash_slot_size = 1;
    TARN_htable_handle *t = TARN_htable_create(&a, sizeof(a));
    ASSERT_NE(t, nullptr);
    TARN_htable_print_crtl(t, 0);
    // The second pair meets at 131: 1 * 131 + 0 for "\x01\x00" and 0 * 131 + 0x83 for "\x00\x83".
    // The explicit lengths keep the zero bytes in the keys.
    const std::string keys[] = {"a", std::string("\0a", 2), std::string("\x01\x00", 2), std::string("\x00\x83", 2)};
    ASSERT_EQ(Bkdr(keys[0]), Bkdr(keys[1]));
    ASSERT_EQ(Bkdr(keys[2]), Bkdr(keys[3]));
    // Only the addresses of these elements are used, so their values need not be set.
    int data[4];
    // A successful add returns the number of items then in the table, so results 1 to 4 show that
    // no key was mistaken for an earlier one.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(TARN_htable_add(t, keys[i].data(), static_cast<uint32_t>(keys[i].size()), &data[i]), i + 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(TARN_htable_search(t, keys[i].data(), static_cast<uint32_t>(keys[i].size())), &data[i]) << i;
        // -5 is the answer for a key that is already present.
        EXPECT_EQ(TARN_htable_add(t, keys[i].data(), static_cast<uint32_t>(keys[i].size()), &data[i]), -5) << i;
    }
    // Deleting "\0a" must leave "a" in place although both have the hash 97.
    EXPECT_EQ(TARN_htable_del(t, keys[1].data(), 2, nullptr), 0);
    EXPECT_EQ(TARN_htable_search(t, keys[0].data(), 1), &data[0]);
    EXPECT_EQ(TARN_htable_search(t, keys[1].data(), 2), nullptr);
    TARN_htable_destroy(t, nullptr);
}

// With complex_key_free and no complex_key_dup each key is a separate copy that
// the caller's function releases; the default comparison must read that copy
// (the record has no inline bytes, so reading behind it would overflow).
namespace {
void FreeKeyCopy(void *key, uint32_t) { free(key); }
} // namespace

TEST(DefaultKeyComp, ComparesSeparateKeyCopies) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = 2;
    // 40 keys in 4 slots put at least ten into some chain, so a lookup there may compare against
    // many separate copies.
    a.hash_slot_size = 4;
    a.complex_key_free = FreeKeyCopy;
    TARN_htable_handle *t = TARN_htable_create(&a, sizeof(a));
    ASSERT_NE(t, nullptr);
    TARN_htable_print_crtl(t, 0);
    int data[40];
    std::vector<std::string> keys;
    // Key i is i % 13 + 1 copies of one of the letters a, b, c, followed by i in decimal. For i =
    // 7 that is eight times 'b' and then "7". The number keeps all keys distinct, while lengths
    // from 2 to 15 bytes recur.
    for (int i = 0; i < 40; ++i)
        keys.push_back(std::string(static_cast<size_t>(i % 13 + 1), static_cast<char>('a' + i % 3)) +
                       std::to_string(i));
    for (int i = 0; i < 40; ++i)
        ASSERT_GT(TARN_htable_add(t, keys[i].data(), static_cast<uint32_t>(keys[i].size()), &data[i]), 0);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(TARN_htable_search(t, keys[i].data(), static_cast<uint32_t>(keys[i].size())), &data[i]) << keys[i];
        EXPECT_EQ(TARN_htable_add(t, keys[i].data(), static_cast<uint32_t>(keys[i].size()), &data[i]), -5) << keys[i];
    }
    // "zz" is as long as the stored key "a0", so the length alone does not rule it out.
    EXPECT_EQ(TARN_htable_search(t, "zz", 2), nullptr);
    EXPECT_EQ(TARN_htable_del(t, keys[7].data(), static_cast<uint32_t>(keys[7].size()), nullptr), 0);
    EXPECT_EQ(TARN_htable_search(t, keys[7].data(), static_cast<uint32_t>(keys[7].size())), nullptr);
    TARN_htable_destroy(t, nullptr);
}

TEST(IsPrime, SmallAndLargeValues) {
    const struct {
        // 25 is the square of a prime, which a divisor loop ending just before the root would
        // miss. 4294967291 is the largest prime below 2^32, where a divisor squared in 32 bits
        // would wrap before it passed n.
        uint32_t n;
        int prime;
    } cases[] = {{0, 0},     {1, 0},     {2, 1},          {3, 1},          {4, 0},           {9, 0},
                 {25, 0},    {9973, 1},  {9975, 0},       {715849727, 1},  {4294967291u, 1}, {4294967295u, 0},
                 {65537, 1}, {65535, 0}, {2147483647, 1}, {1000000007, 1}, {999999999, 0}};
    for (const auto &tc : cases) EXPECT_EQ(__is_Prime(tc.n), tc.prime) << tc.n;
}

TEST(RandomPrime, AlwaysAPrimeWithinTheMaskedRange) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        // Seeding random() makes each of the 200 draws repeatable, so a failure can be reproduced.
        srandom(seed);
        const uint32_t p = __find_a_random_big_prime_num();
        EXPECT_EQ(__is_Prime(p), 1) << p;
        // The masked number may be 0 or 1; the upward search then ends at 2.
        EXPECT_GE(p, 2u);
        // random() gives at most 0x7fffffff, so the mask 0xaaaaffff leaves at most 0x2aaaffff.
        // That limit, 715849727, is itself prime, so a search going upward cannot pass it.
        EXPECT_LE(p, 0x2aaaffffu);
    }
}

TEST(RandomPrime, FollowsTheProcessRandomSequence) {
    srandom(42);
    const uint32_t first = __find_a_random_big_prime_num();
    // Seeding again rewinds the sequence, so the next random() returns the number the function has
    // just drawn. The expected result is the first prime at or above that number after masking.
    srandom(42);
    const uint32_t x = static_cast<uint32_t>(random()) & 0xaaaaffffu;
    uint32_t expected = x;
    while (!__is_Prime(expected)) ++expected;
    EXPECT_EQ(first, expected);
}
