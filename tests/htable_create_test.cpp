// One-shot creation: record versions, slot counts, lock stripes, the LRU and
// complex-key checks, and the state of a fresh table.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

// A zeroed record but for its lock count and slot count.
TARN_htable_create_args Args(uint32_t thread_safe, uint32_t slots) {
    return htable_test::ArgsOf({.thread_safe = thread_safe, .recursive = 0, .slots = slots});
}

// Creates a table and returns what creation printed on standard output and error.
struct Created {
    // Null when creation was refused, so a test asserts on it before reading any field. Otherwise
    // it owns the table for as long as this Created lives.
    Table table;
    std::string out, err;
};
// Takes the pointer and the claimed size separately, so a test can pass a block shorter than the
// struct; nothing here dereferences it. The capture wraps the create call alone, so text printed
// later, by a lock call or by destroy, does not end up in out or err.
Created CreateFrom(const TARN_htable_create_args *a, int size) {
    Created c;
    const htable_test::Printed p = htable_test::Capture([&] { c.table.reset(TARN_htable_create(a, size)); });
    c.out = p.out;
    c.err = p.err;
    return c;
}
// A size other than the default changes what the caller claims, not the object behind it: that
// stays a complete struct.
Created Create(const TARN_htable_create_args &a, int size = sizeof(TARN_htable_create_args)) {
    return CreateFrom(&a, size);
}

void *DupKey(const void *key, uint32_t len) {
    void *p = malloc(len);
    memcpy(p, key, len);
    return p;
}
void FreeKey(void *key, uint32_t) { free(key); }
// Behaves like the default comparison but has an address of its own, so CallbacksAreCopied can
// tell a copied pointer from the default a table falls back to.
int Compare(const void *a, uint32_t la, const void *b, uint32_t lb) { return __default_hash_key_comp(a, la, b, lb); }

const char kOlderWarning[] =
    "\e[41mWarning!!\e[0m\n"
    "\e[41mTARN_htable  header version is different with library! Program action is unpredictable!\e[0m\n";

} // namespace

TEST(CreateRecordSize, CurrentSizeIsSilent) {
    Created c = Create(Args(1, 16));
    ASSERT_NE(c.table, nullptr);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    // The table stores the size it was given, here sizeof(TARN_htable_create_args). The literal 72
    // therefore pins the struct size too: adding a field breaks this line.
    EXPECT_EQ(c.table->header_version, 72);
}

TEST(CreateRecordSize, OlderRecordWarnsAndIgnoresComplexKeyFields) {
    TARN_htable_create_args a = Args(1, 16);
    a.complex_key_dup = DupKey; // not part of a 71-byte record: must not be read
    // A dup function without a free function is an error that refuses the table when the record is
    // complete. Getting a table at all with size 71 thus shows that the pair was skipped, not
    // merely cleared afterwards.
    a.complex_key_free = nullptr;
    Created c = Create(a, 71);
    ASSERT_NE(c.table, nullptr);
    EXPECT_EQ(c.out, kOlderWarning);
    EXPECT_EQ(c.table->complex_key_dup, nullptr);
    EXPECT_EQ(c.table->complex_key_free, nullptr);
    EXPECT_EQ(c.table->header_version, 71);
}

// A record shorter than the oldest one known (56 bytes, up to expire_notify) is
// refused after the warning, and nothing past the given size is read: each record
// here is a heap copy of exactly that many bytes, so the sanitizer build sees any
// read beyond it.
TEST(CreateRecordSize, RecordsOlderThanTheOldestKnownAreRefusedUnread) {
    const TARN_htable_create_args full = Args(1, 16);
    for (int size : {-1, 0, 1, 40, 55, 56}) {
        SCOPED_TRACE(size);
        // Sizes -1 and 0 still get a block of one byte. A negative value cast to size_t would be
        // huge, and malloc(0) may return null, which would end in the silent null-argument refusal
        // instead of the warning expected below.
        const size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
        void *record = malloc(bytes);
        ASSERT_NE(record, nullptr);
        memcpy(record, &full, bytes);
        Created c = CreateFrom(static_cast<const TARN_htable_create_args *>(record), size);
        EXPECT_EQ(c.out, kOlderWarning);
        if (size < 56) {
            EXPECT_EQ(c.table, nullptr);
        } else {
            ASSERT_NE(c.table, nullptr);
            EXPECT_EQ(c.table->header_version, 56);
        }
        // Destroys the table while the record still exists. Without this line it would go at the
        // end of the loop body, after free(record).
        c.table.reset();
        free(record);
    }
}

