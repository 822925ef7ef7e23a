// Hash table: byte-string keys to caller-owned data pointers.
//
// Records (htable_records.h): the handle, one hash_item per key (its key copy in
// the same allocation unless complex_key_dup is set), one htable_stripe per lock.
// A bucket is a doubly linked chain of items, newest (or, under LRU, most
// recently found) first; every item is also on its stripe's time list, oldest
// first, which elimination, expiry and iteration by time consume.
//
// Locks: bucket b belongs to stripe b % mutex_num (stripe 0 and no locking when
// thread_safe is 0). The stripe mutex guards the stripe's chains, their
// bucket_len bytes, its time list, its items and its search statistics. No
// operation holds two stripe mutexes; whole-table operations take them one at a
// time. elem_num is one table-wide atomic; busy counters and expanding form the
// handshake with automatic doubling (see the expansion declarations).
//
// Sections, in order: records and locks; creation; hashing; insert, search and
// delete; elimination and expiry; iteration; options and lifecycle; clock;
// expansion; log and printing.

#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "htable_records.h"
#include "htable_test_hooks.h"

extern "C" {
const int TARN_HTABLE_VERSION_INT = 20171113;
const char *TARN_htable_version_VERSION_20171113 = "TARN_htable_version_VERSION_20171113";
}

// ============================================================================
// Records and locks
// ============================================================================

namespace {

// Test hook: replaces time() for tables without a running clock (null: time()).
std::atomic<uint32_t (*)(void)> g_time_source{nullptr};

// Stops the process when a chain is found broken: continuing would corrupt data.
[[noreturn]] void htable_broken(const char *what) {
    fprintf(stderr, "TARN_htable: internal consistency check failed: %s\n", what);
    abort();
}

} // namespace

void __TARN_htable_set_time_source(uint32_t (*now_fn)(void)) {
    g_time_source.store(now_fn, std::memory_order_relaxed); // a self-contained function pointer: no ordering
}

int number_is_2N(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

int __TARN_hash_mutex_lock(TARN_htable_handle *table, uint32_t index) {
    if (!table->thread_safe) return 0;
    return pthread_mutex_lock(&htable_stripe_of(table, index)->lock);
}

int __TARN_hash_mutex_unlock(TARN_htable_handle *table, uint32_t index) {
    if (!table->thread_safe) return 0;
    return pthread_mutex_unlock(&htable_stripe_of(table, index)->lock);
}

int __TARN_hash_time_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    TARN_list_count_add_tail(htable_time_list_of(table, index), &item->time_link);
    return 0;
}

void __TARN_hash_time_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    TARN_list_count_del(htable_time_list_of(table, index), &item->time_link);
}

uint32_t __TARN_htable_get_time_now(TARN_htable_handle *table) {
    const htable_clock *clock = table->clock;
    if (clock && clock->enabled) return clock->now.load(std::memory_order_relaxed); // a self-contained number
    uint32_t (*now_fn)(void) = g_time_source.load(std::memory_order_relaxed);         // see the setter
    if (now_fn) return now_fn();
    return static_cast<uint32_t>(time(nullptr));
}

int __TARN_htable_get_elem_num(TARN_htable_handle *table) {
    // relaxed: the count orders nothing else; it is exact only when the table is quiet
    return static_cast<int>(static_cast<uint32_t>(table->elem_num.load(std::memory_order_relaxed)));
}

TARN_htable_handle *__TARN_htable_handle_alloc(void) {
    void *mem = aligned_alloc(alignof(TARN_htable_handle), sizeof(TARN_htable_handle));
    if (!mem) return nullptr;
    return new (mem) TARN_htable_handle(); // value-initialised: every field and atomic 0
}

void __TARN_htable_handle_release(TARN_htable_handle *table) {
    table->~TARN_htable_handle();
    memset(static_cast<void *>(table), kHandlePoisonByte, sizeof(*table));
    free(table);
}

namespace {

int init_stripe_mutex(pthread_mutex_t *lock, bool recursive) {
    if (!recursive) return pthread_mutex_init(lock, nullptr);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

void destroy_stripe_mutexes(htable_stripe *stripes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) pthread_mutex_destroy(&stripes[i].lock);
}

} // namespace

int __TARN_htable_stripes_alloc(TARN_htable_handle *table, uint32_t mutex_count, bool recursive) {
    uint32_t count = mutex_count ? mutex_count : 1;
    void *mem = aligned_alloc(alignof(htable_stripe), sizeof(htable_stripe) * count);
    if (!mem) return -1;
    auto *stripes = static_cast<htable_stripe *>(mem);
    for (uint32_t i = 0; i < count; ++i) {
        new (&stripes[i]) htable_stripe(); // zero counters and statistics
        TARN_list_count_init_head(&stripes[i].time_list);
    }
    for (uint32_t i = 0; i < mutex_count; ++i) {
        if (init_stripe_mutex(&stripes[i].lock, recursive) != 0) {
            destroy_stripe_mutexes(stripes, i);
            free(mem);
            return -1;
        }
    }
    table->stripes = stripes;
    return 0;
}

void __TARN_htable_stripes_free(TARN_htable_handle *table) {
    if (!table->stripes) return;
    destroy_stripe_mutexes(table->stripes, table->mutex_num);
    free(table->stripes);
    table->stripes = nullptr;
}

char *__TARN_htable_default_log_path(void) {
    char buf[kLogPathBufSize];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    snprintf(buf, sizeof(buf), "./log/htable_runtime_%d_%u.%u.log", static_cast<int>(getpid()),
             static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec));
    return strdup(buf);
}

// The entry points of insert, search and delete inline every step they take from
// this file (lookup, statistics, elimination check), so that an operation is one
// function around the lock.
#define HTABLE_HOT_PATH __attribute__((flatten))

namespace {

// Enters the table for one bucket: waits out a doubling, takes the stripe lock of
// the bucket and marks the stripe busy. Every way out of the operation unlocks.
class StripeGuard {
public:
    StripeGuard(TARN_htable_handle *table, uint32_t hash) : table_(table), expand_(table->auto_expand != 0) {
        if (expand_ ? enter_expandable(hash) : enter_fixed(hash)) state_ = kHeld;
    }
    StripeGuard(const StripeGuard &) = delete;
    StripeGuard &operator=(const StripeGuard &) = delete;
    ~StripeGuard() { leave_detach_first(); }

    bool locked() const { return state_ == kHeld; }
    uint32_t bucket() const { return bucket_; }

    // Clear the busy mark, then release the lock (failure paths and searches).
    void leave_detach_first() {
        if (state_ != kHeld) return;
        state_ = kLeft;
        if (expand_) __TARN_htable_detach(table_, bucket_);
        unlock();
    }
    // Release the lock, then clear the busy mark (successful insert and delete).
    void leave_unlock_first() {
        if (state_ != kHeld) return;
        state_ = kLeft;
        unlock();
        if (expand_) __TARN_htable_detach(table_, bucket_);
    }

private:
    // The stripe mutex of bucket_ (lock-index rule), or null without locking;
    // found once per operation rather than at each lock and unlock.
    void find_lock() { lock_ = table_->thread_safe ? &htable_stripe_of(table_, bucket_)->lock : nullptr; }
    int lock() { return lock_ ? pthread_mutex_lock(lock_) : 0; }
    void unlock() {
        if (lock_) pthread_mutex_unlock(lock_);
    }

    // A table that never doubles: its bucket array and slot count are fixed, and
    // there is no busy mark to raise. True when the lock was taken.
    bool enter_fixed(uint32_t hash) {
        bucket_ = htable_mod(hash, table_->hash_slot_size);
        // Start fetching the chain's first item (what a lookup reads of it: data up
        // to the inline key bytes) while the lock is taken or waited for, so that
        // the miss is not paid while holding it. A hint only: the chain is read
        // again under the lock, and prefetching an item freed meanwhile is harmless.
        if (const hash_item *first = htable_bucket_peek(table_, bucket_)) {
            __builtin_prefetch(reinterpret_cast<const char *>(first) + offsetof(hash_item, data));
            __builtin_prefetch(reinterpret_cast<const char *>(first + 1) + sizeof(uint64_t) - 1);
        }
        find_lock();
        return lock() == 0;
    }

    // Automatic expansion on: wait out a doubling, lock, mark the stripe busy,
    // and start over when a doubling was claimed or changed the slot count meanwhile.
    bool enter_expandable(uint32_t hash) {
        for (;;) {
            __TARN_hash_expand_exclusive(table_);
            bucket_ = htable_mod(hash, htable_slot_size_load(table_));
            find_lock();
            if (lock() != 0) return false;
            if (__TARN_htable_attach(table_, bucket_) == 0) {
                // Inside: no doubling can run now. One may have finished between the
                // slot count read and attach; then the bucket may differ: start over.
                if (htable_mod(hash, table_->hash_slot_size) == bucket_) return true;
                __TARN_htable_detach(table_, bucket_);
            }
            unlock();
        }
    }

