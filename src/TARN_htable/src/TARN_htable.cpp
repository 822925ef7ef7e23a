// Hash table: byte-string keys to caller-owned data pointers. This file holds
// the operations (add, del, the searches, elimination and expiry,
// del_oldest_manual, both iterations) and the life of an item: its allocation,
// its key copy, its links on a bucket chain and on its stripe's time list.
//
// Records (htable_records.h): the handle, one hash_item per key (its key copy in
// the same allocation unless complex_key_dup is set), one htable_stripe per lock.
// A bucket is a singly linked chain of items, newest (or, under LRU, most
// recently found) first; every item is also on its stripe's time list, oldest
// first, which elimination, expiry and iteration by time consume.
//
// Locks: bucket b belongs to stripe b % mutex_num (stripe 0 and no locking when
// thread_safe is 0). The stripe lock guards the stripe's chains, their
// bucket_len bytes, its time list, its items and its search statistics. No
// operation holds two stripe locks; whole-table operations take them one at a
// time. elem_num is one table-wide atomic; busy counters and expanding form the
// handshake with automatic doubling (htable_guard.h, htable_expand.cpp).
//
// Elsewhere: creation, options, mature, destroy and the log in
// htable_lifecycle.cpp; the exported hashes in htable_hash.cpp; the clock thread
// in htable_clock.cpp; the doubling in htable_expand.cpp; item memory (slabs) in
// htable_slab.cpp; the stripe lock in htable_lock.h.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "byte_copy.h"
#include "htable_guard.h"
#include "htable_hash.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"
#include "list_steps.h"

extern "C" {
const int TARN_HTABLE_VERSION_INT = 20171113;
const char *TARN_htable_version_VERSION_20171113 = "TARN_htable_version_VERSION_20171113";
}

// ============================================================================
// Time stamps and time lists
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

// The time lists are counted lists; their two commonest changes take the link
// steps here rather than a call into the list functions.
int __TARN_hash_time_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    TARN_list_head *list = htable_time_list_of(table, index);
    TARN_list_node *head = __TARN_list_as_node(list);
    __TARN_list_count_add(&item->time_link, head->prev, head);
    __TARN_list_count_inc(&list->count);
    return 0;
}

void __TARN_hash_time_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    __TARN_list_count_del_entry(&item->time_link);
    __TARN_list_count_dec(&htable_time_list_of(table, index)->count);
}

uint32_t __TARN_htable_get_time_now(TARN_htable_handle *table) {
    const htable_clock *clock = table->clock;
    if (clock && clock->enabled) return clock->now.load(std::memory_order_relaxed); // a self-contained number
    uint32_t (*now_fn)(void) = g_time_source.load(std::memory_order_relaxed);       // see the setter
    if (now_fn) return now_fn();
    return static_cast<uint32_t>(time(nullptr));
}

// The entry points of insert, search and delete inline every step they take from
// this file (lookup, statistics, elimination check), so that an operation is one
// function around the lock.
#define HTABLE_HOT_PATH __attribute__((flatten))

// ============================================================================
// Insert, search and delete
// ============================================================================