// One byte above the current 72 is enough to be refused. Unlike an older record, which may still
// yield a table after its warning, a newer one gets an error and no table.
TEST(CreateRecordSize, NewerRecordIsRefused) {
    Created c = Create(Args(1, 16), 73);
    EXPECT_EQ(c.table, nullptr);
    EXPECT_EQ(c.out, "\e[41mError! Caller TARN_htable header version is newer, please update libTARN_htable.x!\e[0m\n");
}

TEST(CreateRecordSize, NullArgsAreRefusedSilently) {
    const htable_test::Printed p =
        htable_test::Capture([] { EXPECT_EQ(TARN_htable_create(nullptr, sizeof(TARN_htable_create_args)), nullptr); });
    EXPECT_EQ(p.out, "");
}

// 1 counts as a power of two (2^0). 0 needs its own case, because the usual test x & (x - 1) gives
// 0 for it as well and would let it through.
TEST(CreateSlotSize, PowersOfTwoOnly) {
    const struct {
        uint32_t slots;
        bool accepted;
    } cases[] = {{1, true}, {2, true}, {1024, true}, {0, false}, {3, false}, {6, false}, {1023, false}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.slots);
        Created c = Create(Args(0, tc.slots));
        EXPECT_EQ(c.table != nullptr, tc.accepted);
        EXPECT_EQ(c.out, tc.accepted ? "" : "\e[41mHtable error! hash_slot_size must be power 2!\e[0m\n");
        if (tc.accepted) {
            EXPECT_EQ(c.table->hash_slot_size, tc.slots);
        }
    }
}

TEST(CreateLocks, NotThreadSafeHasNoMutexAndOneTimeList) {
    Created c = Create(Args(0, 8));
    ASSERT_NE(c.table, nullptr);
    TARN_htable_handle *t = c.table.get();
    EXPECT_EQ(t->mutex_num, 0);
    // A table without mutexes still has one stripe, since the time list lives in the stripe. The
    // lock and unlock calls below must report success although there is no mutex behind them, so
    // callers need no special case.
    EXPECT_EQ(htable_stripe_count(t), 1u);
    EXPECT_EQ(htable_time_list_count(t), 1u);
    EXPECT_EQ(__TARN_hash_mutex_lock(t, 5), 0);
    EXPECT_EQ(__TARN_hash_mutex_unlock(t, 5), 0);
    EXPECT_TRUE(TARN_list_count_is_empty(&t->stripes[0].time_list));
}

TEST(CreateLocks, LockCountIsCutTo1024WithWarning) {
    // 1025 is the smallest count that is cut; 65536 shows that the result does not depend on how
    // far the limit is exceeded.
    for (uint32_t wanted : {1025u, 65536u}) {
        SCOPED_TRACE(wanted);
        Created c = Create(Args(wanted, 16));
        ASSERT_NE(c.table, nullptr);
        EXPECT_EQ(c.out, "\e[33mWarning!thread_safe max value is :1024, set to 1024.\e[0m\n");
        EXPECT_EQ(c.table->thread_safe, 1024u);
        EXPECT_EQ(c.table->mutex_num, 1024);
        // 1023 is the last stripe after the cut (1023 % 1024 = 1023). The index may exceed the 16
        // buckets of this table.
        EXPECT_EQ(__TARN_hash_mutex_lock(c.table.get(), 1023), 0);
        EXPECT_EQ(__TARN_hash_mutex_unlock(c.table.get(), 1023), 0);
    }
}

TEST(CreateLocks, LockIndexRuleMapsBucketsToStripes) {
    // Three locks, because a lock count, unlike a slot count, need not be a power of two. The
    // stripe is the remainder: 7 % 3 = 1 and 9 % 3 = 0. A mask would go wrong here, as 7 & (3 - 1)
    // is 2.
    Created c = Create(Args(3, 16));
    TARN_htable_handle *t = c.table.get();
    EXPECT_EQ(htable_stripe_of(t, 7), &t->stripes[1]);
    EXPECT_EQ(htable_time_list_of(t, 9), &t->stripes[0].time_list);
    // Stripes never share a cache line.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&t->stripes[1]) % tarn::kCacheLine, 0u);
}

TEST(CreateLocks, RecursiveMutexesCanBeTakenTwice) {
    TARN_htable_create_args a = Args(2, 16);
    a.recursive = 1;
    Created c = Create(a);
    TARN_htable_handle *t = c.table.get();
    // Indexes 1 and 3 meet in one stripe, since both leave remainder 1 with two locks. With a
    // plain mutex the second call could block forever; with a recursive one it succeeds, and it
    // takes two unlocks to let go.
    ASSERT_EQ(__TARN_hash_mutex_lock(t, 1), 0);
    ASSERT_EQ(__TARN_hash_mutex_lock(t, 3), 0); // same stripe again
    EXPECT_EQ(__TARN_hash_mutex_unlock(t, 3), 0);
    EXPECT_EQ(__TARN_hash_mutex_unlock(t, 1), 0);
}