    enum State { kNotLocked, kHeld, kLeft };
    TARN_htable_handle *table_;
    bool expand_; // auto_expand != 0: busy marks and the doubling handshake
    uint32_t bucket_ = 0;
    pthread_mutex_t *lock_ = nullptr;
    State state_ = kNotLocked;
};

// Enters the table for a whole-table operation: waits out a doubling and marks
// stripe 0 busy before any lock is taken, for the whole call.
class TableGuard {
public:
    explicit TableGuard(TARN_htable_handle *table) : table_(table) {
        do {
            __TARN_hash_expand_exclusive(table);
        } while (__TARN_htable_attach(table, 0) != 0);
    }
    TableGuard(const TableGuard &) = delete;
    TableGuard &operator=(const TableGuard &) = delete;
    ~TableGuard() { __TARN_htable_detach(table_, 0); }

private:
    TARN_htable_handle *table_;
};

// Holds one stripe lock for a scope (whole-table walks).
class LockOnly {
public:
    LockOnly(TARN_htable_handle *table, uint32_t index)
        : table_(table), index_(index), locked_(__TARN_hash_mutex_lock(table, index) == 0) {}
    LockOnly(const LockOnly &) = delete;
    LockOnly &operator=(const LockOnly &) = delete;
    ~LockOnly() {
        if (locked_) __TARN_hash_mutex_unlock(table_, index_);
    }
    bool locked() const { return locked_; }

private:
    TARN_htable_handle *table_;
    uint32_t index_;
    bool locked_;
};

} // namespace

// ============================================================================
// Creation
// ============================================================================

namespace {

// Step 1 of creation: 0 to go on, -1 to refuse.
int check_args_size(int args_size) {
    if (args_size > kCreateArgsSize) {
        puts("\e[41mError! Caller TARN_htable header version is newer, please update libTARN_htable.x!\e[0m");
        return -1;
    }
    if (args_size != kCreateArgsSize) {
        puts("\e[41mWarning!!\e[0m");
        puts("\e[41mTARN_htable  header version is different with library! Program action is unpredictable!\e[0m");
    }
    return 0;
}

void copy_create_args(TARN_htable_handle *t, const TARN_htable_create_args *args) {
    t->key_comp = args->key_comp ? args->key_comp : __default_hash_key_comp;
    t->key2index = args->key2index ? args->key2index : BKDR_hash_algo;
    t->data_free = args->data_free;
    t->expire_notify = args->expire_notify;
    t->elem_num.store(0, std::memory_order_relaxed); // not shared yet
    t->thread_safe = args->thread_safe;
    t->mutex_num = static_cast<uint16_t>(args->thread_safe > kMaxStripes ? kMaxStripes : args->thread_safe);
    t->max_elem_num = args->max_elem_num;
    t->expire_time = args->expire_time;
    t->recursive = static_cast<uint32_t>(args->recursive);
    t->eliminate_type = static_cast<uint8_t>(args->eliminate_type);
    t->screen_print.store(1, std::memory_order_relaxed); // not shared yet
}

void check_lru_without_locks(TARN_htable_handle *t) {
    if (t->eliminate_type != TARN_HTABLE_LRU || t->thread_safe) return;
    if (t->max_elem_num == 0 && t->expire_time == 0) {
        puts("\e[33mWarning!TARN_htable_create(): thread_safe is 0, max_elem_num is 0 and expire_time is 0, "
             "but eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m");
        t->eliminate_type = TARN_HTABLE_FIFO;
    } else {
        puts("\e[33mWarning!TARN_htable_create(): thread_safe is 0, but eliminate_type is LRU!\n"
             "The action is inscrutable if running in multi-thread mode, be careful!\e[0m");
    }
}

// Step 8: 0 to go on, -1 to refuse. Looks at the caller's record, not the defaults.
int copy_complex_key_args(TARN_htable_handle *t, const TARN_htable_create_args *args, int args_size) {
    if (args_size <= kCreateArgsOldMax) return 0; // the older record ends before these fields
    t->complex_key_dup = args->complex_key_dup;
    t->complex_key_free = args->complex_key_free;
    if (!t->complex_key_dup) return 0;
    if (!t->complex_key_free) {
        fputs("Error! Set 'complex_key_dup' but no 'complex_key_free', maybe memory leak!\n ", stderr);
        return -1;
    }
    if (!args->key_comp) {
        fputs("Error! Set 'complex_key_dup' but no 'key_comp',  compare result maybe incorrect!\n ", stderr);
        return -1;
    }
    if (!args->key2index) {
        fputs("Error! Set 'complex_key_dup' but no 'key2index',  HASH index maybe incorrect!\n ", stderr);
        return -1;
    }
    return 0;
}

// Step 9: the locks and time lists. 0, or -1 with nothing made.
int make_create_stripes(TARN_htable_handle *t) {
    if (t->thread_safe > kMaxStripes) {
        printf("\e[33mWarning!thread_safe max value is :%d, set to %d.\e[0m\n", kMaxStripes, kMaxStripes);
        t->thread_safe = kMaxStripes;
    }
    return __TARN_htable_stripes_alloc(t, t->mutex_num, t->recursive != 0);
}

// Undoes a creation refused after the handle was made.
TARN_htable_handle *abandon_create(TARN_htable_handle *t) {
    __TARN_htable_stripes_free(t);
    free(t->bucket_len);
    free(t->bucket);
    free(t->log_path);
    __TARN_htable_handle_release(t);
    return nullptr;
}

} // namespace

extern "C" TARN_htable_handle *TARN_htable_create(const TARN_htable_create_args *args, int args_size) {
    if (check_args_size(args_size) != 0 || !args) return nullptr;
    if (!number_is_2N(args->hash_slot_size)) {
        puts("\e[41mHtable error! hash_slot_size must be power 2!\e[0m");
        return nullptr;
    }
    TARN_htable_handle *t = __TARN_htable_handle_alloc();
    if (!t) return nullptr;
    t->bucket = static_cast<hash_item **>(calloc(args->hash_slot_size, sizeof(hash_item *)));
    t->bucket_len = static_cast<uint8_t *>(calloc(args->hash_slot_size, 1));
    if (!t->bucket || !t->bucket_len) return abandon_create(t);
    t->header_version = static_cast<uint8_t>(args_size);
    t->hash_slot_size = args->hash_slot_size;
    copy_create_args(t, args);
    check_lru_without_locks(t);
    if (copy_complex_key_args(t, args, args_size) != 0) return abandon_create(t);
    if (make_create_stripes(t) != 0) return abandon_create(t);
    t->create_state = kStateCreated;
    t->log_path = __TARN_htable_default_log_path();
    if (!t->log_path) return abandon_create(t);
    t->hash_seed = __find_a_random_big_prime_num();
    return t;
}

extern "C" int TARN_htable_get_elem_num(TARN_htable_handle *table) { return __TARN_htable_get_elem_num(table); }

// ============================================================================
// Hashing
// ============================================================================

namespace {

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t load_le32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v)); // unaligned keys are fine; x86-64 is little-endian
    return v;
}

constexpr uint32_t kMurmurC1 = 0xcc9e2d51;
constexpr uint32_t kMurmurC2 = 0x1b873593;

inline uint32_t murmur_scramble(uint32_t k) { return rotl32(k * kMurmurC1, 15) * kMurmurC2; }

inline uint32_t murmur_fmix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// MurmurHash3 x86 32-bit of p[0..key_len) with seed (murmur3_32_algo, and the
// lookups of a table whose key2index is murmur3_32_algo).
inline uint32_t htable_murmur3(const unsigned char *p, uint32_t key_len, uint32_t seed) {
    const uint32_t blocks = key_len / 4;
    uint32_t h = seed;
    for (uint32_t i = 0; i < blocks; ++i) {
        h ^= murmur_scramble(load_le32(p + 4 * i));
        h = rotl32(h, 13) * 5 + 0xe6546b64;
    }
    const unsigned char *tail = p + 4 * blocks;
    uint32_t k = 0;
    for (uint32_t i = key_len & 3; i > 0; --i) k = (k << 8) | tail[i - 1]; // last byte first
    if (key_len & 3) h ^= murmur_scramble(k);
    return murmur_fmix(h ^ key_len);
}

} // namespace

extern "C" uint32_t BKDR_hash_algo(TARN_htable_handle *, const void *key, uint32_t key_len) {
    return htable_bkdr(static_cast<const unsigned char *>(key), key_len);
}

extern "C" uint32_t APHash_algo(TARN_htable_handle *, const void *key, uint32_t key_len) {
    const auto *p = static_cast<const unsigned char *>(key);
    uint32_t h = 0;
    for (uint32_t i = 0; i < key_len; ++i) {
        if ((i & 1) == 0)
            h ^= (h << 7) ^ p[i] ^ (h >> 3);
        else
            h ^= ~((h << 11) ^ p[i] ^ (h >> 5));
    }
    return h;
}

