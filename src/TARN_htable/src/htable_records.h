// Records of the hash table and the internal functions its sections share.
//
// TARN_htable_handle: read-mostly configuration first (set at creation or mature,
// replaced only by a doubling while no operation is inside), then the element
// count and the expansion flag, each alone on a cache line because every
// thread writes them. Per stripe, one htable_stripe record on its own cache
// line(s): the stripe mutex, the stripe's time list, its busy counter and its
// search statistics.
//
// Lock-index rule: for an index b (bucket index or stripe number), when
// thread_safe is non-zero the stripe is b % mutex_num (its mutex and its time
// list), otherwise stripe 0, whose mutex is never taken. A stripe's mutex guards
// the chains of its buckets, their bucket_len bytes, its time list, the items on
// them and its search statistics (which readers may read unlocked).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TARN_htable.h"
#include "list_steps.h"

// Most mutexes (and time lists) a table has: bounds the memory of a table.
inline constexpr uint32_t kMaxStripes = 1024;
// bucket_len counts up to this and stays there.
inline constexpr uint8_t kChainLenMax = 255;
// An insert whose chain becomes longer than this tries a doubling.
inline constexpr uint8_t kChainLenExpandTrigger = 30;
// sizeof(TARN_htable_create_args) of the current record; smaller is an older record.
inline constexpr int kCreateArgsSize = 72;
// Record sizes above this carry complex_key_dup and complex_key_free.
inline constexpr int kCreateArgsOldMax = 71;
// Byte a released handle is filled with, so a use after destroy shows.
inline constexpr unsigned char kHandlePoisonByte = 0xFE;
// Size of the buffer the default log path is formatted into (at most 127 characters kept).
inline constexpr size_t kLogPathBufSize = 128;
inline constexpr size_t kCacheLine = 64;

// create_state values.
inline constexpr uint8_t kStateBorn = 0;
inline constexpr uint8_t kStateCreated = 1;
inline constexpr uint8_t kStateMatured = 2;

// One stored key. With no complex_key_dup the key bytes follow the record in the
// same allocation (key points right behind it); see __TARN_hash_alloc_resource.
// 64 bytes, so that an item with a key of up to 8 bytes takes an 80-byte heap
// chunk. The time-list node comes first: a node's address is its item's. What a
// lookup reads (data, next, hash, key_size) sits right before the inline key
// bytes; the links that only inserts, deletes and walks by time use come first.
struct hash_item {
    TARN_list_node time_link; // the stripe's time list
    hash_item *prev;          // bucket chain
    uint32_t bucket_idx;      // hash % hash_slot_size at the last placement
    uint32_t time;            // insertion or last LRU touch, seconds; set only when expire_time != 0
    void *key;                // the item's own key: inline copy, separate copy or complex_key_dup result
    void *data;               // the caller's data, never looked into
    hash_item *next;          // bucket chain
    uint32_t hash;            // full key2index result: compared before key_comp, re-bucketed by a doubling
    uint32_t key_size;        // key length as inserted
};
static_assert(sizeof(hash_item) == 64, "an item with an 8-byte key fits an 80-byte heap chunk");

// Where an item's inline key copy lives.
static inline void *hash_item_inline_key(hash_item *item) { return item + 1; }
static inline const void *hash_item_inline_key(const hash_item *item) { return item + 1; }
// The item a time-list node belongs to: the node is the item's first member.
static inline hash_item *hash_item_of_node(TARN_list_node *node) {
    static_assert(offsetof(hash_item, time_link) == 0);
    return reinterpret_cast<hash_item *>(node);
}

