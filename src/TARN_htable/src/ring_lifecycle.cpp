// Ring queue lifecycle: the options and their check, building the ring at mature
// and freeing it at destroy, and the hidden test hooks (ring_test_hooks.h).
//
// Born, set_opt and mature run before any other thread uses the queue; they
// write the options and the ring, which stay read-only afterwards. Destroy takes
// the takers' lock once and closes the joining side (thread-safe mode), waits
// for the joins still copying in after their claim and (fixed-size storage) the
// gets still copying out, whose last access to the queue is the slot word it
// waits on (every other call must have returned), hands every stored element to
// the caller's free callback, and frees the ring. The operations themselves are
// in TARN_ring_queue.cpp.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TARN_ring_queue.h"
#include "platform.h"
#include "queue_status.h"
#include "queue_sync.h"
#include "ring_internal.h"
#include "ring_test_hooks.h"

using namespace tarn_queue;
using tarn::kCacheLine;

std::atomic<int> g_rq_failing_allocs{0};
std::atomic<int> g_rq_pausing_claims[2] = {0, 0};
std::atomic<int> g_rq_claim_pause_us{0};
std::atomic<int> g_rq_pausing_admitted_joins{0};
std::atomic<int> g_rq_admitted_pause_us{0};

namespace {

// size is a multiple of kCacheLine.
void *rq_aligned_alloc(size_t size) { return rq_alloc_should_fail() ? nullptr : std::aligned_alloc(kCacheLine, size); }

constexpr size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// ---- Options and lifecycle ---------------------------------------------------

void __TARN_rq_set_default_opt(TARN_ring_queue_head *rq) {
    rq->thread_safe = 1;
    rq->max_num = kRingDefaultMaxNum;
    rq->elem_size = 0;
    rq->multi_thread_lock_free = 0;
}

int __TARN_rq_opt_check(const TARN_ring_queue_head *rq) {
    if (rq->thread_safe && rq->multi_thread_lock_free) {
        std::printf(
            "\033[41mTARN_ring_queue opt conflict! thread_safe is %d, and  multi_thread_lock_free is:%d!\033[0m\n",
            rq->thread_safe, rq->multi_thread_lock_free);
        return kGeneralError;
    }
    if (rq->max_num == 0) return kGeneralError; // a ring that holds nothing would keep every waiting join waiting
    return kSuccess;
}

// Allocate the slots and, with fixed-size storage, their buffers, each block
// aligned to a cache line; then empty the queue. -1 when
// memory runs out or the sizes overflow; nothing is kept then.
int __TARN_rq_create_ring(TARN_ring_queue_head *rq) {
    const size_t slot_count = size_t{rq->max_num} + kSlackSlots;
    const size_t stride = round_up(rq->elem_size, alignof(std::max_align_t));
    size_t buf_bytes = 0;
    if (rq->fixed_size && __builtin_mul_overflow(slot_count, stride, &buf_bytes)) return kGeneralError;
    // The two blocks together must be addressable, and no larger than an object can
    // be, before either is allocated.
    size_t total = 0;
    if (__builtin_add_overflow(slot_count * sizeof(rq_slot), buf_bytes, &total) || total > PTRDIFF_MAX / 2)
        return kGeneralError;

    auto *ring = static_cast<rq_slot *>(rq_aligned_alloc(round_up(slot_count * sizeof(rq_slot), kCacheLine)));
    auto *bufs = ring && rq->fixed_size
                     ? static_cast<unsigned char *>(rq_aligned_alloc(round_up(buf_bytes, kCacheLine)))
                     : nullptr;
    const bool hands_back = rq->mode != rq_mode::unsync && !rq->fixed_size;
    const size_t spares_bytes =
        rq->mode == rq_mode::lock_free ? sizeof(rq_spare_blocks) : sizeof(rq_shared_spares);
    void *spares = ring && hands_back ? rq_aligned_alloc(spares_bytes) : nullptr;
    if (!ring || (rq->fixed_size && !bufs) || (hands_back && !spares)) {
        std::free(spares);
        std::free(bufs);
        std::free(ring);
        return kGeneralError;
    }
    for (size_t i = 0; i < slot_count; ++i) new (&ring[i]) rq_slot(); // fresh slots: elem_len 0

    rq->ring_head = ring;
    rq->elem_bufs = bufs;
    rq->spares = spares && rq->mode == rq_mode::lock_free ? new (spares) rq_spare_blocks() : nullptr;
    rq->shared_spares = spares && rq->mode == rq_mode::thread_safe ? new (spares) rq_shared_spares() : nullptr;
    rq->buf_stride = stride;
    rq->slot_count = slot_count;
    rq->read_pos = rq->write_pos = 0;
    // relaxed: nothing else uses the queue before mature returns
    rq->read_seq.store(0, std::memory_order_relaxed);
    rq->write_seq.store(0, std::memory_order_relaxed);
    rq->read_seq_cache.store(0, std::memory_order_relaxed);
    return kSuccess;
}

// Thread-safe mode, take_lock held and the joining side closed: wait for the
// calls that claimed a slot and work on it with no lock: joins still copying an
// element that write_seq counts,
// and (fixed-size storage) gets still copying out of a slot behind read_pos (the
// slots of the last elements taken, back to the one a stored element refills).
void rq_await_unlocked_copies(TARN_ring_queue_head *rq, uint64_t taken, uint64_t joined) {
    size_t pos = rq->read_pos;
    for (uint64_t number = taken + 1; number <= joined; ++number, pos = rq_next(rq, pos))
        rq_await_published(rq, pos, number);
    if (!rq->fixed_size) return;
    const uint64_t behind = std::min<uint64_t>(taken, rq->slot_count - (joined - taken));
    pos = rq->read_pos;
    for (uint64_t k = 0; k < behind; ++k) {
        pos = pos == 0 ? rq->slot_count - 1 : pos - 1;
        rq_await_emptied(rq, pos);
    }
}

void rq_release_ring(TARN_ring_queue_head *rq) {
    if (rq->spares) {
        rq_spare_free_all(rq->spares);
        std::free(rq->spares);
        rq->spares = nullptr;
    }
    if (rq->shared_spares) {
        rq_shared_spare_free_all(rq->shared_spares);
        std::free(rq->shared_spares);
        rq->shared_spares = nullptr;
    }
    std::free(rq->elem_bufs);
    std::free(rq->ring_head);
    rq->elem_bufs = nullptr;
    rq->ring_head = nullptr;
    rq->read_pos = rq->write_pos = 0;
}

} // namespace

