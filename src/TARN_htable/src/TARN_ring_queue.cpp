// Ring queue: a fixed-capacity first-in, first-out ring of copied byte strings.
//
// Records. TARN_ring_queue_head holds the options (fixed once matured), the ring
// and what its mode synchronises with. The ring has max_num slots, numbered from
// 0, and slot max_num - 1 is followed by slot 0 again. Each slot is an rq_slot,
// the element word (up to 8 bytes of the element, or the address of its heap
// copy), in the array ring_head, and a length in the array elem_lens; with
// fixed-size storage it also owns a buffer in elem_bufs. Keeping words and lengths
// in arrays of their own packs eight 8-byte elements into a cache line, so a line
// crosses between the two sides once per eight elements, not once per one or two.
// Joins fill slots from write_pos on, gets empty them from read_pos on.
//
// Count. write_seq counts the elements ever joined and read_seq those ever taken;
// the queue holds write_seq - read_seq elements, at most max_num. The joining side
// owns write_pos, write_seq and read_seq_cache (its last view of read_seq, which it
// refreshes only when the cache says full); the taking side owns read_pos, read_seq
// and write_seq_cache (its last view of write_seq, refreshed only when the cache
// says empty). Each group has its own cache line, so in lock-free mode the two
// sides share a line only when one of them has run out of elements or of room.
//
// Locks. Thread-safe mode: mutex guards both groups and the slots in every
// operation and in get_count; its not_empty wait (queue_sync.h) holds readers
// and getters, not_full joiners. Lock-free mode: no lock (one joiner, one taker; the
// publication order is below). Unsynchronised mode: nothing (one thread).
//
// Offered: born, set_opt, mature, get_count, destroy, strerror, and read, get and
// join in waiting and try_ forms; each kind has one body for all three modes, and
// the mode only decides locking, waiting and waking. In lock-free mode a call that
// its side's cached count already lets go on takes a short fast path instead.

#include "TARN_ring_queue.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"
#include "queue_status.h"
#include "queue_sync.h"
#include "ring_test_hooks.h"

using namespace tarn_queue;
using tarn::cpu_relax;
using tarn::kCacheLine;
using tarn::kPollSleepUs;