// One lock stripe. Everything but busy is guarded by lock (when thread_safe).
// The first cache line holds what every search writes (the mutex, the busy
// counter, the statistics), so a search dirties one line of the stripe; the
// time list, which only inserts, deletes and walks change, follows.
struct alignas(kCacheLine) htable_stripe {
    pthread_mutex_t lock;      // initialised for the first mutex_num stripes only
    // Operations inside the table on this stripe; raised and lowered by atomic
    // read-modify-writes from any thread (the expansion handshake, see attach).
    std::atomic<uint32_t> busy;
    // Search statistics: written only by the lock holder with a relaxed load and
    // store (no read-modify-write needed under the lock), read unlocked by
    // get_opt, which combines all stripes (max of maxima, sums of sums).
    std::atomic<int32_t> max_search_times;
    std::atomic<int64_t> search_count;
    std::atomic<int64_t> search_len_total;
    alignas(kCacheLine) TARN_list_head time_list; // items of this stripe's buckets, oldest first
};
static_assert(offsetof(htable_stripe, search_len_total) + sizeof(int64_t) <= kCacheLine,
              "a search writes one cache line of its stripe");

// The clock of a staged table with THO_AUTO_UPDATE_TIME on.
struct htable_clock {
    int32_t enabled;           // the non-zero option value; written before mature only
    std::atomic<uint32_t> now; // cached seconds; written by the clock thread, read relaxed by every operation
    pthread_t thread;          // valid when thread_started
    bool thread_started;       // written by mature and destroy only
    std::atomic<bool> stop;    // asks the clock thread to end
};

struct TARN_htable_handle {
    // Configuration. Read by every operation without a lock; written before the
    // table is shared, or by a doubling while no operation is inside.
    uint32_t hash_slot_size; // read through htable_slot_size_load() before an operation is inside
    uint32_t thread_safe;
    uint32_t recursive;
    TARN_htable_key_comp_fn key_comp;
    TARN_htable_key2index_fn key2index;
    TARN_htable_expire_notify_fn expire_notify;
    TARN_htable_data_free_fn data_free;
    hash_item **bucket;      // hash_slot_size chain heads
    uint32_t max_elem_num;
    uint8_t eliminate_type;
    std::atomic<uint8_t> screen_print; // changed by TARN_htable_print_crtl at any time: relaxed loads and stores
    uint8_t header_version;
    uint8_t create_state;
    uint32_t expire_time;
    uint8_t opt_locked;
    uint8_t collide_threshold;
    uint16_t mutex_num;
    // max(mutex_num, 1) stripes: the locks (mutex_num of them initialised), the
    // time lists, the busy counters and the search statistics.
    htable_stripe *stripes;
    TARN_htable_key_dup_fn complex_key_dup;
    TARN_htable_key_free_fn complex_key_free;
    htable_clock *clock;
    int64_t auto_expand;
    uint8_t *bucket_len;     // hash_slot_size chain lengths, saturating at 255
    uint32_t init_slot_size;
    uint32_t hash_seed;
    char *log_path;

    // Item count: every insert and delete of every stripe writes it.
    alignas(kCacheLine) std::atomic<uint64_t> elem_num;
    // Non-zero while a doubling is claimed or running (see __TARN_htable_attach).
    alignas(kCacheLine) std::atomic<int64_t> expanding;
};

// ---- small inline helpers -------------------------------------------------

// Number of stripe records allocated.
static inline uint32_t htable_stripe_count(const TARN_htable_handle *t) { return t->mutex_num ? t->mutex_num : 1; }
// Number of time lists in use: the lock-index rule maps everything to 0 without locking.
static inline uint32_t htable_time_list_count(const TARN_htable_handle *t) {
    return t->thread_safe ? t->mutex_num : 1;
}
// index % n, with a mask when n is a power of two (the usual case): a division
// costs more than the rest of the index arithmetic of an operation.
static inline uint32_t htable_mod(uint32_t index, uint32_t n) {
    return (n & (n - 1)) == 0 ? index & (n - 1) : index % n;
}
// The lock-index rule.
static inline uint32_t htable_stripe_index(const TARN_htable_handle *t, uint32_t index) {
    return t->thread_safe ? htable_mod(index, t->mutex_num) : 0;
}
static inline htable_stripe *htable_stripe_of(const TARN_htable_handle *t, uint32_t index) {
    return &t->stripes[htable_stripe_index(t, index)];
}
static inline TARN_list_head *htable_time_list_of(const TARN_htable_handle *t, uint32_t index) {
    return &htable_stripe_of(t, index)->time_list;
}
// Operations of Parts "insert/search/delete", elimination and iteration refuse a
// staged table that has not matured: it has no buckets or locks yet.
static inline bool htable_is_usable(const TARN_htable_handle *t) { return t->create_state != kStateBorn; }
static inline bool htable_screen_print_on(const TARN_htable_handle *t) {
    return t->screen_print.load(std::memory_order_relaxed) != 0; // a self-contained flag: no ordering
}
// hash_slot_size read by an operation that is not yet inside the table, while a
// doubling may be storing it (it stores through htable_slot_size_store).
static inline uint32_t htable_slot_size_load(TARN_htable_handle *t) {
    // relaxed: the value is re-checked once the operation is inside (after attach)
    return std::atomic_ref<uint32_t>(t->hash_slot_size).load(std::memory_order_relaxed);
}
static inline void htable_slot_size_store(TARN_htable_handle *t, uint32_t v) {
    // relaxed: publication to operations is ordered by the store of expanding = 0
    std::atomic_ref<uint32_t>(t->hash_slot_size).store(v, std::memory_order_relaxed);
}