extern "C" {

TARN_ring_queue_head *TARN_ring_queue_born(void) noexcept {
    auto *rq = new (std::nothrow) TARN_ring_queue_head();
    if (rq) __TARN_rq_set_default_opt(rq);
    return rq;
}

int TARN_ring_queue_set_opt(TARN_ring_queue_head *rq, int opt_type, const void *opt_val, int opt_len) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (!opt_val) return rq_precondition_failed(__func__, "opt_val != ((void *)0)");
    if (rq->ring_head) return kGeneralError;                           // the ring is built from the options: they stay
    if (opt_len < static_cast<int>(sizeof(int))) return kGeneralError; // every value is read as an int
    int value;
    std::memcpy(&value, opt_val, sizeof value);
    switch (opt_type) {
        case RQO_THREAD_SAFE:
            rq->thread_safe = value;
            break;
        case RQO_MAX_ELEMENT_NUM:
            rq->max_num = static_cast<uint32_t>(value);
            break;
        case RQO_FIXED_ELEMENT_SIZE:
            rq->elem_size = static_cast<uint32_t>(value);
            break;
        case RQO_MULTI_THREAD_LOCK_FREE:
            rq->multi_thread_lock_free = value;
            break;
        default:
            return kGeneralError;
    }
    return kSuccess;
}

int TARN_ring_queue_mature(TARN_ring_queue_head *rq) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (rq->ring_head) return kGeneralError;
    if (__TARN_rq_opt_check(rq)) return kGeneralError;
    rq->mode = rq->thread_safe              ? rq_mode::thread_safe
               : rq->multi_thread_lock_free ? rq_mode::lock_free
                                            : rq_mode::unsync;
    rq->fixed_size = rq->elem_size > kInlineBytes;
    if (__TARN_rq_create_ring(rq)) return kGeneralError;
    return kSuccess; // the side locks and sleep words need no setting up
}

void TARN_ring_queue_destroy(TARN_ring_queue_head *rq, TARN_ring_queue_free_cb free_cb, void *cb_arg) noexcept {
    if (!rq) return;
    if (rq->ring_head) {
        rq_lock_takers(rq); // a read or get still running on another thread ends first
        // acquire: pairs with the release stores of the takers; every get before
        // destroy is done with its slot
        const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
        // Thread-safe mode: close the joining side in the same step, so that no
        // join claims after this count; the joins counted are awaited next, and
        // their slots' words order their bytes. relaxed: the count only.
        // Other modes: acquire, as for read_seq (their calls have ended)
        const uint64_t joined =
            rq_joined(rq->mode == rq_mode::thread_safe ? rq->write_seq.fetch_or(kClosedBit, std::memory_order_relaxed)
                                                       : rq->write_seq.load(std::memory_order_acquire));
        if (rq->mode == rq_mode::thread_safe) rq_await_unlocked_copies(rq, taken, joined);
        size_t pos = rq->read_pos;
        for (uint64_t number = taken + 1; number <= joined; ++number, pos = rq_next(rq, pos)) {
            const int64_t len = rq_word_len(rq->ring_head[pos].elem_len.load(std::memory_order_acquire));
            if (free_cb) free_cb(rq_elem_bytes(rq, pos, len), len, cb_arg);
            if (rq_has_heap_copy(rq, len)) std::free(rq->ring_head[pos].elem.buf);
        }
        rq_unlock_takers(rq);
        rq_release_ring(rq);
    }
    delete rq;
}

} // extern "C"

// ---- Test hooks (hidden; see ring_test_hooks.h) ------------------------------

int __TARN_rq_test_lock(TARN_ring_queue_head *rq) {
    rq_lock_takers(rq);
    return kSuccess;
}

int __TARN_rq_test_unlock(TARN_ring_queue_head *rq) {
    rq_unlock_takers(rq);
    return kSuccess;
}

void __TARN_rq_test_wake_all(TARN_ring_queue_head *rq) { rq_wake_everyone(rq); }

void __TARN_rq_test_pause_after_claim(int gets, int joins, int us) {
    // relaxed: see g_rq_pausing_claims
    g_rq_claim_pause_us.store(us, std::memory_order_relaxed);
    g_rq_pausing_claims[static_cast<int>(rq_side::take)].store(gets, std::memory_order_relaxed);
    g_rq_pausing_claims[static_cast<int>(rq_side::join)].store(joins, std::memory_order_relaxed);
}

void __TARN_rq_test_pause_before_claim(int joins, int us) {
    // relaxed: see g_rq_pausing_admitted_joins
    g_rq_admitted_pause_us.store(us, std::memory_order_relaxed);
    g_rq_pausing_admitted_joins.store(joins, std::memory_order_relaxed);
}

void __TARN_rq_test_fail_next_allocs(int n) {
    g_rq_failing_allocs.store(n, std::memory_order_relaxed); // relaxed: see g_rq_failing_allocs
}
