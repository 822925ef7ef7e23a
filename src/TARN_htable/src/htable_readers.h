// Searches without the stripe lock: the records of the threads that make them.
//
// A table whose searches are nothing but a chain walk (plain_lookup) with locks
// lets TARN_htable_search walk its chain without taking the stripe lock. In
// such a table the chains change in two ways only, each under the stripe lock:
// an insert links a new item in front of the first (published by the release
// store of the head), and a removal splices an item out of its chain, leaving
// the item's own next link as it was. So a walk that follows the links while
// items are removed may pass through removed items, but every link it follows
// leads further down the chain as it was, and the walk finds every key that
// stays on the chain while it walks; what it finds was the key's data at the
// moment it read the link to the item. That holds as long as no memory a walk
// may still read is used again: a removed item's memory is kept until every
// walk that started before the removal has ended.
// - Each walking thread announces its walk on a record of its own (reading odd
//   while it walks).
// - A grace period waits for the walks announced when it starts to end
//   (htable_readers_wait_for_walks) and then advances the table's epoch. The
//   announcement must be seen by that wait, or the walk must see the unlinks
//   made before it (a store before a load on each side): where the kernel
//   offers expedited process-wide memory barriers (membarrier), the wait issues
//   one for every thread and the walks need no fence of their own; elsewhere
//   each walk issues a seq_cst fence after its announcement, and each removal
//   one after its unlink.
// - A removal retires the item in its stripe's slab with the epoch it reads
//   after the unlink (htable_slab_retire); once the epoch is two further on, a
//   whole grace period began after the removal, and the item's memory goes
//   back to the slab (or the heap). A stripe holding kRetiredSlots items asks
//   for a grace period, which the removing call runs once it has released the
//   stripe lock; the table runs at most one at a time and one per
//   kGracePeriodGapNs, so that their barriers stay rare however hot a stripe.
// Walks read links, hashes, key lengths, inline keys (as whole words) and data
// atomically, and writers store them so.
//
// The same records hold the search statistics of the walks, written by their
// thread only and added to the stripes' on reading, so that the statistics stay
// exact without a write to a shared line per search.
//
// Threads get a slot number (0 .. kMaxReaderThreads - 1) on their first walk,
// given back when they end and handed to a later thread, which goes on adding
// to the same records. A thread that finds every slot taken searches under the
// lock, as every search did before.
#pragma once

#include <atomic>
#include <cstdint>

#include "htable_search_stats.h"
#include "platform.h"

// Threads that can search without locks at the same time; the others lock.
inline constexpr uint32_t kMaxReaderThreads = 256;
// Retired items a stripe holds before it asks for a grace period.
inline constexpr uint32_t kRetiredSlots = 32;
// Least time between the ends of two grace periods of a table, measured on the
// coarse clock (whose tick, 1 to 10 ms, may make it longer): each costs a
// barrier on every CPU running the process.
inline constexpr int64_t kGracePeriodGapNs = 1000 * 1000;

// One thread's record for one table, written by that thread only.
struct alignas(tarn::kCacheLine) htable_reader {
    // Odd while the thread walks a chain of the table without its lock.
    std::atomic<uint32_t> reading;
    // Search statistics of the thread's walks.
    htable_search_stats stats;
};

// A table's records, one per thread slot, made on a thread's first walk, and
// its grace periods.
struct htable_reader_set {
    // True when the walks fence after their announcement (no membarrier); set
    // before the table is shared.
    bool walks_fence;
    std::atomic<htable_reader *> of_slot[kMaxReaderThreads];
    // Grace periods completed; read by every removal, advanced by each grace period.
    alignas(tarn::kCacheLine) std::atomic<uint64_t> epoch;
    // Held while a grace period runs; the earliest end time of the next.
    alignas(tarn::kCacheLine) std::atomic<bool> grace_running;
    std::atomic<int64_t> next_grace_ns;
};

// The calling thread's slot number plus one; 0 before its first walk, negative
// when every slot was taken. Initial-exec: read with one instruction.
// (__thread: a constant initial value, so no wrapper call guards its reads.)
extern __thread int32_t tl_reader_slot __attribute__((tls_model("initial-exec")));

// Slow path of htable_reader_of: the calling thread's record in set, made (and
// the thread's slot claimed) when needed; null when no slot or memory is free.
htable_reader *htable_reader_make(htable_reader_set *set);

// The calling thread's record in set when it has one already, else null.
static inline htable_reader *htable_reader_made(const htable_reader_set *set) {
    const int32_t slot = tl_reader_slot;
    if (slot <= 0) return nullptr;
    // acquire: pairs with the release store that installed the record
    return set->of_slot[slot - 1].load(std::memory_order_acquire);
}

// The calling thread's record in set, or null (search under the lock).
static inline htable_reader *htable_reader_of(htable_reader_set *set) {
    if (htable_reader *r = htable_reader_made(set)) return r;
    if (tl_reader_slot < 0) return nullptr;
    return htable_reader_make(set);
}

// Announces a walk: the announcement comes before every read of the walk.
// walks_fence is the set's (read once by the caller, which may need it too).
static inline void htable_reader_enter(bool walks_fence, htable_reader *r) {
    // relaxed load: only this thread writes the word; a fence orders the store
    r->reading.store(r->reading.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (walks_fence) tarn::fence_seq_cst();                   // pairs with the fence of htable_readers_wait_for_walks
    else std::atomic_signal_fence(std::memory_order_seq_cst); // the compiler's order: the barrier comes from membarrier
}

// Ends a walk: every read of the walk comes before it.
static inline void htable_reader_leave(htable_reader *r) {
    // release: the walk's reads happen before a waiter that sees this frees an item
    r->reading.store(r->reading.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A new set of records, or null when out of memory.
htable_reader_set *htable_reader_set_make();
// Releases the set and its records (the table is being released).
void htable_reader_set_free(htable_reader_set *set);
// The epoch a removal retires its item with, read after the unlink.
static inline uint64_t htable_readers_epoch(const htable_reader_set *set) {
    if (set->walks_fence) tarn::fence_seq_cst(); // the unlink before the load (see above)
    // acquire: pairs with the release of the grace period that advanced it
    return set->epoch.load(std::memory_order_acquire);
}

// Runs a grace period unless one is running or the last ended too recently.
void htable_readers_grace_period(htable_reader_set *set);

// Set by a removal whose stripe holds kRetiredSlots retired items: the grace
// period it asks for runs once its call has released the stripe lock
// (htable_readers_grace_if_asked), so that the lock is not held meanwhile.
extern __thread bool tl_grace_asked __attribute__((tls_model("initial-exec")));

static inline void htable_readers_ask_grace() { tl_grace_asked = true; }

// At the end of a call that may remove items, with no stripe lock of its own held.
static inline void htable_readers_grace_if_asked(htable_reader_set *set) {
    if (!tl_grace_asked) return;
    tl_grace_asked = false;
    if (set) htable_readers_grace_period(set);
}
// Adds the records' statistics to *max_steps, *count and *steps.
void htable_readers_add_totals(const htable_reader_set *set, int32_t *max_steps, int64_t *count, int64_t *steps);