// ---- default hash and key comparison, inlined into the lookups ---------------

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

// Chain heads. Writers hold the stripe lock; an operation about to take the lock
// may peek at the head of its bucket to start fetching the first item, so the
// head is read and written atomically (relaxed: the stripe lock orders the chains
// for everything that uses them; the peek is only a prefetch hint).
static inline hash_item *htable_bucket_peek(const TARN_htable_handle *t, uint32_t b) {
    return std::atomic_ref<hash_item *>(t->bucket[b]).load(std::memory_order_relaxed);
}
static inline void htable_bucket_set(TARN_htable_handle *t, uint32_t b, hash_item *item) {
    std::atomic_ref<hash_item *>(t->bucket[b]).store(item, std::memory_order_relaxed);
}

// ---- records and locks (shared helpers) ------------------------------------
int number_is_2N(uint32_t n);
int __TARN_hash_mutex_lock(TARN_htable_handle *table, uint32_t index);
int __TARN_hash_mutex_unlock(TARN_htable_handle *table, uint32_t index);
int __TARN_hash_time_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_time_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index);
uint32_t __TARN_htable_get_time_now(TARN_htable_handle *table);
int __TARN_htable_get_elem_num(TARN_htable_handle *table);
// A zero-initialised handle (all atomics 0), or null when out of memory.
TARN_htable_handle *__TARN_htable_handle_alloc(void);
// Fills the handle with kHandlePoisonByte and frees it; owned resources must be gone.
void __TARN_htable_handle_release(TARN_htable_handle *table);
// Allocates max(mutex_count, 1) stripes with empty time lists and zero counters and
// initialises mutex_count mutexes (recursive ones when recursive) into table->stripes.
// Returns 0, or -1 with nothing left behind (mutexes already made destroyed in order).
int __TARN_htable_stripes_alloc(TARN_htable_handle *table, uint32_t mutex_count, bool recursive);
// Destroys the first table->mutex_num mutexes and frees the stripes (null is fine).
void __TARN_htable_stripes_free(TARN_htable_handle *table);
// A heap copy of "./log/htable_runtime_<pid>_<sec>.<usec>.log", or null.
char *__TARN_htable_default_log_path(void);

// ---- hashing -----------------------------------------------------------------
int __default_hash_key_comp(const void *key1, uint32_t len1, const void *key2, uint32_t len2);
int __is_Prime(uint32_t n);
uint32_t __find_a_random_big_prime_num(void);

// ---- insert, search and delete (caller holds the stripe lock of index) ------
hash_item *__TARN_hash_key_search(TARN_htable_handle *table, const void *key, uint32_t key_len, uint32_t hash,
                                  uint32_t index);
hash_item *__TARN_hash_key_search_with_status_feedback(TARN_htable_handle *table, const void *key,
                                                       uint32_t key_len, uint32_t hash, uint32_t index);
hash_item *__TARN_hash_alloc_resource(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data,
                                      uint32_t hash, uint32_t index);