TEST(CreateLocks, DefaultMutexesAreNotRecursive) {
    Created c = Create(Args(2, 16));
    TARN_htable_handle *t = c.table.get();
    ASSERT_EQ(__TARN_hash_mutex_lock(t, 0), 0);
    // Uses try_lock because a blocking second lock from the same thread could hang the test. A
    // recursive mutex would return 0 to its owner here, so EBUSY also proves the type.
    EXPECT_EQ(t->stripes[0].lock.try_lock(), EBUSY);
    EXPECT_EQ(__TARN_hash_mutex_unlock(t, 0), 0);
}

TEST(CreateLru, WithoutLocksWarns) {
    const char kReset[] =
        "\e[33mWarning!TARN_htable_create(): thread_safe is 0, max_elem_num is 0 and expire_time is 0, but "
        "eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m\n";
    const char kKeep[] =
        "\e[33mWarning!TARN_htable_create(): thread_safe is 0, but eliminate_type is LRU!\n"
        "The action is inscrutable if running in multi-thread mode, be careful!\e[0m\n";
    const struct {
        uint32_t thread_safe, max, expire;
        int type;
        const char *message;
        // The value the table ends up with, one byte wide. The last case relies on that: 0x101 has
        // low byte 1, so it must count as LRU and be reset to 0, not slip past the check as 257
        // and then be stored as 1.
        uint8_t kept;
    } cases[] = {
        {0, 0, 0, 1, kReset, 0}, {0, 5, 0, 1, kKeep, 1}, {0, 0, 9, 1, kKeep, 1},
        {1, 0, 0, 1, "", 1},     {0, 0, 0, 7, "", 7},    {0, 0, 0, 0x101, kReset, 0},
    };
    // The reset needs all three settings at 0. A limit of 5 or a lifetime of 9 is enough to keep
    // LRU with the milder warning, one lock silences both, and type 7 is not LRU, so it is stored
    // without a word.
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.thread_safe << "/" << tc.max << "/" << tc.expire << "/" << tc.type);
        TARN_htable_create_args a = Args(tc.thread_safe, 16);
        a.max_elem_num = tc.max;
        a.expire_time = tc.expire;
        a.eliminate_type = tc.type;
        Created c = Create(a);
        ASSERT_NE(c.table, nullptr);
        EXPECT_EQ(c.out, tc.message);
        EXPECT_EQ(c.table->eliminate_type, tc.kept);
    }
}

// The checks run free, comparison, hash, and the first one missing is the only one reported: with
// all three absent the message is kNoFree. They must look at the caller's fields before defaults
// are filled in, or a null key_comp or key2index would never be noticed.
TEST(CreateComplexKey, ChecksTheCallersRecordInOrder) {
    const char kNoFree[] = "Error! Set 'complex_key_dup' but no 'complex_key_free', maybe memory leak!\n ";
    const char kNoComp[] = "Error! Set 'complex_key_dup' but no 'key_comp',  compare result maybe incorrect!\n ";
    const char kNoHash[] = "Error! Set 'complex_key_dup' but no 'key2index',  HASH index maybe incorrect!\n ";
    const struct {
        bool free_fn, comp, hash;
        const char *error; // null: accepted
    } cases[] = {
        {false, true, true, kNoFree},  {false, false, false, kNoFree}, {true, false, true, kNoComp},
        {true, false, false, kNoComp}, {true, true, false, kNoHash},   {true, true, true, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.free_fn << tc.comp << tc.hash);
        TARN_htable_create_args a = Args(1, 16);
        a.complex_key_dup = DupKey;
        a.complex_key_free = tc.free_fn ? FreeKey : nullptr;
        a.key_comp = tc.comp ? Compare : nullptr;
        a.key2index = tc.hash ? BKDR_hash_algo : nullptr;
        Created c = Create(a);
        EXPECT_EQ(c.table == nullptr, tc.error != nullptr);
        // These errors go to standard error, whereas the size, slot and lock messages go to
        // standard output; both streams are checked so that a message cannot move unnoticed.
        EXPECT_EQ(c.err, tc.error ? tc.error : "");
        EXPECT_EQ(c.out, "");
    }
}

