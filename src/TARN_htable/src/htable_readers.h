// Searches without the stripe lock: the records of the threads that make them.
//
// A table whose searches are nothing but a chain walk (plain_lookup) with locks
// lets TARN_htable_search walk its chain without taking the stripe lock: the
// walk reads the stripe's removal count (htable_stripe::removals) before and
// after, and keeps what it found only when no item of the stripe was taken off
// a chain in between. Two things make such a walk safe while other threads
// change the chains:
// - An item's memory stays item memory. A slab slot freed by a removal is only
//   ever used again for another item of the same size, and the slabs go only
//   with the table, so a walk that reads a slot another thread has just reused
//   reads a well-formed item and is then rejected by the removal count. Heap
//   items (longer keys) go back to the heap only after every walk that might
//   still read them has ended (htable_readers_wait_for_walks).
// - Each walking thread announces its walk on a record of its own (reading odd
//   while it walks), which the removal of a heap item waits on. The
//   announcement must be seen by that removal, or the walk must see the unlink
//   (a store before a load on each side): where the kernel offers expedited
//   process-wide memory barriers (membarrier), the removal issues one for every
//   thread and the walks need no fence of their own; elsewhere each walk issues
//   a seq_cst fence after its announcement.
// Every field such a walk reads (links, hash, key length, inline key, data) is
// read and written atomically.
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

#include "platform.h"

// Threads that can search without locks at the same time; the others lock.
inline constexpr uint32_t kMaxReaderThreads = 256;
// Attempts of a walk without the lock before a search takes it.
inline constexpr int kUnlockedWalkAttempts = 2;
// A walk looks at the removal count again after this many items, so that a
// walk led astray by links that changed under it ends (a chain that does not
// change is never circular).
inline constexpr int32_t kUnlockedWalkCheckSteps = 16;

// One thread's record for one table, written by that thread only.
struct alignas(tarn::kCacheLine) htable_reader {
    // Odd while the thread walks a chain of the table without its lock.
    std::atomic<uint32_t> reading;
    // Search statistics of the thread's walks (as htable_stripe's).
    std::atomic<int32_t> max_search_times;
    std::atomic<int64_t> search_count;
    std::atomic<int64_t> search_len_total;
};

// A table's records, one per thread slot, made on a thread's first walk.
struct htable_reader_set {
    // True when the walks fence after their announcement (no membarrier); set
    // before the table is shared.
    bool walks_fence;
    std::atomic<htable_reader *> of_slot[kMaxReaderThreads];
};

// The calling thread's slot number plus one; 0 before its first walk, negative
// when every slot was taken. Initial-exec: read with one instruction.
// (__thread: a constant initial value, so no wrapper call guards its reads.)
extern __thread int32_t tl_reader_slot __attribute__((tls_model("initial-exec")));

// Slow path of htable_reader_of: the calling thread's record in set, made (and
// the thread's slot claimed) when needed; null when no slot or memory is free.
htable_reader *htable_reader_make(htable_reader_set *set);

// The calling thread's record in set, or null (search under the lock).
static inline htable_reader *htable_reader_of(htable_reader_set *set) {
    const int32_t slot = tl_reader_slot;
    if (slot > 0) {
        // acquire: pairs with the release store that installed the record
        if (htable_reader *r = set->of_slot[slot - 1].load(std::memory_order_acquire)) return r;
    } else if (slot < 0) {
        return nullptr;
    }
    return htable_reader_make(set);
}

// Announces a walk: the announcement comes before every read of the walk.
static inline void htable_reader_enter(const htable_reader_set *set, htable_reader *r) {
    // relaxed load: only this thread writes the word; a fence orders the store
    r->reading.store(r->reading.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (set->walks_fence) tarn::fence_seq_cst();              // pairs with the fence of htable_readers_wait_for_walks
    else std::atomic_signal_fence(std::memory_order_seq_cst); // the compiler's order: the barrier comes from membarrier
}

// Ends a walk: every read of the walk comes before it.
static inline void htable_reader_leave(htable_reader *r) {
    // release: the walk's reads happen before a waiter that sees this frees an item
    r->reading.store(r->reading.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Records one walk of `steps` in the thread's statistics.
static inline void htable_reader_record(htable_reader *r, int32_t steps) {
    // relaxed loads and stores: only this thread writes them; readers may lag
    if (steps > r->max_search_times.load(std::memory_order_relaxed))
        r->max_search_times.store(steps, std::memory_order_relaxed);
    r->search_count.store(r->search_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    r->search_len_total.store(r->search_len_total.load(std::memory_order_relaxed) + steps, std::memory_order_relaxed);
}

// A new set of records, or null when out of memory.
htable_reader_set *htable_reader_set_make();
// Releases the set and its records (the table is being released).
void htable_reader_set_free(htable_reader_set *set);
// Waits until every walk that started before the call has ended. The caller
// has taken an item off its chain: afterwards no walk can reach it. False when
// the kernel refused the barrier this needs (the item must then be kept).
bool htable_readers_wait_for_walks(htable_reader_set *set);
// Adds the records' statistics to *max_steps, *count and *steps.
void htable_readers_add_totals(const htable_reader_set *set, int32_t *max_steps, int64_t *count, int64_t *steps);