int __TARN_hash_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_free_resource(TARN_htable_handle *table, hash_item *item, TARN_htable_data_free_fn data_free_fn);
void __TARN_hash_item_pick(TARN_htable_handle *table, hash_item *item);
void __TARN_hash_del_node(TARN_htable_handle *table, hash_item *item, uint32_t index,
                          TARN_htable_data_free_fn data_free_fn);
void __TARN_hash_time_list_lru(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_bucket_lru(TARN_htable_handle *table, hash_item *item, uint32_t index);
// Releases every item of every chain (no lock, no count or time-list update): destroy's first step.
void __TARN_hash_free_all_items(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn);

// ---- elimination and expiry --------------------------------------------------
int __TARN_hash_eliminate(TARN_htable_handle *table, uint32_t index);

// ---- iteration -----------------------------------------------------------------
int __check_ret_val(int value);

// ---- options and lifecycle ----------------------------------------------------
typedef int (*htable_set_opt_fn)(TARN_htable_handle *table, int opt_type, const void *opt_val, int opt_len);
typedef int (*htable_get_opt_fn)(TARN_htable_handle *table, int opt_type, void *opt_val, int *opt_len);
typedef int (*htable_proc_opt_fn)(TARN_htable_handle *table);
typedef void (*htable_free_opt_fn)(TARN_htable_handle *table);

void __TARN_htable_set_default_opt(TARN_htable_handle *table);
int __THO_set_opt_thread_safe(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_mutex_num(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_slot_size(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_max_ele_num(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_expire_time(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_expire_type(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_key_compare(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_key2index(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_data_free(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_expire_notify(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_key_dup(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_key_free(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_collide_threshold(TARN_htable_handle *, int, const void *, int);
int __THO_proc_opt_mutex_num(TARN_htable_handle *);
int __THO_proc_opt_slot_size(TARN_htable_handle *);
void __THO_free_opt_mutex_num(TARN_htable_handle *);
void __THO_free_opt_slot_size(TARN_htable_handle *);

// ---- clock -----------------------------------------------------------------------
void *__TARN_htable_update_time(void *clock);
int __THO_set_opt_auto_update_time(TARN_htable_handle *, int, const void *, int);
int __THO_proc_opt_auto_update_time(TARN_htable_handle *);
void __THO_free_opt_auto_update_time(TARN_htable_handle *);

// ---- expansion and search statistics ------------------------------------------------
//
// Handshake between an operation and a doubling (both sides seq_cst, so at
// least one side sees the other):
//   operation: __TARN_hash_expand_exclusive (wait while expanding), take the
//     stripe lock, __TARN_htable_attach: raise the stripe's busy counter, then
//     read expanding; when set, lower the counter again and return -1, and the
//     operation releases its lock and starts over from the wait.
//   doubling:  raise expanding (claim), then wait until every busy counter reads 0.
// With auto_expand 0 the three calls return at once (attach returns 0).
void __TARN_hash_expand_exclusive(TARN_htable_handle *table);
int __TARN_htable_attach(TARN_htable_handle *table, uint32_t index); // 0 inside, -1 backed out
void __TARN_htable_detach(TARN_htable_handle *table, uint32_t index);
int __TARN_hash_auto_expand(TARN_htable_handle *table);
void __TARN_hash_item_move(TARN_htable_handle *table);
int __THO_set_opt_auto_expand(TARN_htable_handle *, int, const void *, int);
int __THO_get_opt_auto_expand(TARN_htable_handle *, int, void *, int *);
int __THO_get_opt_max_search_times(TARN_htable_handle *, int, void *, int *);
int __THO_get_opt_avg_search_times(TARN_htable_handle *, int, void *, int *);
int __THO_proc_opt_auto_expand(TARN_htable_handle *);

// ---- log and printing -------------------------------------------------------------
void __TARN_hash_log(TARN_htable_handle *table, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int __THO_set_opt_screen_print(TARN_htable_handle *, int, const void *, int);
int __THO_set_opt_runtime_log(TARN_htable_handle *, int, const void *, int);
void __THO_free_opt_runtime_log(TARN_htable_handle *);