TEST(CreateFresh, HoldsTheDefaults) {
    TARN_htable_create_args a = Args(4, 64);
    a.max_elem_num = 10;
    a.expire_time = 30;
    a.eliminate_type = 1;
    Created c = Create(a);
    ASSERT_NE(c.table, nullptr);
    TARN_htable_handle *t = c.table.get();
    EXPECT_EQ(TARN_htable_get_elem_num(t), 0);
    EXPECT_EQ(t->create_state, 1);
    EXPECT_EQ(t->screen_print.load(), 1);
    EXPECT_EQ(t->opt_locked, 0);
    EXPECT_EQ(t->collide_threshold, 0);
    EXPECT_EQ(t->auto_expand, 0);
    EXPECT_EQ(t->clock, nullptr);
    // The record left both callbacks null, so creation has to put the defaults in.
    EXPECT_EQ(t->key_comp, __default_hash_key_comp);
    EXPECT_EQ(t->key2index, BKDR_hash_algo);
    EXPECT_EQ(t->max_elem_num, 10u);
    EXPECT_EQ(t->expire_time, 30u);
    EXPECT_EQ(t->eliminate_type, 1);
    // The seed is checked by its property, being prime, and not against a fixed value.
    EXPECT_EQ(__is_Prime(t->hash_seed), 1);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(t->bucket[i], nullptr);
        EXPECT_EQ(t->bucket_len[i], 0);
    }
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(TARN_list_count_is_empty(&t->stripes[i].time_list));
    // "./log/htable_runtime_<pid>_<sec>.<usec>.log"
    const std::string prefix = "./log/htable_runtime_" + std::to_string(getpid()) + "_";
    const std::string path = t->log_path;
    // Searching backwards from position 0 can match at the start alone, which makes this a
    // starts-with test. The time part differs from run to run, so just the prefix, the suffix and
    // the length are compared.
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".log");
    // Strictly less, as the buffer must also hold the terminating null.
    EXPECT_LT(path.size(), kLogPathBufSize);
}

TEST(CreateFresh, CallbacksAreCopied) {
    TARN_htable_create_args a = Args(1, 16);
    // Comparison and hash both differ from the defaults, so a table that ignored the record would
    // fail below. All four callbacks are set because a dup function is refused without the other
    // three.
    a.key_comp = Compare;
    a.key2index = APHash_algo;
    a.complex_key_dup = DupKey;
    a.complex_key_free = FreeKey;
    Created c = Create(a);
    ASSERT_NE(c.table, nullptr);
    EXPECT_EQ(c.table->key_comp, Compare);
    EXPECT_EQ(c.table->key2index, APHash_algo);
    EXPECT_EQ(c.table->complex_key_dup, DupKey);
    EXPECT_EQ(c.table->complex_key_free, FreeKey);
}

TEST(CreateFresh, DestroyReleasesEverything) {
    // Leak detection in the sanitizer build checks that nothing outlives destroy.
    for (uint32_t ts : {0u, 1u, 16u}) {
        TARN_htable_create_args a = Args(ts, 32);
        // A raw handle, not a Table, because the test calls destroy itself to see its result.
        TARN_htable_handle *t = TARN_htable_create(&a, sizeof(a));
        ASSERT_NE(t, nullptr);
        TARN_htable_print_crtl(t, 0);
        uint32_t key = 7;
        ASSERT_GT(TARN_htable_add(t, &key, sizeof(key), nullptr), 0);
        // Neither the record nor this call names a release function, so destroy has to cope with
        // having none while an item is present.
        EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
    }
}

TEST(NumberIs2N, PowersOfTwo) {
    EXPECT_EQ(number_is_2N(0), 0);
    EXPECT_EQ(number_is_2N(1), 1);
    EXPECT_EQ(number_is_2N(2), 1);
    EXPECT_EQ(number_is_2N(3), 0);
    // The highest bit alone must pass, which a signed interpretation could get wrong; the next
    // value has all 32 bits set and must fail.
    EXPECT_EQ(number_is_2N(0x80000000u), 1);
    EXPECT_EQ(number_is_2N(0xffffffffu), 0);
}

TEST(HandleAlloc, IsZeroedAndCacheLineAligned) {
    // This is the bare allocation that comes before creation, hence state 0 where a created table
    // has 1. It is given back with the matching release call, not with destroy.
    TARN_htable_handle *t = __TARN_htable_handle_alloc();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->create_state, 0);
    EXPECT_EQ(t->stripes, nullptr);
    EXPECT_EQ(t->elem_num.load(), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % tarn::kCacheLine, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&t->elem_num) % tarn::kCacheLine, 0u);
    // The counter has a cache line to itself: the next member starts exactly one line later, so
    // count updates do not disturb its neighbours. This holds in memory only if the handle itself
    // is aligned, which is why that is checked first.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&t->expanding) - reinterpret_cast<uintptr_t>(&t->elem_num), tarn::kCacheLine);
    __TARN_htable_handle_release(t);
}