namespace {

constexpr uint32_t kRingDefaultMaxNum = 10000;  // default capacity: room for bursts, 120 KB of slots
constexpr int64_t kInlineBytes = 8;              // elements up to this size live in the slot itself
constexpr unsigned kSpinPolls = 128;             // lock-free wait: polls with a pause before yielding
constexpr unsigned kYieldPolls = 64;             // then polls after sched_yield, then sleeps

enum class rq_mode : int { unsync, thread_safe, lock_free };

// How long a call may wait for its side: not at all (try_ forms), once (the
// waiting forms), or until a deadline (timed forms; a null deadline: no limit).
struct rq_wait {
    enum kind_t : int { none, once, until } kind;
    const timespec *deadline;
};
constexpr rq_wait rq_wait_for(int block) { return {block ? rq_wait::once : rq_wait::none, nullptr}; }
// The two sides of a queue: taking (read and get) and joining.
using rq_side = tarn_queue::Side;

// Test hook: the next n allocations fail. relaxed: a test sets it before the call
// it wants to fail, on the same thread.
std::atomic<int> g_failing_allocs{0};

bool rq_alloc_should_fail() {
    if (g_failing_allocs.load(std::memory_order_relaxed) <= 0) return false;
    return g_failing_allocs.fetch_sub(1, std::memory_order_relaxed) > 0;
}

void *rq_malloc(size_t size) { return rq_alloc_should_fail() ? nullptr : std::malloc(size); }

// size is a multiple of kCacheLine.
void *rq_aligned_alloc(size_t size) {
    return rq_alloc_should_fail() ? nullptr : std::aligned_alloc(kCacheLine, size);
}

constexpr size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Copies n bytes, src and dst apart, as two fixed-size moves of Width bytes that
// overlap in the middle; Width <= n <= 2 * Width.
template <size_t Width>
inline void rq_copy_ends(unsigned char *dst, const unsigned char *src, size_t n) {
    unsigned char head[Width], tail[Width];
    std::memcpy(head, src, Width);
    std::memcpy(tail, src + n - Width, Width);
    std::memcpy(dst, head, Width);
    std::memcpy(dst + n - Width, tail, Width);
}

// One block copy of an element's n bytes. Up to 64 bytes it is done inline in a
// few moves, since a call into the C library's copy would cost as much as the
// rest of a join or get; longer elements go to memcpy.
inline void rq_copy(void *dst_v, const void *src_v, uint32_t n) {
    auto *dst = static_cast<unsigned char *>(dst_v);
    const auto *src = static_cast<const unsigned char *>(src_v);
    if (n == 8) {
        std::memcpy(dst, src, 8);
    } else if (n > 64) {
        std::memcpy(dst, src, n);
    } else if (n >= 32) {
        rq_copy_ends<32>(dst, src, n);
    } else if (n >= 16) {
        rq_copy_ends<16>(dst, src, n);
    } else if (n >= 8) {
        rq_copy_ends<8>(dst, src, n);
    } else if (n >= 4) {
        rq_copy_ends<4>(dst, src, n);
    } else if (n > 0) {  // 1 to 3 bytes: the first, the middle and the last
        const unsigned char first = src[0], middle = src[n / 2], last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

}  // namespace

// The element word of one slot.
struct rq_slot {
    union {
        void *buf;                          // heap copy of a long element
        unsigned char bytes[kInlineBytes];  // a short element itself
    } elem;
};
static_assert(sizeof(rq_slot) == kInlineBytes, "eight element words to a cache line");

struct TARN_ring_queue_head {
    // Options and ring: written by born, set_opt and mature, read-only afterwards.
    rq_slot *ring_head = nullptr;         // the element words of slots 0 to max_num - 1; null until matured
    // Length of the element last stored in each slot; 0 in a fresh slot. Like the
    // element's bytes, the taker reads a length only after the write_seq that
    // publishes it.
    int32_t *elem_lens = nullptr;
    unsigned char *elem_bufs = nullptr;   // fixed-size storage: slot i's buffer at i * buf_stride
    size_t buf_stride = 0;                // fixed-size storage: bytes from one buffer to the next
    uint32_t max_num = 0;                 // capacity in elements, and the number of slots
    int thread_safe = 0;                  // option flags as set
    int multi_thread_lock_free = 0;
    uint32_t elem_size = 0;               // above kInlineBytes: fixed-size storage
    rq_mode mode = rq_mode::unsync;       // from the two flags, at mature
    bool fixed_size = false;              // elem_size above kInlineBytes, at mature
    // Set once by close, from any thread; read by every join and by a taker that
    // finds the ring empty, so it lives on this read-mostly line.
    std::atomic<bool> closed{false};
    // Thread-safe mode only; apart from the options, which every call reads.
    // not_empty is woken by join (and a read that waited), not_full by get.
    alignas(kCacheLine) QueueSync sync;

    // Joining side.
    alignas(kCacheLine) uint32_t write_pos = 0;        // the slot the next join fills
    std::atomic<uint64_t> write_seq{0};                // elements ever joined
    uint64_t read_seq_cache = 0;                       // last read_seq seen; at most read_seq
#ifndef NDEBUG
    std::atomic<bool> joining{false};  // lock-free misuse check: a join is running
#endif

    // Taking side.
    alignas(kCacheLine) uint32_t read_pos = 0;         // the slot of the oldest stored element
    std::atomic<uint64_t> read_seq{0};                 // elements ever taken
    uint64_t write_seq_cache = 0;                      // last write_seq seen; at most write_seq
#ifndef NDEBUG
    std::atomic<bool> taking{false};   // lock-free misuse check: a read or get is running
#endif
};

// Lock-free publication (one joining thread, one taking thread):
//  1. join copies the bytes and the length into the slot write_pos, moves
//     write_pos on, then stores write_seq + 1 with release: the slot's bytes and
//     length happen before the count that exposes them.
//  2. read and get go on while read_seq is below write_seq_cache. Only when the
//     cache says empty do they load write_seq, with acquire, into the cache; every
//     slot below it is then filled and visible, so a joiner that ran ahead hands
//     over a whole batch with one load of its line.
//  3. get copies the element out, frees any heap copy, moves read_pos on, then
//     stores read_seq + 1 with release: it is done with the slot.
//  4. join goes on while write_seq - read_seq_cache is below max_num, and loads
//     read_seq with acquire into the cache only when the cache says full; the
//     taker is then done with every slot that join may refill.
// The slots themselves are plain memory, handed from one side to the other by the
// two counters; no counter that one side writes is read plainly by the other. In
// thread-safe mode the same steps run under the mutex, which orders them anyway.

namespace {

// The slot after slot pos.
uint32_t rq_next(const TARN_ring_queue_head *rq, uint32_t pos) { return pos + 1 == rq->max_num ? 0 : pos + 1; }

// Where the element in slot pos keeps its bytes; len is its length.
void *rq_elem_bytes(TARN_ring_queue_head *rq, uint32_t pos, int64_t len) {
    if (rq->fixed_size) return rq->elem_bufs + pos * rq->buf_stride;
    rq_slot &slot = rq->ring_head[pos];
    return len > kInlineBytes ? slot.elem.buf : slot.elem.bytes;
}

bool rq_has_heap_copy(const TARN_ring_queue_head *rq, int64_t len) { return !rq->fixed_size && len > kInlineBytes; }

int rq_precondition_failed(const char *function, const char *condition) {
    std::fprintf(stderr, "%s: precondition failed: %s\n", function, condition);
    return kArgumentsError;
}

// Misuse check of lock-free mode in debug builds: two threads on one side at once.
class RoleGuard {
  public:
#ifndef NDEBUG
    RoleGuard(TARN_ring_queue_head *rq, rq_side side)
        : flag_(rq->mode != rq_mode::lock_free ? nullptr : side == rq_side::take ? &rq->taking : &rq->joining) {
        // relaxed: detects overlap only; it adds no ordering, so it hides no race from ThreadSanitizer
        const bool busy = flag_ && flag_->exchange(true, std::memory_order_relaxed);
        assert(!busy && "lock-free ring queue: two threads on one side at once");
        (void)busy;
    }
    ~RoleGuard() {
        if (flag_) flag_->store(false, std::memory_order_relaxed);  // relaxed: as in the constructor
    }
    RoleGuard(const RoleGuard &) = delete;
    RoleGuard &operator=(const RoleGuard &) = delete;

  private:
    std::atomic<bool> *flag_;
#else
    RoleGuard(TARN_ring_queue_head *, rq_side) {}
#endif
};

// ---- Options and lifecycle ---------------------------------------------------

void __TARN_rq_set_default_opt(TARN_ring_queue_head *rq) {
    rq->thread_safe = 1;
    rq->max_num = kRingDefaultMaxNum;
    rq->elem_size = 0;
    rq->multi_thread_lock_free = 0;
}

int __TARN_rq_opt_check(const TARN_ring_queue_head *rq) {
    if (rq->thread_safe && rq->multi_thread_lock_free) {
        std::printf("\033[41mTARN_ring_queue opt conflict! thread_safe is %d, and  multi_thread_lock_free is:%d!\033[0m\n",
                    rq->thread_safe, rq->multi_thread_lock_free);
        return kGeneralError;
    }
    if (rq->max_num == 0) return kGeneralError;  // a ring that holds nothing would keep every waiting join waiting
    return kSuccess;
}

// Allocate the max_num slots: element words, lengths and, with fixed-size storage,
// buffers, each block aligned to a cache line; then empty the queue. -1 when
// memory runs out or the sizes overflow; nothing is kept then.
int __TARN_rq_create_ring(TARN_ring_queue_head *rq) {
    const size_t slot_count = rq->max_num;
    const size_t stride = round_up(rq->elem_size, alignof(std::max_align_t));
    size_t buf_bytes = 0;
    if (rq->fixed_size && __builtin_mul_overflow(slot_count, stride, &buf_bytes)) return kGeneralError;

    auto *ring = static_cast<rq_slot *>(rq_aligned_alloc(round_up(slot_count * sizeof(rq_slot), kCacheLine)));
    auto *lens = ring ? static_cast<int32_t *>(rq_aligned_alloc(round_up(slot_count * sizeof(int32_t), kCacheLine)))
                      : nullptr;
    auto *bufs = lens && rq->fixed_size ? static_cast<unsigned char *>(rq_aligned_alloc(round_up(buf_bytes, kCacheLine)))
                                        : nullptr;
    if (!lens || (rq->fixed_size && !bufs)) {
        std::free(lens);
        std::free(ring);
        return kGeneralError;
    }
    std::memset(ring, 0, slot_count * sizeof(rq_slot));
    std::memset(lens, 0, slot_count * sizeof(int32_t));  // fresh slots: length 0

    rq->ring_head = ring;
    rq->elem_lens = lens;
    rq->elem_bufs = bufs;
    rq->buf_stride = stride;
    rq->read_pos = rq->write_pos = 0;
    // relaxed: nothing else uses the queue before mature returns
    rq->read_seq.store(0, std::memory_order_relaxed);
    rq->write_seq.store(0, std::memory_order_relaxed);
    rq->read_seq_cache = 0;
    rq->write_seq_cache = 0;
    return kSuccess;
}

void rq_release_ring(TARN_ring_queue_head *rq) {
    std::free(rq->elem_bufs);
    std::free(rq->elem_lens);
    std::free(rq->ring_head);
    rq->elem_bufs = nullptr;
    rq->elem_lens = nullptr;
    rq->ring_head = nullptr;
    rq->read_pos = rq->write_pos = 0;
}

// ---- Count and locks ---------------------------------------------------------

// Number of stored elements. Exact under the mutex or on the only thread; in
// lock-free mode a snapshot, behind or ahead by the operations running meanwhile.
uint32_t __TARN_rq_cur_num_get(TARN_ring_queue_head *rq) {
    // acquire: pairs with the release store in rq_copy_oldest_unlocked; the taker's
    // load of write_seq that admitted the elements taken so far happens before, so
    // write_seq read next is at least this value
    const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
    // relaxed: only the value matters, and coherence keeps it at least taken
    const uint64_t joined = rq->write_seq.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(std::min<uint64_t>(joined - taken, rq->max_num));
}

int __TARN_rq_lock(TARN_ring_queue_head *rq, int block) {
    if (rq->mode != rq_mode::thread_safe) return kSuccess;
    return sync_lock(rq->sync, block != 0);
}

int __TARN_rq_unlock(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe) return kSuccess;
    return sync_unlock(rq->sync) ? kLockError : kSuccess;
}

// ---- Admission and waiting ---------------------------------------------------

// Taking side: is an element stored? Loads write_seq only when the cache says empty.
bool rq_has_element_unlocked(TARN_ring_queue_head *rq) {
    // relaxed: the taker's own counter, written only by this side
    const uint64_t taken = rq->read_seq.load(std::memory_order_relaxed);
    if (taken != rq->write_seq_cache) return true;
    // acquire: pairs with the release store in rq_store_newest_unlocked; the bytes
    // and lengths of every element below it are visible
    rq->write_seq_cache = rq->write_seq.load(std::memory_order_acquire);
    return taken != rq->write_seq_cache;
}

// Joining side: is there room? Loads read_seq only when the cache says full.
bool rq_has_room_unlocked(TARN_ring_queue_head *rq) {
    // relaxed: the joiner's own counter, written only by this side
    const uint64_t joined = rq->write_seq.load(std::memory_order_relaxed);
    if (joined - rq->read_seq_cache < rq->max_num) return true;
    // acquire: pairs with the release store in rq_copy_oldest_unlocked; the taker
    // is done with every slot it has taken from
    rq->read_seq_cache = rq->read_seq.load(std::memory_order_acquire);
    return joined - rq->read_seq_cache < rq->max_num;
}

bool rq_side_ready_unlocked(TARN_ring_queue_head *rq, rq_side side) {
    return side == rq_side::take ? rq_has_element_unlocked(rq) : rq_has_room_unlocked(rq);
}

// acquire: pairs with the release store in TARN_ring_queue_close; in lock-free
// mode what the closing thread (or a thread it synchronised with) joined before
// closing is visible to a taker that sees the flag.
bool rq_closed(const TARN_ring_queue_head *rq) { return rq->closed.load(std::memory_order_acquire); }

// Thread-safe mode, mutex not held: a hint that the side may go on, from the two
// counters alone (the positions need the mutex).
bool rq_counts_say_ready(TARN_ring_queue_head *rq, rq_side side) {
    // relaxed: a hint only; the caller takes the mutex and checks again
    const uint64_t taken = rq->read_seq.load(std::memory_order_relaxed);
    const uint64_t joined = rq->write_seq.load(std::memory_order_relaxed);
    return side == rq_side::take ? joined != taken : joined - taken < rq->max_num;
}

// Thread-safe wait, called and returning with the mutex held: spin briefly with
// the mutex released, so that a quick other side spares the sleep and the
// wake-up, then check again and sleep once, until woken or the deadline (null:
// none). kSuccess or kLockTimeout; -7 when the mutex cannot be taken again (then
// it is not held).
int rq_wait_thread_safe(TARN_ring_queue_head *rq, rq_side side, const timespec *deadline) {
    if (sync_spin_unlocked(rq->sync, [rq, side] { return rq_counts_say_ready(rq, side) || rq_closed(rq); }) !=
        kSuccess) {
        return kLockError;
    }
    if (rq_side_ready_unlocked(rq, side) || rq_closed(rq)) return kSuccess;
    return sync_wait(rq->sync, side, deadline);
}

// Lock-free wait: spin a little, then yield, then sleep between polls, until the
// side can go on, the queue is closed (seen within one poll) or the deadline
// (null: none) has passed; the clock is read only once spinning is over.
// kSuccess, or kLockTimeout for the deadline.
int rq_poll_until_ready(TARN_ring_queue_head *rq, rq_side side, const timespec *deadline) {
    for (unsigned polls = 0; !rq_side_ready_unlocked(rq, side) && !rq_closed(rq);) {
        if (polls < kSpinPolls) {
            cpu_relax();
        } else if (deadline_passed(deadline)) {
            return kLockTimeout;
        } else if (polls < kSpinPolls + kYieldPolls) {
            sched_yield();
        } else {
            usleep(kPollSleepUs);
        }
        if (polls < kSpinPolls + kYieldPolls) ++polls;
    }
    return kSuccess;
}

// Wait for the side to be able to go on, the queue to close or the deadline to
// pass. kSuccess or kLockTimeout when the wait ended (the caller checks the ring
// again); -1 when no wait took place (try_ forms, unsynchronised mode).
// Thread-safe mode: called with the mutex held, returns with it held, except
// for -7 (see rq_wait_thread_safe).
int __TARN_rq_wait(TARN_ring_queue_head *rq, rq_side side, const rq_wait &wait) {
    if (wait.kind == rq_wait::none) return kGeneralError;
    switch (rq->mode) {
        case rq_mode::lock_free:
            return rq_poll_until_ready(rq, side, wait.deadline);
        case rq_mode::thread_safe:
            return rq_wait_thread_safe(rq, side, wait.deadline);
        case rq_mode::unsync:
            break;
    }
    return kGeneralError;
}

// First step of every operation: lock, then check (and as far as allowed wait)
// that the side can go on. 0 with the mutex held (thread-safe mode); else -7, -5
// (take), -3 (join), -8 (deadline passed) or -9 (closed: for a join, or with
// nothing left to take) with it not held. *waited tells whether a wait was made.
// A join tests the closed flag first; a taker only once it finds the ring empty,
// so that taking from a full ring reads nothing more.
int __rq_can_i_do_it(TARN_ring_queue_head *rq, rq_side side, const rq_wait &wait, bool *waited) {
    if (__TARN_rq_lock(rq, wait.kind != rq_wait::none)) return kLockError;
    const int refusal = side == rq_side::take ? kEmpty : kNumberFull;
    int rc;
    for (;;) {
        if (side == rq_side::join && rq_closed(rq)) {
            rc = kClosed;
            break;
        }
        if (rq_side_ready_unlocked(rq, side)) return kSuccess;
        if (side == rq_side::take && rq_closed(rq)) {
            if (rq_side_ready_unlocked(rq, side)) return kSuccess;  // joined before the close
            rc = kClosed;
            break;
        }
        // One wait only: a stolen or spurious wake-up reports empty (or full).
        if (*waited && wait.kind == rq_wait::once) {
            rc = refusal;
            break;
        }
        if (wait.kind == rq_wait::until && rq->mode != rq_mode::unsync && deadline_passed(wait.deadline)) {
            rc = kLockTimeout;
            break;
        }
        const int waited_rc = __TARN_rq_wait(rq, side, wait);
        if (waited_rc == kLockError) return kLockError;  // the mutex is not held
        if (waited_rc == kGeneralError) {                 // no wait possible
            rc = refusal;
            break;
        }
        *waited = true;
    }
    __TARN_rq_unlock(rq);
    return rc;
}

// Thread-safe mode: wake one thread waiting for the given side.
void rq_wake_unlocked(TARN_ring_queue_head *rq, rq_side waiter) {
    if (rq->mode != rq_mode::thread_safe) return;
    sync_wake_one(rq->sync, waiter);
}

// ---- Operation bodies --------------------------------------------------------

// Copy the oldest element into data (admitted: one is stored); with remove, take
// it out of the ring. -6 when *data_len is shorter than the element.
inline int rq_copy_oldest_unlocked(TARN_ring_queue_head *rq, void *data, int *data_len, bool remove) {
    const uint32_t pos = rq->read_pos;
    const int64_t len = rq->elem_lens[pos];  // published with the bytes (rq_has_element_unlocked)
    if (*data_len < len) return kLengthError;
    rq_copy(data, rq_elem_bytes(rq, pos, len), static_cast<uint32_t>(len));
    *data_len = static_cast<int>(len);
    if (!remove) return kSuccess;
    if (rq_has_heap_copy(rq, len)) std::free(rq->ring_head[pos].elem.buf);
    rq->read_pos = rq_next(rq, pos);
    // relaxed load: own counter. release store: pairs with the acquire loads in
    // rq_has_room_unlocked (the copy out and the free are done before join may
    // refill the slot) and in __TARN_rq_cur_num_get
    rq->read_seq.store(rq->read_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return kSuccess;
}

// Store a copy of data in the slot at write_pos (admitted: there is room) and
// publish it. -6 too long for fixed-size storage, -4 no memory for the copy.
inline int rq_store_newest_unlocked(TARN_ring_queue_head *rq, const void *data, int data_len) {
    const uint32_t pos = rq->write_pos;
    rq_slot &slot = rq->ring_head[pos];
    if (rq->fixed_size) {
        if (static_cast<uint32_t>(data_len) > rq->elem_size) return kLengthError;
        rq_copy(rq_elem_bytes(rq, pos, data_len), data, static_cast<uint32_t>(data_len));
    } else if (data_len <= kInlineBytes) {
        rq_copy(slot.elem.bytes, data, static_cast<uint32_t>(data_len));
    } else {
        void *copy = rq_malloc(static_cast<size_t>(data_len));
        if (!copy) return kMemoryFull;
        rq_copy(copy, data, static_cast<uint32_t>(data_len));
        slot.elem.buf = copy;
    }
    rq->elem_lens[pos] = data_len;
    rq->write_pos = rq_next(rq, pos);
    // relaxed load: own counter. release store: pairs with the acquire loads in
    // rq_has_element_unlocked and __TARN_rq_cur_num_get; the slot's bytes and
    // length before the count that exposes them
    rq->write_seq.store(rq->write_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return kSuccess;
}

// Read and get: one body, remove telling them apart.
[[gnu::noinline]] int rq_take(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait, bool remove) {
    RoleGuard guard(rq, rq_side::take);
    bool waited = false;
    int rc = __rq_can_i_do_it(rq, rq_side::take, wait, &waited);
    if (rc) return rc;
    rc = rq_copy_oldest_unlocked(rq, data, data_len, remove);
    if (rc == kSuccess && remove)
        rq_wake_unlocked(rq, rq_side::join);  // one waiting join: a slot came free
    else if (waited)
        rq_wake_unlocked(rq, rq_side::take);  // a read, or -6: the element is still there, pass the wake-up on
    __TARN_rq_unlock(rq);
    return rc;
}

int __TARN_rq_read(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait) {
    return rq_take(rq, data, data_len, wait, false);
}

int __TARN_rq_get(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait) {
    return rq_take(rq, data, data_len, wait, true);
}

[[gnu::noinline]] int __TARN_rq_join(TARN_ring_queue_head *rq, const void *data, int data_len, const rq_wait &wait) {
    RoleGuard guard(rq, rq_side::join);
    bool waited = false;
    int rc = __rq_can_i_do_it(rq, rq_side::join, wait, &waited);
    if (rc) return rc;
    rc = rq_store_newest_unlocked(rq, data, data_len);
    if (rc == kSuccess)
        rq_wake_unlocked(rq, rq_side::take);  // one waiting read or get
    else if (waited)
        rq_wake_unlocked(rq, rq_side::join);  // -6 or -4: the room is still there, pass the wake-up on
    __TARN_rq_unlock(rq);
    return rc;
}

// Lock-free fast paths. A lock-free join that its cached view of read_seq already
// gives room, on an open queue, and a lock-free read or get that its cached view
// of write_seq already gives an element, go straight to the slot: no lock, mode
// or wait steps, and no load of the other side's line. Everything else (other
// modes, a cache that says full or empty, a closed queue, an element that needs
// a heap copy or a buffer that is too short) returns kSlowPath, and the caller
// goes the admission way of __TARN_rq_join, __TARN_rq_read and __TARN_rq_get,
// which refreshes the cache and waits as the form allows.
constexpr int kSlowPath = 1;

[[gnu::always_inline]] inline int rq_join_fast(TARN_ring_queue_head *rq, const void *data, int data_len) {
    // relaxed: the joiner's own counter
    if (rq->mode != rq_mode::lock_free ||
        rq->write_seq.load(std::memory_order_relaxed) - rq->read_seq_cache >= rq->max_num || rq_closed(rq))
        return kSlowPath;
    if (rq->fixed_size ? static_cast<uint32_t>(data_len) > rq->elem_size : data_len > kInlineBytes) return kSlowPath;
    RoleGuard guard(rq, rq_side::join);
    return rq_store_newest_unlocked(rq, data, data_len);
}

[[gnu::always_inline]] inline int rq_take_fast(TARN_ring_queue_head *rq, void *data, int *data_len, bool remove) {
    // relaxed: the taker's own counter
    if (rq->mode != rq_mode::lock_free || rq->read_seq.load(std::memory_order_relaxed) == rq->write_seq_cache)
        return kSlowPath;
    const int64_t len = rq->elem_lens[rq->read_pos];
    if (*data_len < len || (remove && rq_has_heap_copy(rq, len))) return kSlowPath;
    RoleGuard guard(rq, rq_side::take);
    return rq_copy_oldest_unlocked(rq, data, data_len, remove);
}

// Precondition checks of the exported operations; 0 or -2 after a message.
[[gnu::noinline]] int rq_check_take_args(const char *function, TARN_ring_queue_head *rq_head, void *data, int *data_len) {
    if (!(rq_head && data && data_len)) return rq_precondition_failed(function, "rq_head && data && data_len");
    if (!rq_head->ring_head) return rq_precondition_failed(function, "queue matured");
    return kSuccess;
}

[[gnu::noinline]] int rq_check_join_args(const char *function, TARN_ring_queue_head *rq_head, const void *data, int data_len) {
    if (!(rq_head && data && (data_len > 0)))
        return rq_precondition_failed(function, "rq_head && data && (data_len > 0)");
    if (!rq_head->ring_head) return rq_precondition_failed(function, "queue matured");
    return kSuccess;
}

// The exported operations' way when the fast path does not apply: check the
// arguments, then run the body. Out of line, so that the fast path stays a
// leaf that reaches here by a jump.
[[gnu::noinline]] int rq_take_checked(const char *function, TARN_ring_queue_head *rq_head, void *data, int *data_len,
                                      int block, bool remove) {
    if (int rc = rq_check_take_args(function, rq_head, data, data_len)) return rc;
    return remove ? __TARN_rq_get(rq_head, data, data_len, rq_wait_for(block))
                  : __TARN_rq_read(rq_head, data, data_len, rq_wait_for(block));
}

[[gnu::noinline]] int rq_join_checked(const char *function, TARN_ring_queue_head *rq_head, const void *data,
                                      int data_len, int block) {
    if (int rc = rq_check_join_args(function, rq_head, data, data_len)) return rc;
    return __TARN_rq_join(rq_head, data, data_len, rq_wait_for(block));
}

// A matured queue and a buffer: enough for a fast path to look at the queue.
bool rq_fast_path_usable(const TARN_ring_queue_head *rq_head, const void *data) {
    return rq_head && data && rq_head->ring_head;
}

}  // namespace

// ---- Exported interface ------------------------------------------------------

extern "C" {

const int TARN_RING_QUEUE_VERSION_INT = 20160708;
const char *TARN_rqueue_version_VERSION_20160708 = "TARN_rqueue_version_VERSION_20160708";

TARN_ring_queue_head *TARN_ring_queue_born(void) noexcept {
    auto *rq = new (std::nothrow) TARN_ring_queue_head();
    if (rq) __TARN_rq_set_default_opt(rq);
    return rq;
}

int TARN_ring_queue_set_opt(TARN_ring_queue_head *rq, int opt_type, const void *opt_val, int opt_len) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (!opt_val) return rq_precondition_failed(__func__, "opt_val != ((void *)0)");
    if (rq->ring_head) return kGeneralError;  // the ring is built from the options: they stay
    if (opt_len < static_cast<int>(sizeof(int))) return kGeneralError;  // every value is read as an int
    int value;
    std::memcpy(&value, opt_val, sizeof value);
    switch (opt_type) {
        case RQO_THREAD_SAFE: rq->thread_safe = value; break;
        case RQO_MAX_ELEMENT_NUM: rq->max_num = static_cast<uint32_t>(value); break;
        case RQO_FIXED_ELEMENT_SIZE: rq->elem_size = static_cast<uint32_t>(value); break;
        case RQO_MULTI_THREAD_LOCK_FREE: rq->multi_thread_lock_free = value; break;
        default: return kGeneralError;
    }
    return kSuccess;
}

int TARN_ring_queue_mature(TARN_ring_queue_head *rq) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (rq->ring_head) return kGeneralError;
    if (__TARN_rq_opt_check(rq)) return kGeneralError;
    rq->mode = rq->thread_safe ? rq_mode::thread_safe
               : rq->multi_thread_lock_free ? rq_mode::lock_free
                                            : rq_mode::unsync;
    rq->fixed_size = rq->elem_size > kInlineBytes;
    if (__TARN_rq_create_ring(rq)) return kGeneralError;
    if (rq->mode == rq_mode::thread_safe && sync_init(rq->sync)) {
        rq_release_ring(rq);
        return kGeneralError;
    }
    return kSuccess;
}

int TARN_ring_queue_get_count(TARN_ring_queue_head *rq) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (!rq->ring_head) return rq_precondition_failed(__func__, "queue matured");
    (void)__TARN_rq_lock(rq, 1);
    const uint32_t n = __TARN_rq_cur_num_get(rq);
    (void)__TARN_rq_unlock(rq);
    return static_cast<int>(n);
}

void TARN_ring_queue_destroy(TARN_ring_queue_head *rq, TARN_ring_queue_free_cb free_cb, void *cb_arg) noexcept {
    if (!rq) return;
    if (rq->ring_head) {
        (void)__TARN_rq_lock(rq, 1);  // an operation still running on another thread ends first
        // acquire: pairs with the release stores of both sides; every join and get
        // before destroy is done with its slot
        const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
        uint32_t pos = rq->read_pos;
        for (uint64_t left = rq->write_seq.load(std::memory_order_acquire) - taken; left > 0;
             --left, pos = rq_next(rq, pos)) {
            const int64_t len = rq->elem_lens[pos];
            if (free_cb) free_cb(rq_elem_bytes(rq, pos, len), len, cb_arg);
            if (rq_has_heap_copy(rq, len)) std::free(rq->ring_head[pos].elem.buf);
        }
        (void)__TARN_rq_unlock(rq);
        if (rq->mode == rq_mode::thread_safe) sync_destroy(rq->sync);
        rq_release_ring(rq);
    }
    delete rq;
}

const char *TARN_ring_queue_strerror(int code) noexcept { return status_text(code); }

int TARN_ring_queue_read(TARN_ring_queue_head *rq_head, void *data, int *data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len)
        if (int rc = rq_take_fast(rq_head, data, data_len, false); rc != kSlowPath) return rc;
    return rq_take_checked(__func__, rq_head, data, data_len, 1, false);
}