namespace {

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

// Records one lookup of `steps` in the statistics of stripe s (its lock held).
inline void record_search(htable_stripe *s, int32_t steps) { s->stats.record(steps); }

inline void record_search(TARN_htable_handle *t, uint32_t index, int32_t steps) {
    record_search(htable_stripe_of(t, index), steps);
}

// Key equality of a table with the default comparison and inline key copies:
// the same answer as __default_hash_key_comp(...) == 0, without the calls.
struct DefaultKeyMatch {
    size_t key_offset; // htable_key_offset of the table
    bool operator()(const hash_item *item, const void *key, uint32_t key_len) const {
        return item->key_size == key_len && htable_bytes_equal(htable_item_bytes(item, key_offset), key, key_len);
    }
};

// Key equality through the table's key_comp (a caller's function or stored keys
// that are not inline).
struct TableKeyMatch {
    const TARN_htable_handle *table;
    bool operator()(const hash_item *item, const void *key, uint32_t key_len) const {
        return table->key_comp(htable_item_key(table, item), item->key_size, key, key_len) == 0;
    }
};

// Walks the chain that starts at *link for the key and returns the link that
// points to its item (the bucket head or the predecessor's next), or null;
// *steps grows by 1 per item that does not match. Keys that compare equal hash
// equally, so a differing stored hash rules the item out before the comparison.
// An item is compared before its successor is looked at: a key found first on
// its chain (the usual hit) takes no branch on whether a successor exists, a
// branch the processor cannot guess before the item arrives from memory.
template <class Match>
__attribute__((always_inline)) inline hash_item **chain_find(hash_item **link, const void *key, uint32_t key_len,
                                                             uint32_t hash, Match match, int32_t *steps) {
    for (hash_item *item; (item = htable_link_item(link)) != nullptr; link = &item->next, ++*steps)
        if (item->hash == hash && match(item, key, key_len)) return link;
    return nullptr;
}

// True when the summary of chain index rules the hash out (htable_chain_head.h):
// the key is not there, and *steps grows by the chain's length as a walk would
// have made it: 0 for an empty chain, else the head's length bits for a chain
// shorter than 7 and the chain's bucket_len byte for a longer one. The byte, and
// so the bits, are the length while no chain of the table has held more than 255
// items; after one has, every lookup walks its chain.
inline bool ruled_out_unwalked(const TARN_htable_handle *t, uint32_t index, uint32_t hash, int32_t *steps) {
    const uintptr_t head = htable_link_word(&t->bucket[index]);
    if (head & htable_hash_mark(hash)) return false;
    // An empty chain's word is 0, so its length bits count 0 steps: no branch
    // on whether the chain is empty, which the processor could not guess.
    // relaxed: set under the stripe lock of the chain that went past 255, which
    // the lookups of that chain hold too; other chains' bytes stay exact
    if (t->chain_saturated.load(std::memory_order_relaxed)) return false;
    const uint32_t bits = htable_head_len(head);
    *steps += static_cast<int32_t>(bits < kHeadLenMask ? bits : htable_chain_len(t, index));
    return true;
}

// chain_find on chain index, unless its summary rules the key out.
template <class Match>
__attribute__((always_inline)) inline hash_item **chain_lookup(const TARN_htable_handle *t, uint32_t index,
                                                               const void *key, uint32_t key_len, uint32_t hash,
                                                               Match match, int32_t *steps) {
    if (ruled_out_unwalked(t, index, hash, steps)) return nullptr;
    return chain_find(&t->bucket[index], key, key_len, hash, match, steps);
}

hash_item **chain_find(TARN_htable_handle *t, uint32_t index, const void *key, uint32_t key_len, uint32_t hash,
                       int32_t *steps) {
    if (t->key_comp == __default_hash_key_comp && htable_key_inline(t))
        return chain_lookup(t, index, key, key_len, hash, DefaultKeyMatch{htable_key_offset(t)}, steps);
    return chain_lookup(t, index, key, key_len, hash, TableKeyMatch{t}, steps);
}

// The link of chain index that points to item; the item must be on that chain.
hash_item **chain_link_of(TARN_htable_handle *t, uint32_t index, const hash_item *item) {
    for (hash_item **link = &t->bucket[index]; hash_item *at = htable_link_item(link); link = &at->next)
        if (at == item) return link;
    htable_broken("an item is missing from the chain of its bucket");
}

// Takes the item *link points to off chain index and updates the counts.
void chain_unlink_at(TARN_htable_handle *t, hash_item **link, uint32_t index) {
    htable_link_set(link, htable_link_item(link)->next);
    elem_num_add(t, -1);
    const auto len = static_cast<uint8_t>(htable_chain_len(t, index) - 1); // modulo 256
    htable_chain_len_store(t, index, len);
    htable_head_len_store(&t->bucket[index], len);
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

namespace {

// Memory for an item of `bytes` bytes on bucket index: a slot of its stripe's
// slab (that stripe's lock held), or a heap block for a large item.
void *item_memory_alloc(TARN_htable_handle *t, uint32_t index, size_t bytes) {
    const size_t slot = htable_slab_slot_size(bytes);
    if (slot == 0) {
        void *item = malloc(htable_round_up8(bytes));  // a walk without the lock reads whole 8-byte words of the key
        if (item && !htable_item_address_fits(item)) { // a chain head could not hold it
            free(item);
            return nullptr;
        }
        return item;
    }
    htable_slab *slab = &htable_stripe_of(t, index)->slab;
    if (t->readers && htable_slab_retired(slab)) htable_slab_age(slab, htable_readers_epoch(t->readers));
    return htable_slab_alloc(&t->pool, slab, slot);
}

// Gives an item's memory back: to the slab of its bucket's stripe, whose lock
// the caller holds, or to the heap. The item is off its chain already; in a
// table whose searches walk without the lock, a walk that reached it before
// may still read it, so it is retired until a grace period has passed
// (htable_readers.h); a stripe holding many asks for one.
void item_memory_free(TARN_htable_handle *t, hash_item *item) {
    const size_t bytes = htable_item_size(t, item->key_size);
    const size_t slot = htable_slab_slot_size(bytes);
    htable_slab *slab = &htable_stripe_of(t, htable_item_bucket(t, item))->slab;
    if (t->readers) {
        htable_slab_retire(slab, item, slot, htable_readers_epoch(t->readers));
        if (htable_slab_retired(slab) >= kRetiredSlots) htable_readers_ask_grace();
    } else if (slot == 0) {
        free(item);
    } else {
        htable_slab_free(slab, item, slot);
    }
}

// The link to the key's item on chain index, or null; the statistics are not touched.
hash_item **key_link(TARN_htable_handle *t, const void *key, uint32_t key_len, uint32_t hash, uint32_t index) {
    int32_t steps = 1;
    return chain_find(t, index, key, key_len, hash, &steps);
}

// The same, recording the lookup in the search statistics.
hash_item **key_link_recorded(TARN_htable_handle *t, const void *key, uint32_t key_len, uint32_t hash, uint32_t index) {
    int32_t steps = 1;
    hash_item **link = chain_find(t, index, key, key_len, hash, &steps);
    record_search(t, index, steps);
    return link;
}

} // namespace

hash_item *__TARN_hash_key_search(TARN_htable_handle *table, const void *key, uint32_t key_len, uint32_t hash,
                                  uint32_t index) {
    hash_item **link = key_link(table, key, key_len, hash, index);
    return link ? htable_link_item(link) : nullptr;
}

hash_item *__TARN_hash_key_search_with_status_feedback(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                                       uint32_t hash, uint32_t index) {
    hash_item **link = key_link_recorded(table, key, key_len, hash, index);
    return link ? htable_link_item(link) : nullptr;
}

hash_item *__TARN_hash_alloc_resource(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data,
                                      uint32_t hash, uint32_t index) {
    const size_t bytes = htable_item_size(table, key_len);
    auto *item = static_cast<hash_item *>(item_memory_alloc(table, index, bytes));
    if (!item) return nullptr;
    // The fields a walk without the lock reads are stored as it reads them
    // (atomically, the key as whole words); the link to the item publishes them.
    htable_field_store(item->key_size, key_len);
    htable_field_store(item->hash, hash);
    if (table->readers) {
        htable_key_words_store(htable_item_bytes(item, htable_key_offset(table)), key, key_len);
    } else if (htable_key_inline(table)) {
        // keys of up to 64 bytes in a few moves instead of a call (byte_copy.h)
        tarn::copy_bytes(htable_item_key(table, item), key, key_len);
    } else {
        void *copy = table->complex_key_dup ? table->complex_key_dup(key, key_len) : malloc(key_len);
        if (!copy) {
            item_memory_free(table, item);
            return nullptr;
        }
        if (!table->complex_key_dup) memcpy(copy, key, key_len);
        htable_item_set_key_ptr(table, item, copy);
    }
    htable_field_store(item->data, data);
    if (htable_items_timed(table)) htable_item_set_time(table, item, __TARN_htable_get_time_now(table));
    htable_field_store(item->next, static_cast<hash_item *>(nullptr));
    item->time_link.next = item->time_link.prev = nullptr;
    return item;
}

int __TARN_hash_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    htable_head_push(&table->bucket[index], item, true);
    elem_num_add(table, 1);
    uint8_t len = htable_chain_len(table, index);
    if (len < kChainLenMax) htable_chain_len_store(table, index, ++len);
    // relaxed: read by the lookups of this chain under the same stripe lock (ruled_out_unwalked)
    else if (!table->chain_saturated.load(std::memory_order_relaxed))
        table->chain_saturated.store(1, std::memory_order_relaxed);
    htable_head_len_store(&table->bucket[index], len);
    return len;
}

void __TARN_hash_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    chain_unlink_at(table, chain_link_of(table, index, item), index);
}