extern "C" uint32_t murmur3_32_algo(TARN_htable_handle *table, const void *key, uint32_t key_len) {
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

// ============================================================================
// Insert, search and delete
// ============================================================================

namespace {

// The key keeps its bytes inside the item unless a caller's function owns it.
inline bool htable_key_inline(const TARN_htable_handle *t) {
    return !t->complex_key_dup && !(t->header_version > kCreateArgsOldMax && t->complex_key_free);
}

inline void elem_num_add(TARN_htable_handle *t, int64_t delta) {
    if (t->thread_safe) {
        // relaxed: a self-contained count shared by the stripes; it orders nothing
        t->elem_num.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    } else {
        // one thread owns the table: a plain update of the low 32 bits
        uint64_t v = t->elem_num.load(std::memory_order_relaxed);
        uint32_t low = static_cast<uint32_t>(v) + static_cast<uint32_t>(delta);
        t->elem_num.store((v & 0xffffffff00000000ull) | low, std::memory_order_relaxed);
    }
}

// Records one lookup of `steps` in the statistics of the stripe of index (lock held).
inline void record_search(TARN_htable_handle *t, uint32_t index, int32_t steps) {
    htable_stripe *s = htable_stripe_of(t, index);
    // relaxed loads and stores: only the lock holder writes; unlocked readers may lag
    if (steps > s->max_search_times.load(std::memory_order_relaxed))
        s->max_search_times.store(steps, std::memory_order_relaxed);
    s->search_count.store(s->search_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s->search_len_total.store(s->search_len_total.load(std::memory_order_relaxed) + steps,
                              std::memory_order_relaxed);
}

// Key equality of a table with the default comparison and inline key copies:
// the same answer as __default_hash_key_comp(...) == 0, without the calls.
struct DefaultKeyMatch {
    bool operator()(const hash_item *item, const void *key, uint32_t key_len) const {
        return item->key_size == key_len && htable_bytes_equal(hash_item_inline_key(item), key, key_len);
    }
};

// Key equality through the table's key_comp (a caller's function or stored keys
// that are not inline).
struct TableKeyMatch {
    TARN_htable_key_comp_fn key_comp;
    bool operator()(const hash_item *item, const void *key, uint32_t key_len) const {
        return key_comp(item->key, item->key_size, key, key_len) == 0;
    }
};

// Walks chain `item` for the key; *steps grows by 1 per item that does not
// match. Keys that compare equal hash equally, so a differing stored hash rules
// the item out before the comparison.
template <class Match>
hash_item *chain_find(hash_item *item, const void *key, uint32_t key_len, uint32_t hash, Match match,
                      int32_t *steps) {
    for (; item; item = item->next, ++*steps)
        if (item->hash == hash && match(item, key, key_len)) return item;
    return nullptr;
}

hash_item *chain_find(const TARN_htable_handle *t, uint32_t index, const void *key, uint32_t key_len, uint32_t hash,
                      int32_t *steps) {
    hash_item *first = t->bucket[index];
    if (t->key_comp == __default_hash_key_comp && htable_key_inline(t))
        return chain_find(first, key, key_len, hash, DefaultKeyMatch{}, steps);
    return chain_find(first, key, key_len, hash, TableKeyMatch{t->key_comp}, steps);
}

// key2index of the key; the library's own hash functions are computed inline.
inline uint32_t key_hash(TARN_htable_handle *t, const void *key, uint32_t key_len) {
    const auto *p = static_cast<const unsigned char *>(key);
    if (t->key2index == BKDR_hash_algo) return htable_bkdr(p, key_len);
    if (t->key2index == murmur3_32_algo) return htable_murmur3(p, key_len, t->hash_seed);
    return t->key2index(t, key, key_len);
}

// The elimination step, skipped without a call when the table has neither an
// element limit nor an item lifetime (it would return 0 at once).
inline int eliminate_step(TARN_htable_handle *t, uint32_t index) {
    if (!t->max_elem_num && !t->expire_time) return 0;
    return __TARN_hash_eliminate(t, index);
}

} // namespace

hash_item *__TARN_hash_key_search(TARN_htable_handle *table, const void *key, uint32_t key_len, uint32_t hash,
                                  uint32_t index) {
    int32_t steps = 1;
    return chain_find(table, index, key, key_len, hash, &steps);
}

hash_item *__TARN_hash_key_search_with_status_feedback(TARN_htable_handle *table, const void *key,
                                                       uint32_t key_len, uint32_t hash, uint32_t index) {
    int32_t steps = 1;
    hash_item *item = chain_find(table, index, key, key_len, hash, &steps);
    record_search(table, index, steps);
    return item;
}

hash_item *__TARN_hash_alloc_resource(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data,
                                      uint32_t hash, uint32_t index) {
    const bool inline_key = htable_key_inline(table);
    auto *item = static_cast<hash_item *>(malloc(sizeof(hash_item) + (inline_key ? key_len : 0)));
    if (!item) return nullptr;
    if (inline_key) {
        item->key = hash_item_inline_key(item);
        memcpy(item->key, key, key_len);
    } else {
        item->key = table->complex_key_dup ? table->complex_key_dup(key, key_len) : malloc(key_len);
        if (!item->key) {
            free(item);
            return nullptr;
        }
        if (!table->complex_key_dup) memcpy(item->key, key, key_len);
    }
    item->data = data;
    item->key_size = key_len;
    item->hash = hash;
    item->bucket_idx = index;
    item->time = table->expire_time ? __TARN_htable_get_time_now(table) : 0;
    item->prev = item->next = nullptr;
    item->time_link.next = item->time_link.prev = nullptr;
    return item;
}

int __TARN_hash_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    hash_item *first = table->bucket[index];
    item->prev = nullptr;
    item->next = first;
    if (first) first->prev = item;
    htable_bucket_set(table, index, item);
    elem_num_add(table, 1);
    uint8_t &len = table->bucket_len[index];
    if (len < kChainLenMax) ++len;
    return len;
}

void __TARN_hash_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    if (item->prev)
        item->prev->next = item->next;
    else
        htable_bucket_set(table, index, item->next);
    if (item->next) item->next->prev = item->prev;
    elem_num_add(table, -1);
    --table->bucket_len[index]; // modulo 256, whatever its value
}

void __TARN_hash_item_pick(TARN_htable_handle *table, hash_item *item) {
    if (table->header_version > kCreateArgsOldMax && table->complex_key_free)
        table->complex_key_free(item->key, item->key_size);
    else if (item->key != hash_item_inline_key(item))
        free(item->key);
    free(item);
}

void __TARN_hash_free_resource(TARN_htable_handle *table, hash_item *item, TARN_htable_data_free_fn data_free_fn) {
    void *data = item->data;
    TARN_htable_data_free_fn release = data_free_fn ? data_free_fn : table->data_free;
    // Key first, then data, then the record (the data call may not see the item).
    if (table->header_version > kCreateArgsOldMax && table->complex_key_free)
        table->complex_key_free(item->key, item->key_size);
    else if (item->key != hash_item_inline_key(item))
        free(item->key);
    if (release) release(data);
    free(item);
}

void __TARN_hash_del_node(TARN_htable_handle *table, hash_item *item, uint32_t index,
                          TARN_htable_data_free_fn data_free_fn) {
    __TARN_hash_list_delete(table, item, index);
    __TARN_hash_time_list_delete(table, item, index);
    __TARN_hash_free_resource(table, item, data_free_fn);
}

void __TARN_hash_time_list_lru(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    if (table->expire_time) item->time = __TARN_htable_get_time_now(table);
    TARN_list_count_move_tail(htable_time_list_of(table, index), &item->time_link);
}

void __TARN_hash_bucket_lru(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    hash_item *first = table->bucket[index];
    if (first == item) return;
    if (!item->prev) htable_broken("an item that is not first in its chain has no predecessor");
    item->prev->next = item->next;
    if (item->next) item->next->prev = item->prev;
    item->prev = nullptr;
    item->next = first;
    first->prev = item;
    htable_bucket_set(table, index, item);
}

void __TARN_hash_free_all_items(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn) {
    if (!table->bucket) return;
    for (uint32_t i = 0; i < table->hash_slot_size; ++i) {
        for (hash_item *item = table->bucket[i], *next; item; item = next) {
            next = item->next;
            __TARN_hash_free_resource(table, item, data_free_fn);
        }
        table->bucket[i] = nullptr;
    }
}

namespace {

// The part of add that runs inside the stripe (lock held, busy marked).
int add_unlocked(TARN_htable_handle *t, const void *key, uint32_t key_len, void *data, uint32_t hash,
                 uint32_t b) {
    const int eliminated = eliminate_step(t, b);
    if (t->max_elem_num && !eliminated && static_cast<uint32_t>(__TARN_htable_get_elem_num(t)) >= t->max_elem_num)
        return -3;
    if (__TARN_hash_key_search(t, key, key_len, hash, b)) return -5;
    hash_item *item = __TARN_hash_alloc_resource(t, key, key_len, data, hash, b);
    if (!item) return -4;
    const int n = __TARN_hash_list_insert(t, item, b);
    __TARN_hash_time_list_insert(t, item, b);
    return n;
}

// The part of both searches that runs inside the stripe: returns the item or null.
hash_item *search_unlocked(TARN_htable_handle *t, const void *key, uint32_t key_len, uint32_t hash, uint32_t b) {
    eliminate_step(t, b);
    hash_item *item = __TARN_hash_key_search_with_status_feedback(t, key, key_len, hash, b);
    if (item && t->eliminate_type == TARN_HTABLE_LRU) {
        __TARN_hash_time_list_lru(t, item, b);
        __TARN_hash_bucket_lru(t, item, b);
    }
    return item;
}

} // namespace