int TARN_ring_queue_try_read(TARN_ring_queue_head *rq_head, void *data, int *data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len)
        if (int rc = rq_take_fast(rq_head, data, data_len, false); rc != kSlowPath) return rc;
    return rq_take_checked(__func__, rq_head, data, data_len, 0, false);
}

int TARN_ring_queue_get(TARN_ring_queue_head *rq_head, void *data, int *data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len)
        if (int rc = rq_take_fast(rq_head, data, data_len, true); rc != kSlowPath) return rc;
    return rq_take_checked(__func__, rq_head, data, data_len, 1, true);
}

int TARN_ring_queue_try_get(TARN_ring_queue_head *rq_head, void *data, int *data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len)
        if (int rc = rq_take_fast(rq_head, data, data_len, true); rc != kSlowPath) return rc;
    return rq_take_checked(__func__, rq_head, data, data_len, 0, true);
}

int TARN_ring_queue_join(TARN_ring_queue_head *rq_head, const void *data, int data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len > 0)
        if (int rc = rq_join_fast(rq_head, data, data_len); rc != kSlowPath) return rc;
    return rq_join_checked(__func__, rq_head, data, data_len, 1);
}

int TARN_ring_queue_try_join(TARN_ring_queue_head *rq_head, const void *data, int data_len) noexcept {
    if (rq_fast_path_usable(rq_head, data) && data_len > 0)
        if (int rc = rq_join_fast(rq_head, data, data_len); rc != kSlowPath) return rc;
    return rq_join_checked(__func__, rq_head, data, data_len, 0);
}