namespace {

// Releases the item's key: the caller's complex_key_free, or the separate copy
// (an inline copy goes with the item).
void release_key(TARN_htable_handle *t, hash_item *item) {
    if (t->header_version > kCreateArgsOldMax && t->complex_key_free)
        t->complex_key_free(htable_item_key(t, item), item->key_size);
    else if (!htable_key_inline(t)) free(htable_item_key(t, item));
}

// Takes the item off its bucket chain and its stripe's time list.
void unlink_item(TARN_htable_handle *t, hash_item *item, uint32_t index) {
    __TARN_hash_list_delete(t, item, index);
    __TARN_hash_time_list_delete(t, item, index);
}

} // namespace

void __TARN_hash_item_pick(TARN_htable_handle *table, hash_item *item) {
    release_key(table, item);
    item_memory_free(table, item);
}

namespace {

// Releases the item's key, then its data (the data call may not see the item).
void release_contents(TARN_htable_handle *t, hash_item *item, TARN_htable_data_free_fn data_free_fn) {
    void *data = item->data;
    TARN_htable_data_free_fn release = data_free_fn ? data_free_fn : t->data_free;
    release_key(t, item);
    if (release) release(data);
}

} // namespace

void __TARN_hash_free_resource(TARN_htable_handle *table, hash_item *item, TARN_htable_data_free_fn data_free_fn) {
    release_contents(table, item, data_free_fn);
    item_memory_free(table, item);
}

void __TARN_hash_del_node(TARN_htable_handle *table, hash_item *item, uint32_t index,
                          TARN_htable_data_free_fn data_free_fn) {
    unlink_item(table, item, index);
    __TARN_hash_free_resource(table, item, data_free_fn);
}

void __TARN_hash_time_list_lru(TARN_htable_handle *table, hash_item *item, uint32_t index) {
    if (htable_items_timed(table)) htable_item_set_time(table, item, __TARN_htable_get_time_now(table));
    TARN_list_head *list = htable_time_list_of(table, index);
    TARN_list_node *node = &item->time_link;
    // Already the newest (a hot key found again): moving it would only rewrite its neighbours' links.
    if (list->prev == node) return;
    // A move within one list: its count stays.
    __TARN_list_count_del_entry(node);
    __TARN_list_count_add(node, list->prev, __TARN_list_as_node(list));
}