extern "C" HTABLE_HOT_PATH int TARN_htable_add(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data) {
    if (!table || !key || !htable_is_usable(table)) return -2;
    if (key_len == 0) return -7;
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return -8;
    const int n = add_unlocked(table, key, key_len, data, hash, guard.bucket());
    if (n < 0) return n; // the guard clears the busy mark, then unlocks
    guard.leave_unlock_first();
    if (n > kChainLenExpandTrigger) __TARN_hash_auto_expand(table);
    return n;
}

extern "C" HTABLE_HOT_PATH int TARN_htable_del(TARN_htable_handle *table, const void *key, uint32_t key_len,
                               TARN_htable_data_free_fn data_free_fn) {
    if (!table || !key || !htable_is_usable(table)) return -2;
    if (key_len == 0) return -7;
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return -8;
    hash_item *item = __TARN_hash_key_search(table, key, key_len, hash, guard.bucket());
    if (!item) return -6;
    __TARN_hash_del_node(table, item, guard.bucket(), data_free_fn);
    guard.leave_unlock_first();
    return 0;
}

extern "C" HTABLE_HOT_PATH void *TARN_htable_search(TARN_htable_handle *table, const void *key, uint32_t key_len) {
    if (!table || !htable_is_usable(table)) return nullptr;
    if (!key || key_len == 0) {
        if (htable_screen_print_on(table))
            fputs(key ? "TARN_htable_search() error, Invalid key size!\n" : "TARN_htable_search() error, Invalid args!\n",
                  stderr);
        return nullptr;
    }
    if (table->thread_safe && htable_screen_print_on(table))
        fputs("Warning! Use 'TARN_htable_search' in thread safe mode!\n"
              "\tIf you know this risk and determine to running\n"
              "\tYou should call 'TARN_htable_print_crtl' or 'TARN_htable_set_opt' to close the screen print. \n"
              "\tBut, be careful, good luck!!!\n ",
              stderr);
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return nullptr;
    hash_item *item = search_unlocked(table, key, key_len, hash, guard.bucket());
    return item ? item->data : nullptr; // read under the lock; the guard releases it
}

extern "C" HTABLE_HOT_PATH void *TARN_htable_search_cb(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                       TARN_htable_search_cb_fn cb, void *arg, void **cb_ret) {
    if (!table || !htable_is_usable(table)) return nullptr;
    if (!key || key_len == 0) {
        if (htable_screen_print_on(table)) fputs("TARN_htable_search_cb() error, Invalid args!\n", stderr);
        return nullptr;
    }
    if (!cb && table->thread_safe && htable_screen_print_on(table))
        fprintf(stderr, "TARN_htable_search_cb() warning, thread_safe is %d and 'cb' is NULL!\n",
                static_cast<int>(table->thread_safe));
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return nullptr;
    hash_item *item = search_unlocked(table, key, key_len, hash, guard.bucket());
    void *data = item ? item->data : nullptr;
    if (cb) {
        void *r = cb(data, key, key_len, arg);
        if (cb_ret) *cb_ret = r;
    }
    return data;
}

// ============================================================================
// Elimination and expiry
// ============================================================================

int __TARN_hash_eliminate(TARN_htable_handle *table, uint32_t index) {
    if (!table->max_elem_num && !table->expire_time) return 0; // nothing to enforce
    TARN_list_head *list = htable_time_list_of(table, index);
    if (TARN_list_count_is_empty(list)) return 0;
    hash_item *victim = hash_item_of_node(list->next);
    int reason;
    if (table->max_elem_num &&
        static_cast<uint32_t>(__TARN_htable_get_elem_num(table)) >= table->max_elem_num)
        reason = TARN_HTABLE_REASON_FULL;
    else if (table->expire_time && victim->time + table->expire_time < __TARN_htable_get_time_now(table))
        reason = TARN_HTABLE_REASON_EXPIRED;
    else
        return 0;
    const bool consent = table->expire_notify ? table->expire_notify(victim->data, reason) != 0
                                              : reason == TARN_HTABLE_REASON_EXPIRED;
    if (!consent) return 0;
    __TARN_hash_del_node(table, victim, victim->bucket_idx, nullptr);
    return 1;
}

namespace {

inline uint32_t manual_limit(TARN_htable_handle *t, uint32_t batch_num) {
    const auto count = static_cast<uint32_t>(__TARN_htable_get_elem_num(t));
    return batch_num < count ? batch_num : count;
}

// Removes the oldest item of stripe j, if any; 1 when it removed one.
int del_oldest_of_stripe(TARN_htable_handle *t, uint32_t j, TARN_htable_data_free_fn data_free_fn,
                         uint32_t batch_num, uint32_t *limit) {
    LockOnly lock(t, j);
    if (!lock.locked()) return 0;
    *limit = manual_limit(t, batch_num);
    TARN_list_head *list = &t->stripes[t->thread_safe ? j : 0].time_list;
    if (TARN_list_count_is_empty(list)) return 0;
    hash_item *victim = hash_item_of_node(list->next);
    if (t->expire_notify) t->expire_notify(victim->data, TARN_HTABLE_REASON_MANUAL);
    __TARN_hash_list_delete(t, victim, victim->bucket_idx);
    TARN_list_count_del(list, &victim->time_link);
    __TARN_hash_free_resource(t, victim, data_free_fn);
    return 1;
}

} // namespace

extern "C" int TARN_htable_del_oldest_manual(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn,
                                             uint32_t batch_num) {
    if (!table || !htable_is_usable(table)) return 0;
    uint32_t limit = manual_limit(table, batch_num);
    TableGuard inside(table);
    const uint32_t passes_over = table->mutex_num ? table->mutex_num : 1;
    uint32_t removed = 0;
    while (removed < limit) {
        uint32_t removed_in_pass = 0;
        for (uint32_t j = 0; j < passes_over; ++j)
            removed_in_pass += del_oldest_of_stripe(table, j, data_free_fn, batch_num, &limit);
        if (removed_in_pass == 0) break; // nothing left to take (or no lock could be taken)
        removed += removed_in_pass;
    }
    return static_cast<int>(removed);
}

// ============================================================================
// Iteration
// ============================================================================

int __check_ret_val(int value) {
    const int actions = ((value & TARN_HTABLE_ITER_REMOVE) != 0) + ((value & TARN_HTABLE_ITER_MOVE) != 0) +
                        ((value & TARN_HTABLE_ITER_UNLINK) != 0);
    return actions >= 2 ? -1 : 0;
}

extern "C" int TARN_htable_iterate(TARN_htable_handle *table, TARN_htable_iterate_cb_fn iterate_cb, void *arg) {
    if (!table || !iterate_cb || !htable_is_usable(table)) return -2;
    TableGuard inside(table);
    for (uint32_t i = 0; i < table->hash_slot_size; ++i) {
        LockOnly lock(table, i);
        if (!lock.locked()) continue;
        for (hash_item *item = table->bucket[i], *next; item; item = next) {
            next = item->next; // the callback may delete this item
            iterate_cb(item->key, item->key_size, item->data, arg);
        }
    }
    return 0;
}

namespace {

enum WalkResult { kWalkDone = 0, kWalkStop = -1 };

// Applies the action bits r asked for on item (lock of its stripe held).
// Returns kWalkStop when the walk must end, with *moved set when it moved the item.
int apply_bytime_action_unlocked(TARN_htable_handle *t, TARN_list_head *list, hash_item *item, int iterate_type,
                                 int r, bool *moved) {
    *moved = false;
    if (__check_ret_val(r) == -1 && htable_screen_print_on(t)) fputs("cb_fun return value illegal!\n", stderr);
    if (r & TARN_HTABLE_ITER_MOVE) {
        if (iterate_type != TARN_HTABLE_ITER_FROM_NEWEST && iterate_type != TARN_HTABLE_ITER_FROM_OLDEST) {
            if (htable_screen_print_on(t)) fputs("iterate_type value illegal!\n", stderr);
            return kWalkStop;
        }
        TARN_list_count_del(list, &item->time_link);
        if (iterate_type == TARN_HTABLE_ITER_FROM_NEWEST)
            TARN_list_count_add(list, &item->time_link);
        else
            TARN_list_count_add_tail(list, &item->time_link);
        *moved = true;
    } else if (r & TARN_HTABLE_ITER_REMOVE) {
        __TARN_hash_del_node(t, item, item->bucket_idx, t->data_free);
    } else if (r & TARN_HTABLE_ITER_UNLINK) {
        __TARN_hash_list_delete(t, item, item->bucket_idx);
        __TARN_hash_time_list_delete(t, item, item->bucket_idx);
        __TARN_hash_item_pick(t, item);
    }
    return (r & TARN_HTABLE_ITER_STOP) ? kWalkStop : kWalkDone;
}

// Walks one time list; kWalkStop when the callback stopped it or asked an illegal move.
int walk_time_list_unlocked(TARN_htable_handle *t, TARN_list_head *list, int iterate_type,
                            TARN_htable_iterate_bytime_cb_fn cb_fun, void *arg) {
    TARN_list_node *const head = __TARN_list_as_node(list);
    const bool backwards = iterate_type == TARN_HTABLE_ITER_FROM_NEWEST;
    TARN_list_node *marked = nullptr; // the first item this walk moved: the walk ends there
    TARN_list_node *cur = backwards ? list->prev : list->next;
    while (!TARN_list_count_is_empty(list) && cur != head && cur != marked) {
        TARN_list_node *following = backwards ? cur->prev : cur->next;
        hash_item *item = hash_item_of_node(cur);
        const int r = cb_fun(item->key, item->key_size, item->data, arg);
        bool moved;
        if (apply_bytime_action_unlocked(t, list, item, iterate_type, r, &moved) == kWalkStop) return kWalkStop;
        if (moved && !marked) marked = cur;
        cur = following;
    }
    return kWalkDone;
}

} // namespace