// ---- Timed forms and closing ------------------------------------------------

int TARN_ring_queue_timed_read(TARN_ring_queue_head *rq_head, void *data, int *data_len, int64_t timeout_us) noexcept {
    if (int rc = rq_check_take_args(__func__, rq_head, data, data_len)) return rc;
    timespec at;
    return __TARN_rq_read(rq_head, data, data_len, {rq_wait::until, deadline_after(timeout_us, &at)});
}

int TARN_ring_queue_timed_get(TARN_ring_queue_head *rq_head, void *data, int *data_len, int64_t timeout_us) noexcept {
    if (int rc = rq_check_take_args(__func__, rq_head, data, data_len)) return rc;
    timespec at;
    return __TARN_rq_get(rq_head, data, data_len, {rq_wait::until, deadline_after(timeout_us, &at)});
}

int TARN_ring_queue_timed_join(TARN_ring_queue_head *rq_head, const void *data, int data_len,
                               int64_t timeout_us) noexcept {
    if (int rc = rq_check_join_args(__func__, rq_head, data, data_len)) return rc;
    timespec at;
    return __TARN_rq_join(rq_head, data, data_len, {rq_wait::until, deadline_after(timeout_us, &at)});
}

void TARN_ring_queue_close(TARN_ring_queue_head *rq) noexcept {
    if (!rq) return;
    const bool locked = rq->ring_head && rq->mode == rq_mode::thread_safe;
    if (locked && __TARN_rq_lock(rq, 1) != kSuccess) return;
    // release: pairs with the acquire load in rq_closed (see there)
    rq->closed.store(true, std::memory_order_release);
    if (!locked) return;  // lock-free pollers see the flag at their next poll
    sync_wake_all(rq->sync, rq_side::take);
    sync_wake_all(rq->sync, rq_side::join);
    (void)__TARN_rq_unlock(rq);
}

int TARN_ring_queue_is_closed(TARN_ring_queue_head *rq) noexcept { return rq && rq_closed(rq) ? 1 : 0; }

}  // extern "C"

// ---- Test hooks (hidden; see ring_test_hooks.h) ------------------------------

int __TARN_rq_test_lock(TARN_ring_queue_head *rq) { return __TARN_rq_lock(rq, 1); }

int __TARN_rq_test_unlock(TARN_ring_queue_head *rq) { return __TARN_rq_unlock(rq); }

void __TARN_rq_test_wake_all(TARN_ring_queue_head *rq) {
    if (rq->mode != rq_mode::thread_safe || __TARN_rq_lock(rq, 1) != kSuccess) return;
    sync_wake_all(rq->sync, rq_side::take);
    sync_wake_all(rq->sync, rq_side::join);
    (void)__TARN_rq_unlock(rq);
}

void __TARN_rq_test_fail_next_allocs(int n) {
    g_failing_allocs.store(n, std::memory_order_relaxed);  // relaxed: see g_failing_allocs
}
