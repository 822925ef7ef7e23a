// Records of the hash table and their layout assertions.
//
// TARN_htable_handle: read-mostly configuration first (set at creation or mature,
// replaced only by a doubling while no operation is inside), then the element
// count and the expansion flag, each alone on a cache line because every
// thread writes them. Per stripe, one htable_stripe record on its own cache
// line(s): the stripe lock, the stripe's time list, its busy counter and its
// search statistics.
//
// Lock-index rule: for an index b (bucket index or stripe number), when
// thread_safe is non-zero the stripe is b % mutex_num (its lock and its time
// list), otherwise stripe 0, whose lock is never taken. A stripe's lock guards
// the chains of its buckets, their bucket_len bytes, its time list, the items on
// them and its search statistics (which readers may read unlocked).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TARN_htable.h"
#include "TARN_list.h"
#include "node_cast.h"
#include "htable_lock.h"
#include "htable_readers.h"
#include "htable_search_stats.h"
#include "htable_slab.h"
#include "platform.h"

// create_state values: how far the handle has come.
enum htable_create_state : uint8_t {
    kStateBorn = 0,    // TARN_htable_born: options may still be set
    kStateCreated = 1, // TARN_htable_create: ready, options refused
    kStateMatured = 2, // TARN_htable_mature: ready, options refused
};

// One stored key: a 40-byte record followed, in the same allocation, by the
// item's time stamp (4 bytes, only in a table with an item lifetime) and then
// its key: the key bytes themselves, or, when a caller's function owns the key
// (complex_key_dup, complex_key_free), a pointer to it. The accessors below
// find both through the handle. Nothing derivable is stored: an item's bucket
// is its hash modulo the slot count, and a chain predecessor is found by
// walking from the chain head (chains are a few items long).
// The time-list node comes first, so a node's address is its item's; what a
// lookup reads (next, data, hash, key_size, the inline key) follows in one run.
struct hash_item {
    TARN_list_node time_link; // the stripe's time list
    hash_item *next;          // bucket chain, singly linked
    void *data;               // the caller's data, never looked into
    uint32_t hash;            // full key2index result: compared before key_comp, re-bucketed by a doubling
    uint32_t key_size;        // key length as inserted
};
static_assert(sizeof(hash_item) == 40, "an item with a 16-byte key takes 56 bytes");

// The item a time-list node belongs to (computed, not loaded: usable for a prefetch).
static inline hash_item *hash_item_of_node(TARN_list_node *node) {
    return tarn::record_of<hash_item, offsetof(hash_item, time_link)>(node);
}

// One lock stripe. Everything but busy is guarded by lock (when thread_safe).
// The first cache line holds what every search writes (the lock, the busy
// counter, the statistics), so a search dirties one line of the stripe; the
// time list, which only inserts, deletes and walks change, follows.
struct alignas(tarn::kCacheLine) htable_stripe {
    htable_stripe_lock lock; // initialised for the first mutex_num stripes only
    // Operations inside the table on this stripe; raised and lowered by atomic
    // read-modify-writes from any thread (the expansion handshake, see attach).
    std::atomic<uint32_t> busy;
    // Search statistics of the searches under the lock: written only by the
    // lock holder, read unlocked by get_opt.
    htable_search_stats stats;
    alignas(tarn::kCacheLine) TARN_list_head time_list; // items of this stripe's buckets, oldest first
    // Non-zero while the lock holder runs a callback that may call back into the
    // table while the holder keeps pointers to this stripe's items (an elimination
    // asking about its victim, a walk of the stripe's chains or time list): the
    // operations made meanwhile skip their elimination step, which could remove
    // those items. Guarded by lock; on the time list's line, which elimination reads.
    uint8_t items_held;
    htable_slab slab; // memory of this stripe's items
};
static_assert(offsetof(htable_stripe, stats) + sizeof(htable_search_stats) <= tarn::kCacheLine,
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
    hash_item **bucket; // hash_slot_size chain heads
    uint32_t max_elem_num;
    uint8_t eliminate_type;
    std::atomic<uint8_t> screen_print; // changed by TARN_htable_print_crtl at any time: relaxed loads and stores
    uint8_t header_version;
    uint8_t create_state;
    uint32_t expire_time;
    uint8_t opt_locked;
    uint8_t collide_threshold;
    uint16_t mutex_num;
    // Item layout, fixed when the table becomes usable (htable_item_layout_init):
    // whether keys are kept inside the items, and where an item's key starts.
    uint8_t item_key_inline;
    uint8_t item_key_offset;
    // Non-zero when a search is nothing but a chain walk under the stripe lock:
    // the default key comparison on inline keys, no element limit, no item
    // lifetime, no LRU moves and no doubling (htable_item_layout_init sets it).
    uint8_t plain_lookup;
    // Set once a chain has held more than 255 items, so that its bucket_len byte
    // may no longer be its length (ruled_out_unwalked in TARN_htable.cpp).
    std::atomic<uint8_t> chain_saturated;
    // Non-null when TARN_htable_search walks without the stripe lock: a plain
    // table with locks (htable_readers.h); the walking threads' records.
    htable_reader_set *readers;
    // max(mutex_num, 1) stripes: the locks (mutex_num of them initialised), the
    // time lists, the busy counters and the search statistics.
    htable_stripe *stripes;
    TARN_htable_key_dup_fn complex_key_dup;
    TARN_htable_key_free_fn complex_key_free;
    htable_clock *clock;
    int64_t auto_expand;
    uint8_t *bucket_len; // hash_slot_size chain lengths, saturating at 255
    uint32_t init_slot_size;
    uint32_t hash_seed;
    char *log_path;

    // Chunks for the stripes' slabs; its own lock.
    htable_item_pool pool;

    // Item count: every insert and delete of every stripe writes it.
    alignas(tarn::kCacheLine) std::atomic<uint64_t> elem_num;
    // Non-zero while a doubling is claimed or running (see __TARN_htable_attach).
    alignas(tarn::kCacheLine) std::atomic<int64_t> expanding;
    // Advanced each time a claim ends; the futex word that operations held back
    // by a claim sleep on (__TARN_hash_expand_exclusive).
    std::atomic<uint32_t> expand_done;
};