extern "C" int TARN_htable_iterate_bytime(TARN_htable_handle *table, int iterate_type,
                                          TARN_htable_iterate_bytime_cb_fn cb_fun, void *arg) {
    if (!table || !cb_fun || !htable_is_usable(table)) return -2;
    if (table->mutex_num > 1 && htable_screen_print_on(table))
        fprintf(stderr, "thread_safe is:%d, in TARN_htable_iterate_bytime(), the result is not exact!\n",
                static_cast<int>(table->mutex_num));
    TableGuard inside(table);
    const uint32_t lists = htable_time_list_count(table);
    for (uint32_t j = 0; j < lists; ++j) {
        LockOnly lock(table, j);
        if (!lock.locked()) continue;
        if (walk_time_list_unlocked(table, &table->stripes[j].time_list, iterate_type, cb_fun, arg) == kWalkStop)
            return -1;
    }
    return 0;
}

// ============================================================================
// Options and lifecycle
// ============================================================================
//
// A staged table goes born -> set_opt... -> mature -> operations -> destroy.
// Every option has one row in kOptTable, indexed by its THO_* identifier, naming
// its set, get, proc (mature) and free (destroy) handlers or none. set_opt and
// get_opt dispatch through the row; mature calls every proc in row order and
// destroy every free handler in row order, so neither knows which option owns
// which resource. None of this takes a lock: born, set_opt and mature run before
// the handle is shared, destroy after it no longer is; get_opt may run at any
// time, since its readers only read atomics or fields fixed at mature.

namespace {

// Defaults of a born table.
constexpr uint32_t kDefaultSlotSize = 65536;
// A slot count this small or smaller is stored with a collision warning.
constexpr uint32_t kSmallSlotSize = 1023;
// The collide threshold is stored in a byte and read by nothing else.
constexpr uint8_t kDefaultCollideThreshold = 100;
constexpr int kMaxCollideThreshold = 255;
// opt_len of an int option and of a callback option.
constexpr int kIntOptLen = static_cast<int>(sizeof(int));
constexpr int kFnOptLen = static_cast<int>(sizeof(void (*)(void)));
constexpr int kOptCount = THO_AUTO_EXPAND + 1;

struct htable_opt_row {
    int id;
    htable_set_opt_fn set;
    htable_get_opt_fn get;
    htable_proc_opt_fn proc;
    htable_free_opt_fn free;
};

constexpr htable_opt_row kOptTable[kOptCount] = {
    {THO_THREAD_SAFE, __THO_set_opt_thread_safe, nullptr, nullptr, nullptr},
    {THO_MUTEX_NUM, __THO_set_opt_mutex_num, nullptr, __THO_proc_opt_mutex_num, __THO_free_opt_mutex_num},
    {THO_HASH_SLOT_SIZE, __THO_set_opt_slot_size, nullptr, __THO_proc_opt_slot_size, __THO_free_opt_slot_size},
    {THO_MAX_ELE_NUM, __THO_set_opt_max_ele_num, nullptr, nullptr, nullptr},
    {THO_EXPIRE_TIME, __THO_set_opt_expire_time, nullptr, nullptr, nullptr},
    {THO_EXPIRE_TYPE, __THO_set_opt_expire_type, nullptr, nullptr, nullptr},
    {THO_KEY_COMPARE, __THO_set_opt_key_compare, nullptr, nullptr, nullptr},
    {THO_KEY2INDEX, __THO_set_opt_key2index, nullptr, nullptr, nullptr},
    {THO_DATA_FREE, __THO_set_opt_data_free, nullptr, nullptr, nullptr},
    {THO_EXPIRE_NOTIFY, __THO_set_opt_expire_notify, nullptr, nullptr, nullptr},
    {THO_KEY_DUP, __THO_set_opt_key_dup, nullptr, nullptr, nullptr},
    {THO_KEY_FREE, __THO_set_opt_key_free, nullptr, nullptr, nullptr},
    {THO_AUTO_UPDATE_TIME, __THO_set_opt_auto_update_time, nullptr, __THO_proc_opt_auto_update_time,
     __THO_free_opt_auto_update_time},
    {THO_SCREEN_PRINT, __THO_set_opt_screen_print, nullptr, nullptr, nullptr},
    {THO_COLLIDE_THRESHOLD, __THO_set_opt_collide_threshold, nullptr, nullptr, nullptr},
    {THO_RUNTIME_LOG, __THO_set_opt_runtime_log, nullptr, nullptr, __THO_free_opt_runtime_log},
    {THO_MAX_SEARCH_TIMES, nullptr, __THO_get_opt_max_search_times, nullptr, nullptr},
    {THO_AVG_SEARCH_TIMES, nullptr, __THO_get_opt_avg_search_times, nullptr, nullptr},
    {THO_AUTO_EXPAND, __THO_set_opt_auto_expand, __THO_get_opt_auto_expand, __THO_proc_opt_auto_expand, nullptr},
};

constexpr bool opt_rows_in_identifier_order() {
    for (int i = 0; i < kOptCount; ++i)
        if (kOptTable[i].id != i) return false;
    return true;
}
static_assert(opt_rows_in_identifier_order(), "kOptTable must be indexed by option identifier");

// The row of opt_type, or null when no such option exists.
const htable_opt_row *opt_row(int opt_type) {
    if (opt_type < 0 || opt_type >= kOptCount) return nullptr;
    return &kOptTable[opt_type];
}

// Reads an int option's value; false (nothing read) when opt_len is not an int's.
bool read_int_opt(const void *opt_val, int opt_len, int *value) {
    if (opt_len != kIntOptLen) return false;
    memcpy(value, opt_val, sizeof(*value));
    return true;
}

// Reads a callback option: opt_val is the function's address itself.
template <typename Fn>
bool read_fn_opt(const void *opt_val, int opt_len, Fn *fn) {
    static_assert(sizeof(Fn) == sizeof(opt_val));
    if (opt_len != kFnOptLen) return false;
    memcpy(fn, &opt_val, sizeof(*fn));
    return true;
}

// Stores a callback option into field; 0, or -1 for a wrong opt_len.
template <typename Fn>
int set_fn_opt(Fn *field, const void *opt_val, int opt_len) {
    Fn fn;
    if (!read_fn_opt(opt_val, opt_len, &fn)) return -1;
    *field = fn;
    return 0;
}

// Stores an int option narrowed to its field; 0, or -1 for a wrong opt_len.
template <typename Field>
int set_int_opt(Field *field, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    *field = static_cast<Field>(value);
    return 0;
}

// A diagnostic of set_opt, get_opt or mature's LRU check: standard error, only
// while the table's screen printing is on.
void screen_message(const TARN_htable_handle *t, const char *text) {
    if (htable_screen_print_on(t)) fputs(text, stderr);
}

// Mature's LRU check: LRU reorders chains on every hit, which is unsafe to
// share between threads without locks, and pointless with nothing to eliminate.
void mature_check_lru(TARN_htable_handle *t) {
    if (t->eliminate_type != TARN_HTABLE_LRU || t->thread_safe) return;
    if (t->max_elem_num == 0 && t->expire_time == 0) {
        screen_message(t, "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, max_elem_num is 0 and "
                          "expire_time is 0, but eliminate_type is LRU! Reset eliminate_type to FIFO!\e[0m\n");
        t->eliminate_type = TARN_HTABLE_FIFO;
    } else {
        screen_message(t, "\e[33mWarning!TARN_htable_mature(): thread_safe is 0, but eliminate_type is LRU!\n"
                          "The action is inscrutable if running in multi-thread mode, be careful!\e[0m\n");
    }
}

// Calls the proc handlers in row order; 0, or -1 at the first that fails.
int mature_run_procs(TARN_htable_handle *t) {
    for (const htable_opt_row &row : kOptTable)
        if (row.proc && row.proc(t) < 0) return -1;
    return 0;
}

// Releases what the option handlers of a staged table built, in row order.
void destroy_run_frees(TARN_htable_handle *t) {
    for (const htable_opt_row &row : kOptTable)
        if (row.free) row.free(t);
}

// Releases the locks, time lists, buckets and log path of a one-shot table.
void destroy_created_resources(TARN_htable_handle *t) {
    __TARN_htable_stripes_free(t);
    free(t->bucket);
    t->bucket = nullptr;
    free(t->log_path);
    t->log_path = nullptr;
}

} // namespace

