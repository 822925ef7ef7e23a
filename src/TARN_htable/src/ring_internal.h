// What the ring queue's two sources share: the allocation hook that tests use to
// make allocations fail, the slot-word and slot helpers, the precondition
// message, and taking and releasing the side locks. Each is static and, unless
// constexpr, not declared inline: every source gets its own copy and the
// compiler inlines it by its own measure, as it would a function of that file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <unistd.h>

#include "platform.h"
#include "queue_status.h"
#include "queue_sync.h"
#include "ring_records.h"

// The two sides of a queue: taking (read and get) and joining.
using rq_side = tarn_queue::Side;

// Test hook: the next n allocations fail (defined in ring_lifecycle.cpp).
// relaxed: a test sets it before the call it wants to fail, on the same thread.
extern std::atomic<int> g_rq_failing_allocs;

// Test hook: how many of the next thread-safe gets (index take) and joins (index
// join) sleep, and for how many microseconds, between claiming their slot and
// handing it over (defined in ring_lifecycle.cpp). relaxed: a test sets them
// before the calls it slows down; a get takes its pause under take_lock.
extern std::atomic<int> g_rq_pausing_claims[2];
extern std::atomic<int> g_rq_claim_pause_us;

// Test hook: how many of the next thread-safe joins sleep, and for how many
// microseconds, between their admission (closed bit and room checked) and their
// claim (defined in ring_lifecycle.cpp). relaxed: as above.
extern std::atomic<int> g_rq_pausing_admitted_joins;
extern std::atomic<int> g_rq_admitted_pause_us;

static bool rq_alloc_should_fail() {
    if (g_rq_failing_allocs.load(std::memory_order_relaxed) <= 0) return false;
    return g_rq_failing_allocs.fetch_sub(1, std::memory_order_relaxed) > 0;
}

// The elem_len word of element number n (from 1) of length len, and its parts.
static constexpr uint64_t rq_elem_word(uint64_t n, int len) {
    return (n & kTagMask) << kLenBits | static_cast<uint64_t>(len);
}
static constexpr uint64_t rq_word_tag(uint64_t word) { return word >> kLenBits; }
static constexpr int64_t rq_word_len(uint64_t word) { return static_cast<int64_t>(word & kLenMask); }
static_assert(rq_word_len(rq_elem_word(uint64_t{1} << 40, 0x7FFFFFFF)) == 0x7FFFFFFF);
static_assert(rq_word_tag(rq_elem_word(uint64_t{1} << 33, 5)) == 0, "tags wrap at 2^33");

// The word a get with fixed-size storage leaves in a slot it has emptied
// (thread-safe mode): the element's tag with length 0. No element has length 0,
// and a fresh slot's 0 counts as emptied too.
static constexpr uint64_t rq_emptied_word(uint64_t word) { return word & ~kLenMask; }
static_assert(rq_word_len(rq_emptied_word(rq_elem_word(7, 40))) == 0);
static_assert(rq_word_tag(rq_emptied_word(rq_elem_word(7, 40))) == 7, "the tag stays: takers never expect it again");

// Spin a little, then yield, until done() holds: the other thread it waits for
// has passed every check and runs without a lock, so only preemption delays it.
template <class Done>
static void rq_spin_until(Done done) {
    for (unsigned polls = 0; !done(); ++polls) {
        if (polls < kSpinPolls) tarn::cpu_relax();
        else sched_yield(); // that thread was preempted
    }
}

// Thread-safe mode: wait until the slot pos carries the word of element number.
// A join claims its number in write_seq, which the takers read, and stores the
// slot's word only after its copy; once it has claimed it cannot fail any more.
// Joins claim numbers in order but may publish them out of order: each taker
// waits for the one slot it expects. The acquire load pairs with the release
// store of that word: the bytes are visible afterwards.
static void rq_await_published(TARN_ring_queue_head *rq, size_t pos, uint64_t number) {
    rq_spin_until([&] {
        return rq_word_tag(rq->ring_head[pos].elem_len.load(std::memory_order_acquire)) == (number & kTagMask);
    });
}

// Thread-safe mode, fixed-size storage: wait until the slot pos is emptied,
// that is until the get of its previous element has copied it out (a fresh
// slot is emptied). The acquire load pairs with the get's release store of the
// emptied word: its copy out happens before the joiner's bytes overwrite the slot.
static void rq_await_emptied(TARN_ring_queue_head *rq, size_t pos) {
    rq_spin_until([&] { return rq_word_len(rq->ring_head[pos].elem_len.load(std::memory_order_acquire)) == 0; });
}

// The slot after slot pos.
static size_t rq_next(const TARN_ring_queue_head *rq, size_t pos) { return pos + 1 == rq->slot_count ? 0 : pos + 1; }

// Where the element in slot pos keeps its bytes; len is its length.
static void *rq_elem_bytes(TARN_ring_queue_head *rq, size_t pos, int64_t len) {
    if (rq->fixed_size) return rq->elem_bufs + pos * rq->buf_stride;
    rq_slot &slot = rq->ring_head[pos];
    return len > kInlineBytes ? slot.elem.buf : slot.elem.bytes;
}

static bool rq_has_heap_copy(const TARN_ring_queue_head *rq, int64_t len) {
    return !rq->fixed_size && len > kInlineBytes;
}

static int rq_precondition_failed(const char *function, const char *condition) {
    std::fprintf(stderr, "%s: precondition failed: %s\n", function, condition);
    return tarn_queue::kArgumentsError;
}

// The elements ever joined (claimed), from write_seq's word without kClosedBit.
static constexpr uint64_t rq_joined(uint64_t write_word) { return write_word & ~kClosedBit; }

// Thread-safe mode: the takers' lock, which the calls that look at both sides
// (count, destroy) take too; joins take none. Other modes lock nothing.
static void rq_lock_takers(TARN_ring_queue_head *rq) {
    if (rq->mode == rq_mode::thread_safe) rq->take_lock.lock();
}

static void rq_unlock_takers(TARN_ring_queue_head *rq) {
    if (rq->mode == rq_mode::thread_safe) rq->take_lock.unlock();
}

// Thread-safe mode: wake every waiter of both sides.
static void rq_wake_everyone(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe) return;
    rq->not_empty.wake_all();
    rq->not_full.wake_all();
}
