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

#include "queue_status.h"
#include "queue_sync.h"
#include "ring_records.h"

// The two sides of a queue: taking (read and get) and joining.
using rq_side = tarn_queue::Side;

// Test hook: the next n allocations fail (defined in ring_lifecycle.cpp).
// relaxed: a test sets it before the call it wants to fail, on the same thread.
extern std::atomic<int> g_rq_failing_allocs;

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

// Thread-safe mode: each side has a lock of its own (joiners join_lock, takers
// take_lock); the calls that look at both sides (count, close, destroy) take
// both, join_lock first. Other modes lock nothing.
static void rq_lock_both(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe) return;
    rq->join_lock.lock();
    rq->take_lock.lock();
}

static void rq_unlock_both(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe) return;
    rq->take_lock.unlock();
    rq->join_lock.unlock();
}

// Thread-safe mode: wake every waiter of both sides.
static void rq_wake_everyone(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe) return;
    rq->not_empty.wake_all();
    rq->not_full.wake_all();
}