void __TARN_htable_set_default_opt(TARN_htable_handle *table) {
    table->hash_slot_size = kDefaultSlotSize;
    table->init_slot_size = kDefaultSlotSize;
    table->thread_safe = 1;
    table->mutex_num = 1;
    table->recursive = 1;
    table->elem_num.store(0, std::memory_order_relaxed); // not shared yet
    table->key_comp = __default_hash_key_comp;
    table->key2index = BKDR_hash_algo;
    table->expire_notify = nullptr;
    table->data_free = nullptr;
    table->complex_key_dup = nullptr;
    table->complex_key_free = nullptr;
    table->max_elem_num = 0;
    table->eliminate_type = TARN_HTABLE_FIFO;
    table->expire_time = 0;
    table->screen_print.store(1, std::memory_order_relaxed); // not shared yet
    table->header_version = static_cast<uint8_t>(kCreateArgsSize);
    table->collide_threshold = kDefaultCollideThreshold;
    table->log_path = __TARN_htable_default_log_path();
    table->auto_expand = 0;
    table->hash_seed = __find_a_random_big_prime_num();
    table->create_state = kStateBorn;
    table->opt_locked = 0;
}

int __THO_set_opt_thread_safe(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    table->thread_safe = static_cast<uint32_t>(value);
    if (value == 0) table->mutex_num = 0;
    return 0;
}

int __THO_set_opt_mutex_num(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    if (value <= 0) {
        puts("Error!Hash mutex number must bigger than zero!");
        return -1;
    }
    if (static_cast<uint32_t>(value) > kMaxStripes) {
        printf("Warning! Max hash mutex num is:%d\n", static_cast<int>(kMaxStripes));
        value = static_cast<int>(kMaxStripes);
    }
    table->mutex_num = static_cast<uint16_t>(value);
    return 0;
}

int __THO_set_opt_slot_size(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    const auto slots = static_cast<uint32_t>(value);
    if (slots <= kSmallSlotSize) printf("Warning! Hash slot size is:%u, maybe more colliding!\n", slots);
    table->hash_slot_size = slots;
    return 0;
}

int __THO_set_opt_max_ele_num(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_int_opt(&table->max_elem_num, opt_val, opt_len);
}

int __THO_set_opt_expire_time(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_int_opt(&table->expire_time, opt_val, opt_len);
}

int __THO_set_opt_expire_type(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    // The byte is stored before it is checked, and stays stored when refused:
    // any value but LRU eliminates in FIFO order.
    if (set_int_opt(&table->eliminate_type, opt_val, opt_len) != 0) return -1;
    if (table->eliminate_type == TARN_HTABLE_FIFO || table->eliminate_type == TARN_HTABLE_LRU) return 0;
    printf("Error! Hash eliminate type invalid: %d\n", static_cast<int>(static_cast<int8_t>(table->eliminate_type)));
    return -1;
}

int __THO_set_opt_key_compare(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->key_comp, opt_val, opt_len);
}

int __THO_set_opt_key2index(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->key2index, opt_val, opt_len);
}

int __THO_set_opt_data_free(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->data_free, opt_val, opt_len);
}

int __THO_set_opt_expire_notify(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->expire_notify, opt_val, opt_len);
}

int __THO_set_opt_key_dup(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->complex_key_dup, opt_val, opt_len);
}

int __THO_set_opt_key_free(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    return set_fn_opt(&table->complex_key_free, opt_val, opt_len);
}

int __THO_set_opt_collide_threshold(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    if (value > kMaxCollideThreshold) return -1; // compared signed: a negative value keeps its low byte
    table->collide_threshold = static_cast<uint8_t>(value);
    return 0;
}

int __THO_proc_opt_mutex_num(TARN_htable_handle *table) {
    // A thread-safe table takes a lock on every operation: it gets at least one.
    if (table->thread_safe && table->mutex_num == 0) table->mutex_num = 1;
    // The locks are built whenever mutex_num is set, even with thread_safe 0
    // (they are then never taken); always recursive, so callbacks may call back in.
    return __TARN_htable_stripes_alloc(table, table->mutex_num, true);
}

int __THO_proc_opt_slot_size(TARN_htable_handle *table) {
    if (table->hash_slot_size == 0) return -1; // a table needs at least one bucket
    table->bucket = static_cast<hash_item **>(calloc(table->hash_slot_size, sizeof(hash_item *)));
    return table->bucket ? 0 : -1;
}

void __THO_free_opt_mutex_num(TARN_htable_handle *table) { __TARN_htable_stripes_free(table); }

void __THO_free_opt_slot_size(TARN_htable_handle *table) {
    free(table->bucket);
    table->bucket = nullptr;
}

extern "C" TARN_htable_handle *TARN_htable_born(void) noexcept {
    TARN_htable_handle *table = __TARN_htable_handle_alloc();
    if (!table) return nullptr;
    __TARN_htable_set_default_opt(table);
    if (!table->log_path) {
        __TARN_htable_handle_release(table);
        return nullptr;
    }
    return table;
}

extern "C" int TARN_htable_set_opt(TARN_htable_handle *table, int opt_type, const void *opt_val,
                                   int opt_len) noexcept {
    if (!table || !opt_val) return -1;
    if (table->create_state == kStateCreated) {
        screen_message(table, "TARN_htable_handle is create by TARN_htable_create(), not support "
                              "TARN_htable_set_opt, \n");
        screen_message(table, "please use TARN_htable_born() API to create TARN_htable_handle!\n");
        return -1;
    }
    if (table->opt_locked) {
        screen_message(table, "Can't call TARN_htable_set_opt() again after TARN_htable_mature!\n");
        return -1;
    }
    const htable_opt_row *row = opt_row(opt_type);
    if (!row) {
        screen_message(table, "opt_type invalid!\n");
        return -1;
    }
    if (!row->set) {
        screen_message(table, "opt_type invalid or not support!\n");
        return -1;
    }
    return row->set(table, opt_type, opt_val, opt_len);
}

extern "C" int TARN_htable_get_opt(TARN_htable_handle *table, int opt_type, void *opt_val, int *opt_len) noexcept {
    if (!table || !opt_val) return -1;
    const htable_opt_row *row = opt_row(opt_type);
    if (!row) {
        screen_message(table, "opt_type invalid!\n");
        return -1;
    }
    if (!row->get) {
        screen_message(table, "opt_type invalid or not support!\n");
        return -1;
    }
    return row->get(table, opt_type, opt_val, opt_len);
}

extern "C" int TARN_htable_mature(TARN_htable_handle *table) noexcept {
    if (!table) return -2;
    if (table->create_state != kStateBorn) {
        puts("Error! This handle is already enabled!");
        return -1;
    }
    if (mature_run_procs(table) != 0) {
        TARN_htable_destroy(table, nullptr);
        return -1;
    }
    mature_check_lru(table);
    table->bucket_len = static_cast<uint8_t *>(calloc(table->hash_slot_size, 1));
    if (!table->bucket_len) { // out of memory: as a failing proc, the handle goes
        TARN_htable_destroy(table, nullptr);
        return -1;
    }
    table->create_state = kStateMatured;
    table->opt_locked = 1;
    return 0;
}

extern "C" int TARN_htable_destroy(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn) noexcept {
    if (!table) return -2;
    __TARN_hash_free_all_items(table, data_free_fn); // no bucket array yet: nothing to do
    if (table->create_state == kStateCreated)
        destroy_created_resources(table);
    else
        destroy_run_frees(table);
    free(table->bucket_len); // the busy counters live in the stripes, gone with them
    table->bucket_len = nullptr;
    __TARN_htable_handle_release(table);
    return 0;
}

// ============================================================================
// Clock
// ============================================================================
//
// A staged table with THO_AUTO_UPDATE_TIME keeps its own clock: a thread that
// refreshes clock->now every kClockTickUs and never moves it backwards, so time
// stamps are a relaxed load instead of a system call. Mature starts the thread
// (a failure fails mature); destroy raises clock->stop, which the thread reads
// once per tick, and joins it before the record is released. No cancellation:
// the thread only ever leaves through its own loop.

#include <signal.h> // pthread_sigmask: the clock thread takes no signals