void __TARN_hash_bucket_lru(TARN_htable_handle *table, hash_item **link, uint32_t index) {
    hash_item *item = htable_link_item(link);
    if (link == &table->bucket[index]) return; // already first
    htable_link_set(link, item->next);
    htable_head_push(&table->bucket[index], item, false); // its hash is in the summary already
}

void __TARN_hash_free_all_items(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn) {
    if (table->readers && table->stripes)
        for (uint32_t s = 0; s < htable_stripe_count(table); ++s) htable_slab_drop_retired(&table->stripes[s].slab);
    if (!table->bucket) return;
    for (uint32_t i = 0; i < table->hash_slot_size; ++i) {
        for (hash_item *item = htable_link_item(&table->bucket[i]), *next; item; item = next) {
            next = item->next;
            // The slab regions go whole when the handle is released: only the
            // key, the data and a heap-allocated item are released one by one.
            release_contents(table, item, data_free_fn);
            if (htable_slab_slot_size(htable_item_size(table, item->key_size)) == 0) free(item);
        }
        table->bucket[i] = nullptr;
    }
}

namespace {

// Stores a new item for the key on chain b unless the key is there already;
// the chain's length, or a negative status (lock held, busy marked).
__attribute__((always_inline)) inline int add_new_key(TARN_htable_handle *t, const void *key, uint32_t key_len,
                                                      void *data, uint32_t hash, uint32_t b) {
    if (key_link(t, key, key_len, hash, b)) return kHtKeyExists;
    hash_item *item = __TARN_hash_alloc_resource(t, key, key_len, data, hash, b);
    if (!item) return kHtNoMemory;
    const int n = __TARN_hash_list_insert(t, item, b);
    __TARN_hash_time_list_insert(t, item, b);
    return n;
}

// The part of add that runs inside the stripe (lock held, busy marked).
__attribute__((always_inline)) inline int add_unlocked(TARN_htable_handle *t, const void *key, uint32_t key_len,
                                                       void *data, uint32_t hash, uint32_t b) {
    const int eliminated = eliminate_step(t, b);
    if (t->max_elem_num && !eliminated && static_cast<uint32_t>(__TARN_htable_get_elem_num(t)) >= t->max_elem_num)
        return kHtFull;
    return add_new_key(t, key, key_len, data, hash, b);
}

// The part of delete that runs inside the stripe (lock held, busy marked).
__attribute__((always_inline)) inline int del_unlocked(TARN_htable_handle *t, const void *key, uint32_t key_len,
                                                       TARN_htable_data_free_fn data_free_fn, uint32_t hash,
                                                       uint32_t b) {
    hash_item **link = key_link(t, key, key_len, hash, b);
    if (!link) return kHtKeyAbsent;
    hash_item *item = htable_link_item(link);
    chain_unlink_at(t, link, b);
    __TARN_hash_time_list_delete(t, item, b);
    __TARN_hash_free_resource(t, item, data_free_fn);
    return 0;
}

// The part of both searches that runs inside the stripe: returns the item or null.
hash_item *search_unlocked(TARN_htable_handle *t, const void *key, uint32_t key_len, uint32_t hash, uint32_t b) {
    eliminate_step(t, b);
    hash_item **link = key_link_recorded(t, key, key_len, hash, b);
    if (!link) return nullptr;
    hash_item *item = htable_link_item(link);
    if (t->eliminate_type == TARN_HTABLE_LRU) {
        __TARN_hash_time_list_lru(t, item, b);
        __TARN_hash_bucket_lru(t, link, b);
    }
    return item;
}

// ---- the plain path -------------------------------------------------------------
// A table with the default comparison on inline keys, no element limit, no item
// lifetime, no LRU moves and no doubling (plain_lookup) needs none of the general
// path's other steps: an operation is its hash, its stripe lock when the table
// has locks, and the chain work. Leaving the rest out keeps an operation short
// enough for the processor to overlap its cache misses with the next one's.

// Runs body(b, stripe) for bucket b of hash inside its stripe of a plain table
// and returns its result, or lock_failed when the stripe lock cannot be taken.
// Locked tells whether the table has locks (thread_safe), so that a table
// without them computes no stripe and tests nothing about locks.
template <bool Locked, class R, class Body>
__attribute__((always_inline)) inline R in_plain_stripe(TARN_htable_handle *t, uint32_t hash, R lock_failed,
                                                        Body body) {
    const uint32_t b = htable_mod(hash, t->hash_slot_size);
    htable_stripe *stripe = Locked ? &t->stripes[htable_mod(b, t->mutex_num)] : t->stripes;
    if constexpr (Locked) {
        prefetch_first_item(t, b);
        if (stripe->lock.lock() != 0) return lock_failed;
    }
    const R r = body(b, stripe);
    if constexpr (Locked) stripe->lock.unlock();
    return r;
}

// A change of chain b (add, delete) inside its stripe of a plain table:
// change(b)'s status, or kHtLockFailed.
template <class Change>
__attribute__((always_inline)) inline int change_in_plain_stripe(TARN_htable_handle *t, uint32_t hash, Change change) {
    auto on_chain = [&](uint32_t b, htable_stripe *) { return change(b); };
    const int lock_failed = kHtLockFailed;
    return t->thread_safe ? in_plain_stripe<true>(t, hash, lock_failed, on_chain)
                          : in_plain_stripe<false>(t, hash, lock_failed, on_chain);
}

// True when an operation on key can take the plain path; the general one
// reports bad arguments (plain_lookup is 0 until the table is usable).
inline bool plain_path_fits(const TARN_htable_handle *table, const void *key, uint32_t key_len) {
    return table && key && key_len && table->plain_lookup;
}

HTABLE_HOT_PATH __attribute__((noinline)) int add_checked(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                                          void *data) {
    if (!table || !key || !htable_is_usable(table)) return kHtBadArgs;
    if (key_len == 0) return kHtBadKeyLen;
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return kHtLockFailed;
    const int n = add_unlocked(table, key, key_len, data, hash, guard.bucket());
    if (n < 0) return n; // the guard clears the busy mark, then unlocks
    guard.leave_unlock_first();
    if (n > kChainLenExpandTrigger) __TARN_hash_auto_expand(table);
    return n;
}

HTABLE_HOT_PATH __attribute__((noinline)) int del_checked(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                                          TARN_htable_data_free_fn data_free_fn) {
    if (!table || !key || !htable_is_usable(table)) return kHtBadArgs;
    if (key_len == 0) return kHtBadKeyLen;
    const uint32_t hash = key_hash(table, key, key_len);
    StripeGuard guard(table, hash);
    if (!guard.locked()) return kHtLockFailed;
    const int r = del_unlocked(table, key, key_len, data_free_fn, hash, guard.bucket());
    if (r == 0) guard.leave_unlock_first();
    return r;
}

HTABLE_HOT_PATH __attribute__((noinline)) void *search_checked(TARN_htable_handle *table, const void *key,
                                                               uint32_t key_len) {
    if (!table || !htable_is_usable(table)) return nullptr;
    if (!key || key_len == 0) {
        if (htable_screen_print_on(table))
            fputs(
                key ? "TARN_htable_search() error, Invalid key size!\n" : "TARN_htable_search() error, Invalid args!\n",
                stderr);
        return nullptr;
    }
    if (table->thread_safe && htable_screen_print_on(table))
        fputs(
            "Warning! Use 'TARN_htable_search' in thread safe mode!\n"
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

HTABLE_HOT_PATH __attribute__((noinline)) void *search_cb_checked(TARN_htable_handle *table, const void *key,
                                                                  uint32_t key_len, TARN_htable_search_cb_fn cb,
                                                                  void *arg, void **cb_ret) {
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

// Plain search: the chain walk and its statistics, then use(data) under the lock.
template <bool Locked, class Use>
__attribute__((always_inline)) inline void *plain_search(TARN_htable_handle *t, const void *key, uint32_t key_len,
                                                         Use use) {
    const uint32_t hash = key_hash(t, key, key_len);
    return in_plain_stripe<Locked>(t, hash, static_cast<void *>(nullptr), [&](uint32_t b, htable_stripe *stripe) {
        int32_t steps = 1;
        hash_item **link = chain_lookup(t, b, key, key_len, hash, DefaultKeyMatch{htable_key_offset(t)}, &steps);
        record_search(stripe, steps);
        void *data = link ? htable_link_item(link)->data : nullptr;
        use(data);
        return data;
    });
}

// ---- searches without the stripe lock (htable_readers.h) -------------------------

// What one walk without the lock found, and its steps for the statistics.
struct UnlockedWalk {
    void *data;
    int32_t steps;
};

// The chain walk of a plain search, made without the stripe lock (see
// htable_readers.h for why what it finds holds). It may read items removed
// meanwhile, which are retired (no AddressSanitizer report for those).
HTABLE_WALK_READ UnlockedWalk walk_unlocked(const TARN_htable_handle *t, uint32_t b, const void *key, uint32_t key_len,
                                            uint32_t hash) {
    UnlockedWalk w{nullptr, 1};
    if (ruled_out_unwalked(t, b, hash, &w.steps)) return w;
    const size_t key_offset = htable_key_offset(t);
    for (auto *item = reinterpret_cast<hash_item *>(htable_link_word_acquire(&t->bucket[b]) & kHeadItemMask); item;
         item = htable_next_peek(item), ++w.steps)
        if (htable_field_peek(item->hash) == hash && htable_field_peek(item->key_size) == key_len &&
            htable_key_words_equal(htable_item_bytes(item, key_offset), key, key_len)) {
            w.data = htable_field_peek(item->data);
            break;
        }
    return w;
}

// The walk without the lock of a thread that has its record r already.
__attribute__((always_inline)) inline void *search_as_reader(TARN_htable_handle *t, htable_reader *r, const void *key,
                                                             uint32_t key_len, uint32_t hash) {
    const uint32_t b = htable_mod(hash, t->hash_slot_size);
    // Where the announcement is a fence it holds back the loads after it: start
    // the misses before it (prefetches, harmless whatever the chain becomes).
    const bool walks_fence = t->readers->walks_fence;
    if (walks_fence) prefetch_first_item(t, b);
    htable_reader_enter(walks_fence, r);
    const UnlockedWalk w = walk_unlocked(t, b, key, key_len, hash);
    htable_reader_leave(r);
    r->stats.record(w.steps);
    return w.data;
}

// TARN_htable_search on a plain table with locks: walks without the lock while
// the thread has a record (r), else searches under the lock.
__attribute__((always_inline)) inline void *search_unlocked_first(TARN_htable_handle *t, const void *key,
                                                                  uint32_t key_len) {
    htable_reader *r = htable_reader_of(t->readers);
    if (!r) return plain_search<true>(t, key, key_len, [](void *) {});
    return search_as_reader(t, r, key, key_len, key_hash(t, key, key_len));
}

// ---- searches that make no call -------------------------------------------------
// The commonest searches (a plain table with the default hash, a key of 1 to 16
// bytes, and with locks a thread that has walked before) need no call: each kind
// is a function of its own that calls nothing, which TARN_htable_search jumps
// to, so that it saves few registers and a search stays short enough for the
// processor to start the next one's cache misses while it waits for this one's.
// Every other search goes on to the general entry (search_general).

void *search_general(TARN_htable_handle *table, const void *key, uint32_t key_len);

// What TARN_htable_search has checked before it jumps to one of the functions
// below, told to the compiler: the key has 1 to 16 bytes.
inline void key_len_checked(uint32_t key_len) {
    if (key_len - 1 >= 16) __builtin_unreachable();
}

// The plain search of a table without locks.
HTABLE_HOT_PATH __attribute__((noinline)) void *search_one_thread(TARN_htable_handle *t, const void *key,
                                                                  uint32_t key_len) {
    key_len_checked(key_len);
    const uint32_t hash = htable_bkdr(static_cast<const unsigned char *>(key), key_len);
    const uint32_t b = htable_mod(hash, t->hash_slot_size);
    int32_t steps = 1;
    hash_item **link = chain_lookup(t, b, key, key_len, hash, DefaultKeyMatch{htable_key_offset(t)}, &steps);
    record_search(t->stripes, steps);
    return link ? htable_link_item(link)->data : nullptr;
}

// The walk without the lock of a thread that has its record already; a thread
// without one goes on to the general entry, which makes it.
HTABLE_HOT_PATH __attribute__((noinline)) void *search_as_known_reader(TARN_htable_handle *t, const void *key,
                                                                       uint32_t key_len) {
    key_len_checked(key_len);
    htable_reader *r = htable_reader_made(t->readers);
    if (!r) return search_general(t, key, key_len);
    return search_as_reader(t, r, key, key_len, htable_bkdr(static_cast<const unsigned char *>(key), key_len));
}

// Every search that the functions above do not finish.
HTABLE_HOT_PATH __attribute__((noinline)) void *search_general(TARN_htable_handle *table, const void *key,
                                                               uint32_t key_len) {
    // a table with locks warns on every search while printing is on
    if (plain_path_fits(table, key, key_len)) {
        if (!table->thread_safe) return plain_search<false>(table, key, key_len, [](void *) {});
        if (!htable_screen_print_on(table)) {
            if (table->readers) return search_unlocked_first(table, key, key_len);
            return plain_search<true>(table, key, key_len, [](void *) {});
        }
    }
    return search_checked(table, key, key_len);
}

} // namespace

extern "C" void *TARN_htable_search(TARN_htable_handle *table, const void *key, uint32_t key_len) noexcept {
    // a key of 1 to 16 bytes (key_len - 1 wraps for 0)
    if (table && key && key_len - 1 < 16 && table->plain_lookup && table->key2index == BKDR_hash_algo) {
        if (!table->thread_safe) return search_one_thread(table, key, key_len);
        // a table with locks warns on every search while printing is on
        if (table->readers && !htable_screen_print_on(table)) return search_as_known_reader(table, key, key_len);
    }
    return search_general(table, key, key_len);
}

extern "C" HTABLE_HOT_PATH void *TARN_htable_search_cb(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                                       TARN_htable_search_cb_fn cb, void *arg, void **cb_ret) noexcept {
    // without a callback a table with locks warns (when printing is on)
    auto call_back = [&](void *data) {
        if (!cb) return;
        void *r = cb(data, key, key_len, arg);
        if (cb_ret) *cb_ret = r;
    };
    if (plain_path_fits(table, key, key_len)) {
        if (!table->thread_safe) return plain_search<false>(table, key, key_len, call_back);
        if (cb) return plain_search<true>(table, key, key_len, call_back);
        // without a callback and without the warning: what TARN_htable_search does
        if (table->readers && !htable_screen_print_on(table)) return search_unlocked_first(table, key, key_len);
    }
    return search_cb_checked(table, key, key_len, cb, arg, cb_ret);
}

extern "C" HTABLE_HOT_PATH int TARN_htable_add(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                               void *data) noexcept {
    if (!plain_path_fits(table, key, key_len)) return add_checked(table, key, key_len, data);
    const uint32_t hash = key_hash(table, key, key_len);
    // a plain table has no limit (nothing to eliminate first) and never doubles
    return change_in_plain_stripe(table, hash,
                                  [&](uint32_t b) { return add_new_key(table, key, key_len, data, hash, b); });
}

extern "C" HTABLE_HOT_PATH int TARN_htable_del(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                               TARN_htable_data_free_fn data_free_fn) noexcept {
    if (!plain_path_fits(table, key, key_len)) return del_checked(table, key, key_len, data_free_fn);
    const uint32_t hash = key_hash(table, key, key_len);
    const int r = change_in_plain_stripe(
        table, hash, [&](uint32_t b) { return del_unlocked(table, key, key_len, data_free_fn, hash, b); });
    htable_readers_grace_if_asked(table->readers);
    return r;
}

// ============================================================================
// Elimination and expiry
// ============================================================================

namespace {

// Marks a stripe's items held (htable_stripe::items_held) for a scope in which
// a callback runs under the stripe lock while the caller keeps pointers to
// them; restores the mark it found, so that scopes nest.
class ItemsHeld {
  public:
    explicit ItemsHeld(htable_stripe *stripe) : stripe_(stripe), was_(stripe->items_held) { stripe->items_held = 1; }
    ~ItemsHeld() { stripe_->items_held = was_; }
    ItemsHeld(const ItemsHeld &) = delete;
    ItemsHeld &operator=(const ItemsHeld &) = delete;

  private:
    htable_stripe *stripe_;
    uint8_t was_;
};

// True when the item has outlived lifetime seconds by now. The sum is taken in
// 64 bits: a lifetime reaching past 2^32 seconds never ends, rather than wrapping
// round to a moment already past.
inline bool item_expired(const TARN_htable_handle *t, const hash_item *item, uint32_t now) {
    return static_cast<uint64_t>(htable_item_time(t, item)) + t->expire_time < now;
}

// True when the time list holds no item (TARN_list_count_is_empty, inline).
inline bool time_list_empty(TARN_list_head *list) {
    TARN_list_node *next = list->next;
    return next == __TARN_list_as_node(list) && list->prev == next;
}

// Why the stripe's oldest item may go: reason 1 when the table is full (the
// expiry test is then not made), reason 2 when it has expired, 0 for neither.
int elimination_reason(TARN_htable_handle *t, const hash_item *oldest) {
    if (t->max_elem_num && static_cast<uint32_t>(__TARN_htable_get_elem_num(t)) >= t->max_elem_num)
        return TARN_HTABLE_REASON_FULL;
    if (t->expire_time && item_expired(t, oldest, __TARN_htable_get_time_now(t))) return TARN_HTABLE_REASON_EXPIRED;
    return 0;
}

// The caller's say: expire_notify's answer, else yes for expiry and no for a full table.
// An operation that expire_notify makes on the stripe does not eliminate (the victim is held).
bool elimination_consented(TARN_htable_handle *t, htable_stripe *stripe, hash_item *victim, int reason) {
    if (t->expire_notify) {
        ItemsHeld held(stripe);
        return t->expire_notify(victim->data, reason) != 0;
    }
    return reason == TARN_HTABLE_REASON_EXPIRED;
}

// __TARN_hash_del_node for the item an elimination removes (no release function
// but data_free), in an order that shortens the time the shared count line is
// wanted: the count drops first, while the line that the reason test has just
// read is still here, and the next oldest item's line (whose back link the
// removal rewrites) is fetched while the victim's chain is walked.
void remove_victim(TARN_htable_handle *t, hash_item *victim) {
    __builtin_prefetch(victim->time_link.next, 1);
    const uint32_t bucket = htable_item_bucket(t, victim);
    elem_num_add(t, -1);
    hash_item **link = chain_link_of(t, bucket, victim);
    htable_link_set(link, victim->next);
    htable_head_len_store(&t->bucket[bucket], --t->bucket_len[bucket]); // modulo 256, whatever its value
    __TARN_hash_time_list_delete(t, victim, bucket);
    __TARN_hash_free_resource(t, victim, nullptr);
}

} // namespace

int __TARN_hash_eliminate(TARN_htable_handle *table, uint32_t index) {
    if (!table->max_elem_num && !table->expire_time) return 0; // nothing to enforce
    // The element count is a line that every insert and removal of every stripe
    // writes: at the limit it is a miss each time, started here so that it
    // overlaps with the misses on the time list and its oldest item.
    if (table->max_elem_num) __builtin_prefetch(&table->elem_num);
    htable_stripe *stripe = htable_stripe_of(table, index);
    // Made from a callback whose caller holds this stripe's items: removing one could free what it holds.
    if (stripe->items_held) return 0;
    TARN_list_head *list = &stripe->time_list;
    if (time_list_empty(list)) return 0;
    hash_item *victim = hash_item_of_node(list->next);
    __builtin_prefetch(victim); // its data, hash and links are read next
    const int reason = elimination_reason(table, victim);
    if (reason == 0 || !elimination_consented(table, stripe, victim, reason)) return 0;
    remove_victim(table, victim);
    return 1;
}

namespace {

inline uint32_t manual_limit(TARN_htable_handle *t, uint32_t batch_num) {
    const auto count = static_cast<uint32_t>(__TARN_htable_get_elem_num(t));
    return batch_num < count ? batch_num : count;
}

// Removes the oldest item of stripe j, if any; 1 when it removed one.
int del_oldest_of_stripe(TARN_htable_handle *t, uint32_t j, TARN_htable_data_free_fn data_free_fn, uint32_t batch_num,
                         uint32_t *limit) {
    LockOnly lock(t, j);
    if (!lock.locked()) return 0;
    *limit = manual_limit(t, batch_num);
    htable_stripe *stripe = &t->stripes[t->thread_safe ? j : 0];
    TARN_list_head *list = &stripe->time_list;
    if (time_list_empty(list)) return 0;
    hash_item *victim = hash_item_of_node(list->next);
    if (t->expire_notify) {
        ItemsHeld held(stripe); // the victim
        t->expire_notify(victim->data, TARN_HTABLE_REASON_MANUAL);
    }
    __TARN_hash_del_node(t, victim, htable_item_bucket(t, victim), data_free_fn);
    return 1;
}

} // namespace

extern "C" int TARN_htable_del_oldest_manual(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn,
                                             uint32_t batch_num) noexcept {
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
    htable_readers_grace_if_asked(table->readers);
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

extern "C" int TARN_htable_iterate(TARN_htable_handle *table, TARN_htable_iterate_cb_fn iterate_cb,
                                   void *arg) noexcept {
    if (!table || !iterate_cb || !htable_is_usable(table)) return kHtBadArgs;
    TableGuard inside(table);
    for (uint32_t i = 0; i < table->hash_slot_size; ++i) {
        LockOnly lock(table, i);
        if (!lock.locked()) continue;
        ItemsHeld held(htable_stripe_of(table, i)); // next, below
        for (hash_item *item = htable_link_item(&table->bucket[i]), *next; item; item = next) {
            next = item->next; // the callback may delete this item
            iterate_cb(htable_item_key(table, item), item->key_size, item->data, arg);
        }
    }
    htable_readers_grace_if_asked(table->readers);
    return 0;
}

namespace {

enum WalkResult { kWalkDone = 0, kWalkStop = -1 };

// Applies the action bits r asked for on item (lock of its stripe held).
// Returns kWalkStop when the walk must end, with *moved set when it moved the item.
int apply_bytime_action_unlocked(TARN_htable_handle *t, TARN_list_head *list, hash_item *item, int iterate_type, int r,
                                 bool *moved) {
    *moved = false;
    if (__check_ret_val(r) == -1 && htable_screen_print_on(t)) fputs("cb_fun return value illegal!\n", stderr);
    if (r & TARN_HTABLE_ITER_MOVE) {
        if (iterate_type != TARN_HTABLE_ITER_FROM_NEWEST && iterate_type != TARN_HTABLE_ITER_FROM_OLDEST) {
            if (htable_screen_print_on(t)) fputs("iterate_type value illegal!\n", stderr);
            return kWalkStop;
        }
        TARN_list_count_del(list, &item->time_link);
        if (iterate_type == TARN_HTABLE_ITER_FROM_NEWEST) TARN_list_count_add(list, &item->time_link);
        else TARN_list_count_add_tail(list, &item->time_link);
        *moved = true;
    } else if (r & TARN_HTABLE_ITER_REMOVE) {
        __TARN_hash_del_node(t, item, htable_item_bucket(t, item), t->data_free);
    } else if (r & TARN_HTABLE_ITER_UNLINK) {
        unlink_item(t, item, htable_item_bucket(t, item));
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
        const int r = cb_fun(htable_item_key(t, item), item->key_size, item->data, arg);
        bool moved;
        if (apply_bytime_action_unlocked(t, list, item, iterate_type, r, &moved) == kWalkStop) return kWalkStop;
        if (moved && !marked) marked = cur;
        cur = following;
    }
    return kWalkDone;
}

} // namespace

extern "C" int TARN_htable_iterate_bytime(TARN_htable_handle *table, int iterate_type,
                                          TARN_htable_iterate_bytime_cb_fn cb_fun, void *arg) noexcept {
    if (!table || !cb_fun || !htable_is_usable(table)) return kHtBadArgs;
    if (table->mutex_num > 1 && htable_screen_print_on(table))
        fprintf(stderr, "thread_safe is:%d, in TARN_htable_iterate_bytime(), the result is not exact!\n",
                static_cast<int>(table->mutex_num));
    TableGuard inside(table);
    const uint32_t lists = htable_time_list_count(table);
    int rc = 0;
    for (uint32_t j = 0; j < lists; ++j) {
        LockOnly lock(table, j);
        if (!lock.locked()) continue;
        ItemsHeld held(&table->stripes[j]); // the walk's next item and the first it moved
        if (walk_time_list_unlocked(table, &table->stripes[j].time_list, iterate_type, cb_fun, arg) == kWalkStop) {
            rc = kHtRefused;
            break;
        }
    }
    htable_readers_grace_if_asked(table->readers); // the stripe locks are released
    return rc;
}