namespace {

// Period of the clock thread: now trails a new second by at most this much.
constexpr useconds_t kClockTickUs = 10000;

// The system time in seconds, low 32 bits.
uint32_t clock_system_seconds() { return static_cast<uint32_t>(time(nullptr)); }

// Raises now to the system second; never lowers it, so a clock set back leaves
// now at the later value until the system time passes it again. A compare and
// swap, so that no other store of a later value is ever undone.
void clock_refresh(htable_clock *clock) {
    const uint32_t sys = clock_system_seconds();
    // relaxed: now is a self-contained number; nothing else is ordered by it
    uint32_t cur = clock->now.load(std::memory_order_relaxed);
    while (cur < sys &&
           !clock->now.compare_exchange_weak(cur, sys, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

} // namespace

void *__TARN_htable_update_time(void *arg) {
    auto *clock = static_cast<htable_clock *>(arg);
    // relaxed: stop carries no data; the join in the free handler orders the release of the record
    while (!clock->stop.load(std::memory_order_relaxed)) {
        clock_refresh(clock);
        usleep(kClockTickUs);
    }
    return nullptr;
}

int __THO_set_opt_auto_update_time(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    if (opt_val == nullptr || opt_len != static_cast<int>(sizeof(int))) return -1;
    int value;
    memcpy(&value, opt_val, sizeof value);
    htable_clock *fresh = nullptr;
    if (value != 0) {
        fresh = new (std::nothrow) htable_clock(); // value-initialised: now 0, stop false, not started
        if (fresh == nullptr) return -1;
        fresh->enabled = value;
    }
    // Before mature no thread runs on the record being replaced.
    delete table->clock;
    table->clock = fresh;
    return 0;
}

int __THO_proc_opt_auto_update_time(TARN_htable_handle *table) {
    htable_clock *clock = table->clock;
    if (clock == nullptr || clock->enabled == 0) return 0;
    // Set now before the thread runs, so that it only ever moves forward.
    clock->now.store(clock_system_seconds(), std::memory_order_relaxed); // relaxed: see clock_refresh
    // The thread takes no signals: the caller's handlers keep running on the caller's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&clock->thread, nullptr, __TARN_htable_update_time, clock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return -1;
    clock->thread_started = true;
    sched_yield(); // let the clock thread run once
    return 0;
}

void __THO_free_opt_auto_update_time(TARN_htable_handle *table) {
    htable_clock *clock = table->clock;
    if (clock == nullptr) return;
    if (clock->thread_started) {
        clock->stop.store(true, std::memory_order_relaxed); // relaxed: see __TARN_htable_update_time
        pthread_join(clock->thread, nullptr);
    }
    delete clock;
    table->clock = nullptr;
}

// ============================================================================
// Expansion
// ============================================================================
//
// HOW IT WORKS. A doubling replaces bucket, bucket_len and hash_slot_size, so
// it runs only while no operation is inside the table. Two sides meet on the
// table's expanding flag and the stripes' busy counters, all seq_cst:
//
//   operation (enter)                     doubling (__TARN_hash_auto_expand)
//   1. wait while expanding != 0          1. expanding 0 -> 1 (claim); a loser drops its trigger
//   2. hash, index, stripe lock           2. wait until every busy counter reads 0
//   3. busy += 1, then read expanding     3. relink every item (__TARN_hash_item_move)
//   4. set: busy -= 1, unlock, go to 1    4. expanding = 0
//   5. work; unlock; busy -= 1 (leave)
//
// In the single total order of seq_cst operations either the operation's read
// of expanding (3) follows the claim (1), and it backs out, or its busy += 1
// precedes the doubling's read of that counter (2), and the doubling waits for
// it to leave. So once step 2 of the doubling finds every counter at 0 no
// operation is inside and none can get in until step 4. Leaving (busy -= 1)
// releases the operation's writes to the doubling; expanding = 0 releases the
// doubling's writes to every operation that then reads 0 in step 1 or 3.
//
// A thread that is already inside the table (a callback that calls back into
// it) is never turned away and never claims: the doubling waits for its outer
// entry, so waiting for the doubling or claiming one would wait for itself.
//
// With auto_expand 0 each step is one branch on a field that never changes.

namespace {

// Sleep between two looks at expanding by a waiting operation.
constexpr useconds_t kPollSleepUs = 1;
// Looks at the busy counters between two yields of the doubling thread.
constexpr int kBusySpinsPerYield = 64;
// A thread tracks this many tables it is inside at once (nested callbacks);
// deeper nesting works but may wait for a doubling claimed meanwhile.
constexpr int kMaxNestedTables = 4;

// Tables the calling thread is inside, with how many entries deep.
struct inside_entry {
    const TARN_htable_handle *table;
    uint32_t depth;
};
thread_local inside_entry tls_inside[kMaxNestedTables];

inside_entry *inside_find(const TARN_htable_handle *table) {
    for (auto &e : tls_inside)
        if (e.depth != 0 && e.table == table) return &e;
    return nullptr;
}

bool thread_is_inside(const TARN_htable_handle *table) { return inside_find(table) != nullptr; }

void inside_push(const TARN_htable_handle *table) {
    if (inside_entry *e = inside_find(table)) {
        ++e->depth;
        return;
    }
    for (auto &e : tls_inside)
        if (e.depth == 0) {
            e = {table, 1};
            return;
        }
}

void inside_pop(const TARN_htable_handle *table) {
    if (inside_entry *e = inside_find(table)) --e->depth;
}

std::atomic<uint32_t> &busy_counter(TARN_htable_handle *table, uint32_t index) {
    return htable_stripe_of(table, index)->busy;
}

bool expansion_claimed(TARN_htable_handle *table) {
    // seq_cst: the operation's half of the handshake (see HOW IT WORKS); reading 0
    // also acquires the arrays of the last doubling
    return table->expanding.load(std::memory_order_seq_cst) != 0;
}

// The doubling's step 2: spin until no operation is inside any stripe.
void wait_until_quiet(TARN_htable_handle *table) {
    uint32_t n = htable_stripe_count(table);
    for (uint32_t s = 0; s < n; ++s) {
        int spins = 0;
        // seq_cst: the doubling's half of the handshake; reading 0 acquires the
        // writes of every operation that left this stripe
        while (table->stripes[s].busy.load(std::memory_order_seq_cst) != 0)
            if (++spins % kBusySpinsPerYield == 0) sched_yield();
    }
}

// The slot count a doubling of old would reach, or 0 when that is beyond the
// limit: auto_expand times the base, and 32 bits.
uint32_t doubled_slot_size(const TARN_htable_handle *table, uint32_t old) {
    uint64_t doubled = static_cast<uint64_t>(old) * 2;
    if (doubled > UINT32_MAX) return 0;
    if (static_cast<int64_t>(doubled) > static_cast<int64_t>(table->init_slot_size) * table->auto_expand) return 0;
    return static_cast<uint32_t>(doubled);
}

// Test hook: doublings whose allocations are to fail (see htable_test_hooks.h).
std::atomic<int> g_failing_doublings{0};

// One time list taken off its head: its oldest and newest nodes, null when empty.
struct detached_list {
    TARN_list_node *first;
    TARN_list_node *last;
};

// What a doubling allocates before it moves the first item.
struct doubled_arrays {
    hash_item **bucket;   // the new chain heads, all empty
    uint8_t *bucket_len;  // the new chain lengths, all 0
    detached_list *lists; // the old time lists while their items move
};

void free_doubled_arrays(doubled_arrays *a) {
    free(a->bucket);
    free(a->bucket_len);
    free(a->lists);
}

// The new arrays of a doubling to `slots` buckets, or false with nothing allocated.
bool alloc_doubled_arrays(uint32_t slots, uint32_t lists, doubled_arrays *a) {
    // relaxed: a test's own counter, orders nothing
    if (g_failing_doublings.load(std::memory_order_relaxed) > 0) {
        g_failing_doublings.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    a->bucket = static_cast<hash_item **>(calloc(slots, sizeof(hash_item *)));
    a->bucket_len = static_cast<uint8_t *>(calloc(slots, 1));
    a->lists = static_cast<detached_list *>(malloc(sizeof(detached_list) * lists));
    if (a->bucket != nullptr && a->bucket_len != nullptr && a->lists != nullptr) return true;
    free_doubled_arrays(a);
    return false;
}

// A monotonic time in microseconds: the cost of a doubling, unaffected by clock changes.
int64_t steady_microseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes every time list off its head and leaves the heads empty, so that the
// items can be appended to their new lists while the old ones are walked.
void detach_time_lists(TARN_htable_handle *table, detached_list *lists, uint32_t count) {
    for (uint32_t j = 0; j < count; ++j) {
        TARN_list_head *head = &table->stripes[j].time_list;
        lists[j] = TARN_list_count_is_empty(head) ? detached_list{nullptr, nullptr}
                                                  : detached_list{head->next, head->prev};
        TARN_list_count_init_head(head);
    }
}

// The item whose time_link node is (computed, not loaded: usable for a prefetch).
hash_item *item_of_link(TARN_list_node *node) {
    return reinterpret_cast<hash_item *>(reinterpret_cast<char *>(node) - offsetof(hash_item, time_link));
}

// Places one item in the new arrays: its new bucket, that bucket's chain front,
// the end of its stripe's time list.
void place_item(TARN_htable_handle *table, hash_item *item, hash_item **bucket, uint8_t *bucket_len,
                uint32_t slots) {
    uint32_t b = htable_mod(item->hash, slots);
    item->bucket_idx = b;
    item->prev = nullptr;
    item->next = bucket[b];
    if (bucket[b] != nullptr) bucket[b]->prev = item;
    bucket[b] = item;
    if (bucket_len[b] < kChainLenMax) ++bucket_len[b];
    TARN_list_count_add_tail(htable_time_list_of(table, b), &item->time_link);
}

} // namespace

void __TARN_hash_expand_exclusive(TARN_htable_handle *table) {
    if (table->auto_expand == 0) return;
    while (expansion_claimed(table)) {
        if (thread_is_inside(table)) return; // the doubling waits for this thread's outer entry
        sched_yield();
        usleep(kPollSleepUs);
    }
}

int __TARN_htable_attach(TARN_htable_handle *table, uint32_t index) {
    if (table->auto_expand == 0) return 0;
    std::atomic<uint32_t> &busy = busy_counter(table, index);
    busy.fetch_add(1, std::memory_order_seq_cst); // seq_cst: raise first, then read expanding (HOW IT WORKS)
    if (expansion_claimed(table) && !thread_is_inside(table)) {
        busy.fetch_sub(1, std::memory_order_seq_cst); // seq_cst: back out; the doubling may be waiting for it
        return -1;
    }
    inside_push(table);
    return 0;
}

void __TARN_htable_detach(TARN_htable_handle *table, uint32_t index) {
    if (table->auto_expand == 0) return;
    inside_pop(table);
    // seq_cst: leaving releases this operation's writes to the doubling that reads 0
    busy_counter(table, index).fetch_sub(1, std::memory_order_seq_cst);
}

int __TARN_hash_auto_expand(TARN_htable_handle *table) {
    if (table->auto_expand == 0) return -1;
    if (thread_is_inside(table)) return -1; // it would wait for its own entry
    // The slot count only grows: a stale read can only make this test pass.
    if (doubled_slot_size(table, htable_slot_size_load(table)) == 0) return 0;
    if (expansion_claimed(table)) return -1;
    int64_t idle = 0;
    // seq_cst: the claim, the doubling's half of the handshake (HOW IT WORKS)
    if (!table->expanding.compare_exchange_strong(idle, 1, std::memory_order_seq_cst, std::memory_order_seq_cst))
        return -1;
    wait_until_quiet(table);
    __TARN_hash_item_move(table);
    // seq_cst: releases the new arrays to every operation that reads expanding as 0
    table->expanding.store(0, std::memory_order_seq_cst);
    return 0;
}

void __TARN_hash_item_move(TARN_htable_handle *table) {
    uint32_t old_slots = table->hash_slot_size;
    uint32_t new_slots = doubled_slot_size(table, old_slots);
    if (new_slots == 0) return;
    int64_t start = steady_microseconds();
    // Everything is allocated before the first item moves: a failure leaves the table as it was.
    const uint32_t count = htable_time_list_count(table);
    doubled_arrays fresh;
    if (!alloc_doubled_arrays(new_slots, count, &fresh)) return;
    // Relinking keeps every item, so elem_num stays as it is. Old lists in index
    // order, each oldest first: a new list gets its items in that order.
    detach_time_lists(table, fresh.lists, count);
    for (uint32_t j = 0; j < count; ++j) {
        for (TARN_list_node *node = fresh.lists[j].first; node != nullptr;) {
            TARN_list_node *next = node == fresh.lists[j].last ? nullptr : node->next;
            if (next != nullptr) __builtin_prefetch(item_of_link(next), 1); // the walk is a chain of misses
            place_item(table, item_of_link(node), fresh.bucket, fresh.bucket_len, new_slots);
            node = next;
        }
    }
    free(table->bucket);
    free(table->bucket_len);
    free(fresh.lists);
    table->bucket = fresh.bucket;
    table->bucket_len = fresh.bucket_len;
    htable_slot_size_store(table, new_slots);
    long cost = static_cast<long>(steady_microseconds() - start);
    __TARN_hash_log(table, "Finish htable expand, THO_HASH_SLOT_SIZE from %u to %u, time cost %ld us\n", old_slots,
                    new_slots, cost);
}

void __TARN_htable_fail_doubling_allocs(int count) {
    g_failing_doublings.store(count, std::memory_order_relaxed); // relaxed: see alloc_doubled_arrays
}

int __THO_set_opt_auto_expand(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    if (opt_val == nullptr || opt_len != static_cast<int>(sizeof(int))) return -1;
    int value;
    memcpy(&value, opt_val, sizeof value);
    table->auto_expand = value; // widened with its sign
    return 0;
}

int __THO_get_opt_auto_expand(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    if (opt_len == nullptr || *opt_len != static_cast<int>(sizeof(int))) return -1;
    int value = static_cast<int>(table->auto_expand);
    memcpy(opt_val, &value, sizeof value);
    return 0;
}

int __THO_proc_opt_auto_expand(TARN_htable_handle *table) {
    table->init_slot_size = table->hash_slot_size;
    // relaxed: mature runs before the table is shared; the busy counters are the
    // stripes' own, zeroed when the stripes were made
    table->expanding.store(0, std::memory_order_relaxed);
    return 0;
}

// ---- search statistics --------------------------------------------------------

namespace {

struct search_totals {
    int32_t max_steps = 0;
    int64_t count = 0;
    int64_t steps = 0;
};

// Combines the stripes' figures; each may be a little behind a search running now.
search_totals collect_search_totals(const TARN_htable_handle *table) {
    search_totals t;
    if (table->stripes == nullptr) return t; // born, not yet matured
    uint32_t n = htable_stripe_count(table);
    for (uint32_t s = 0; s < n; ++s) {
        const htable_stripe &st = table->stripes[s];
        // relaxed: self-contained counters, read without the stripe lock
        int32_t max_steps = st.max_search_times.load(std::memory_order_relaxed);
        if (max_steps > t.max_steps) t.max_steps = max_steps;
        t.count += st.search_count.load(std::memory_order_relaxed);
        t.steps += st.search_len_total.load(std::memory_order_relaxed);
    }
    return t;
}

} // namespace

int __THO_get_opt_max_search_times(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    if (opt_len == nullptr || *opt_len != static_cast<int>(sizeof(int))) return -1;
    int value = collect_search_totals(table).max_steps;
    memcpy(opt_val, &value, sizeof value);
    return 0;
}

int __THO_get_opt_avg_search_times(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    if (opt_len == nullptr || *opt_len != static_cast<int>(sizeof(double))) return -1;
    search_totals t = collect_search_totals(table);
    double mean = t.count == 0 ? NAN : static_cast<double>(t.steps) / static_cast<double>(t.count);
    memcpy(opt_val, &mean, sizeof mean);
    return 0;
}

// ============================================================================
// Log and printing
// ============================================================================
//
// The runtime log is a text file at log_path that is opened, appended to and
// closed for every line (a doubling writes one), so it may be moved or removed
// between lines. screen_print gates the table's diagnostics on standard error;
// it is one atomic byte that TARN_htable_print_crtl may change at any time.

namespace {

// A log line longer than this, less its terminator, is cut.
constexpr size_t kLogLineBufSize = 1024;

} // namespace

void __TARN_hash_log(TARN_htable_handle *table, const char *fmt, ...) {
    if (table->log_path == nullptr) return;
    FILE *file = fopen(table->log_path, "a+");
    if (file == nullptr) return; // no log, no report: the table goes on as usual
    char line[kLogLineBufSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    fputs(line, file);
    fclose(file);
}

int __THO_set_opt_screen_print(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    if (opt_val == nullptr || opt_len != static_cast<int>(sizeof(int))) return -1;
    int value;
    memcpy(&value, opt_val, sizeof value);
    // relaxed: a self-contained flag, read by htable_screen_print_on
    table->screen_print.store(static_cast<uint8_t>(value), std::memory_order_relaxed);
    return 0;
}

int __THO_set_opt_runtime_log(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    if (opt_val == nullptr || opt_len < 0) return -1;
    auto *path = static_cast<char *>(realloc(table->log_path, static_cast<size_t>(opt_len) + 1));
    if (path == nullptr) return -1; // the old path stays
    memcpy(path, opt_val, static_cast<size_t>(opt_len));
    path[opt_len] = '\0';
    table->log_path = path;
    return 0;
}

void __THO_free_opt_runtime_log(TARN_htable_handle *table) {
    free(table->log_path);
    table->log_path = nullptr;
}

extern "C" void TARN_htable_print_crtl(TARN_htable_handle *table, int flag) noexcept {
    if (table == nullptr) return;
    // relaxed: a self-contained flag; an operation under way may still print once with the old value
    table->screen_print.store(static_cast<uint8_t>(flag), std::memory_order_relaxed);
}
