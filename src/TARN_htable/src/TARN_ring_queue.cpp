// Ring queue: a fixed-capacity first-in, first-out ring of copied byte strings.
//
// Locks. Thread-safe mode: the readers and getters have take_lock, which makes
// their claims of the oldest element one at a time; joins take no lock and
// claim their slots by compare-and-swap of write_seq. A join and a get never
// wait for each other's lock, the copies in and out run with no lock held, and
// the two sides meet only through the slots' words and the counters, as the one
// joiner and the one taker of lock-free mode do (the publication orders are
// below). get_count and destroy take take_lock; close takes no lock.
// Readers and getters sleep on not_empty, joiners on not_full (SleepWord in
// queue_sync.h), with no lock held. Lock-free mode: no lock (one joiner, one
// taker). Unsynchronised mode: nothing (one thread).
//
// Offered: born, set_opt, mature, get_count, destroy, strerror, and read, get and
// join in waiting and try_ forms; each kind has one body for all three modes, and
// the mode only decides locking, waiting and waking. In lock-free mode a call that
// its side's cached count already lets go on takes a short fast path instead.
//
// Files: ring_records.h holds the records and constants, ring_internal.h the
// helpers both sources share, ring_lifecycle.cpp the options, born, mature,
// destroy and the test hooks; this file the operations and their fast paths.

#include "TARN_ring_queue.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "byte_copy.h"
#include "platform.h"
#include "queue_status.h"
#include "queue_sync.h"
#include "ring_internal.h"

using namespace tarn_queue;
using tarn::cpu_relax;
using tarn::kInlineCopyBytes;
using tarn::kPollSleepUs;

namespace {

// Lock the side, waiting for its lock or only trying: kSuccess, or kLockError
// when the try found it held. Only thread-safe takers have a lock; thread-safe
// joins claim without one and do not come here.
int __TARN_rq_lock(TARN_ring_queue_head *rq, rq_side side, int block) {
    if (rq->mode != rq_mode::thread_safe || side != rq_side::take) return tarn_queue::kSuccess;
    if (!block) return rq->take_lock.try_lock() ? tarn_queue::kSuccess : tarn_queue::kLockError;
    rq->take_lock.lock();
    return tarn_queue::kSuccess;
}

void __TARN_rq_unlock(TARN_ring_queue_head *rq, rq_side side) {
    if (rq->mode == rq_mode::thread_safe && side == rq_side::take) rq->take_lock.unlock();
}

// Where the waiters of a side sleep (thread-safe mode).
tarn_queue::SleepWord &rq_sleep_word(TARN_ring_queue_head *rq, rq_side side) {
    return side == rq_side::take ? rq->not_empty : rq->not_full;
}

// How long a call may wait for its side: not at all (try_ forms), once (the
// waiting forms), or until a deadline (timed forms; a null deadline: no limit).
struct rq_wait {
    enum kind_t : int { none, once, until } kind;
    const timespec *deadline;
};
constexpr rq_wait rq_wait_for(int block) { return {block ? rq_wait::once : rq_wait::none, nullptr}; }

// Test hook (ring_test_hooks.h), called right after the claim (a get's under
// take_lock, so that gets pause in the order they claim): the microseconds
// this call sleeps once it holds no lock, or 0.
int rq_test_pause_of_claim(rq_side side) {
    std::atomic<int> &pausing = g_rq_pausing_claims[static_cast<int>(side)];
    // relaxed: see g_rq_pausing_claims
    if (pausing.load(std::memory_order_relaxed) <= 0 || pausing.fetch_sub(1, std::memory_order_relaxed) <= 0) return 0;
    return g_rq_claim_pause_us.load(std::memory_order_relaxed); // relaxed: as above
}

// Test hook (ring_test_hooks.h), called by a thread-safe join between its
// admission and its claim: the microseconds to sleep there, or 0.
int rq_test_pause_of_admission() {
    // relaxed: see g_rq_pausing_admitted_joins
    if (g_rq_pausing_admitted_joins.load(std::memory_order_relaxed) <= 0 ||
        g_rq_pausing_admitted_joins.fetch_sub(1, std::memory_order_relaxed) <= 0)
        return 0;
    return g_rq_admitted_pause_us.load(std::memory_order_relaxed); // relaxed: as above
}

void rq_test_pause(int us) {
    if (us) usleep(static_cast<useconds_t>(us));
}

void *rq_malloc(size_t size) { return rq_alloc_should_fail() ? nullptr : std::malloc(size); }

} // namespace

// Lock-free publication (one joining thread, one taking thread):
//  1. join, as element n, copies the bytes into the slot write_pos, moves
//     write_pos on, stores write_seq = n, then stores the slot's elem_len word
//     (length and tag n) with release: the bytes (and write_seq) happen before the
//     word that exposes them.
//  2. read and get load the word of the slot read_pos with acquire; when its tag
//     is the next number they expect (read_seq + 1) the bytes are there. The taker
//     reads only the slot, which it needs anyway, never the joiner's line: an
//     element handed over one at a time moves one slot line between the cores.
//  3. get copies the element out, frees any heap copy, moves read_pos on, then
//     stores read_seq + 1 with release: it is done with the slot.
//  4. join goes on while write_seq - read_seq_cache is below max_num, and loads
//     read_seq with acquire into the cache only when the cache says full; the
//     taker is then done with every slot that join may refill.
// No field that one side writes is read plainly by the other.
//
// Thread-safe publication (any number of threads on each side). Joins claim
// their slots without a lock, gets under take_lock, and both copy with no lock
// held (a join's heap copy is made before it claims). So several threads of a
// side copy at once, and the element's cache lines move outside any lock. The
// counters count claims:
//  - join loads write_seq, checks the closed bit and the room (against
//    read_seq_cache, refreshed from read_seq when it says full), then claims
//    element number write_seq + 1 by a compare-and-swap of write_seq; its slot
//    is that number's place in the ring. A close sets the closed bit in the same
//    word, so every join either claims before the close or returns -9. After its
//    copy the join release-stores the slot's word (length, tag n): the word alone
//    tells a taker that the element is there, and no count of published joins is
//    shared. A taker that expects element n and finds write_seq at n or more
//    without n's word (the join is still copying) waits for that word, so
//    elements leave in the order their joins claimed their numbers;
//  - with fixed-size storage a get, after its copy out, release-stores into
//    the slot's word the emptied word (the tag, length 0), and the join that
//    claims the slot for its next lap waits for length 0 before it writes (the
//    room check keeps write_seq - read_seq below max_num, kSlackSlots fewer
//    than the slots, so that get claimed the slot at least kSlackSlots claims
//    earlier and the wait is almost always over before it starts). Gets finish
//    in any order. With variable storage a get copies an element
//    that lives in the slot, or takes the address of its heap copy, under
//    take_lock, and the heap copy is copied out and freed after the unlock; the
//    slot is then free as soon as read_seq counts it, as in lock-free mode;
//  - the joins share read_seq_cache: a join that refreshes it from read_seq
//    (acquire) stores it with release, and a join that loads it with acquire
//    then sees every get done that the value counts, as if it had loaded
//    read_seq itself. A stale value is a lower bound and only costs a refresh.
// Then, with no lock held, a call wakes a waiter of the other side if one
// sleeps (see SleepWord in queue_sync.h). A read copies under take_lock, as the
// element stays where it is.

namespace {

// Misuse check of lock-free mode in debug builds: two threads on one side at once.
class RoleGuard {
  public:
#ifndef NDEBUG
    RoleGuard(TARN_ring_queue_head *rq, rq_side side)
        : flag_(rq->mode != rq_mode::lock_free ? nullptr
                : side == rq_side::take        ? &rq->taking
                                               : &rq->joining) {
        // relaxed: detects overlap only; it adds no ordering, so it hides no race from ThreadSanitizer
        const bool busy = flag_ && flag_->exchange(true, std::memory_order_relaxed);
        assert(!busy && "lock-free ring queue: two threads on one side at once");
        (void)busy;
    }
    ~RoleGuard() {
        if (flag_) flag_->store(false, std::memory_order_relaxed); // relaxed: as in the constructor
    }
    RoleGuard(const RoleGuard &) = delete;
    RoleGuard &operator=(const RoleGuard &) = delete;

  private:
    std::atomic<bool> *flag_;
#else
    RoleGuard(TARN_ring_queue_head *, rq_side) {}
#endif
};

// ---- Count -------------------------------------------------------------------

// Number of stored elements. On the only thread exact; in thread-safe mode,
// under take_lock, exact at the moment write_seq is loaded (joins count from
// their claims); in lock-free mode a snapshot, behind or ahead by the
// operations running meanwhile.
uint32_t __TARN_rq_cur_num_get(TARN_ring_queue_head *rq) {
    // acquire: pairs with the release store in rq_publish_taken; the joins of the
    // elements taken so far happen before (through their elem_len words), so
    // write_seq read next is at least this value
    const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
    // relaxed: only the value matters, and coherence keeps it at least taken
    const uint64_t joined = rq_joined(rq->write_seq.load(std::memory_order_relaxed));
    return static_cast<uint32_t>(std::min<uint64_t>(joined - taken, rq->max_num));
}

// ---- Admission and waiting ---------------------------------------------------

// Taking side: is an element stored? (The slot read_pos carries the next tag.)
// Thread-safe mode: a join claims its number in write_seq and publishes the
// slot's word later; once it has claimed it cannot fail any more, so when
// write_seq shows the element claimed its word is waited for rather than the
// element reported missing. The load of write_seq comes only when the slot
// shows no element, so a taker of a busy ring never reads the joiners' line.
bool rq_has_element_unlocked(TARN_ring_queue_head *rq) {
    // relaxed: the taker's own counter, written only by this side
    const uint64_t expected = rq->read_seq.load(std::memory_order_relaxed) + 1;
    // acquire: pairs with the release store in rq_publish_word; the element's
    // bytes are visible once its word is
    const uint64_t word = rq->ring_head[rq->read_pos].elem_len.load(std::memory_order_acquire);
    if (rq_word_tag(word) == (expected & kTagMask)) return true;
    if (rq->mode != rq_mode::thread_safe) return false;
    // relaxed: a count of claims; the awaited word orders the bytes
    if (rq_joined(rq->write_seq.load(std::memory_order_relaxed)) < expected) return false;
    rq_await_published(rq, rq->read_pos, expected);
    return true;
}

// Joining side of the other modes: is there room? Loads read_seq only when the
// cache says full.
bool rq_has_room_unlocked(TARN_ring_queue_head *rq) {
    // relaxed: the joiner's own counter and cache, written only by this side
    const uint64_t joined = rq->write_seq.load(std::memory_order_relaxed);
    if (joined - rq->read_seq_cache.load(std::memory_order_relaxed) < rq->max_num) return true;
    // acquire: pairs with the release store in rq_publish_taken; the taker is
    // done with every slot it has taken from
    const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
    rq->read_seq_cache.store(taken, std::memory_order_relaxed); // relaxed: only this thread reads it
    return joined - taken < rq->max_num;
}

bool rq_side_ready_unlocked(TARN_ring_queue_head *rq, rq_side side) {
    return side == rq_side::take ? rq_has_element_unlocked(rq) : rq_has_room_unlocked(rq);
}

// acquire: pairs with the release store in TARN_ring_queue_close; in lock-free
// mode what the closing thread (or a thread it synchronised with) joined before
// closing is visible to a taker that sees the flag.
bool rq_closed(const TARN_ring_queue_head *rq) { return rq->closed.load(std::memory_order_acquire); }

// Thread-safe mode, with no lock held: a hint that the side may go on, from
// the counters alone (the positions need take_lock): for takers the claimed
// joins against the claimed gets, for joiners the same difference against the
// capacity.
bool rq_counts_say_ready(TARN_ring_queue_head *rq, rq_side side) {
    // relaxed: a hint, after which the caller checks again (a taker under its
    // lock, a join by its claim); a waiter makes these loads after its
    // registration and a fence (see SleepWord)
    const uint64_t taken = rq->read_seq.load(std::memory_order_relaxed);
    const uint64_t joined = rq_joined(rq->write_seq.load(std::memory_order_relaxed));
    if (side == rq_side::take) return joined > taken;
    return joined - taken < rq->max_num;
}

// Thread-safe wait, with no lock held: spin briefly, so that a quick other
// side spares the sleep and the wake-up, then register on the side's sleep
// word, test again and sleep once, until woken or the deadline (null: none).
// kSuccess or kLockTimeout.
int rq_sleep_until_ready(TARN_ring_queue_head *rq, rq_side side, const timespec *deadline) {
    auto ready = [rq, side] { return rq_counts_say_ready(rq, side) || rq_closed(rq); };
    for (unsigned polls = 0; polls < kWaitSpinPolls && !ready(); ++polls) cpu_relax();
    if (ready()) return kSuccess;
    bool timed_out = false;
    SleepWord &word = rq_sleep_word(rq, side);
    uint32_t seen;
    if (word.enter(&seen)) {
        store_load_fence(); // the registration before the test (see SleepWord)
        if (!ready()) timed_out = word.sleep(seen, deadline);
        word.leave();
    } else {
        usleep(kPollSleepUs); // every place on the word taken: poll instead
    }
    return timed_out ? kLockTimeout : kSuccess;
}

// Thread-safe wait of a taker, called and returning with take_lock held,
// which it releases meanwhile.
int rq_wait_thread_safe(TARN_ring_queue_head *rq, const timespec *deadline) {
    rq->take_lock.unlock();
    const int rc = rq_sleep_until_ready(rq, rq_side::take, deadline);
    rq->take_lock.lock();
    return rc;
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
// Thread-safe mode: called with the side's lock held, returns with it held.
int __TARN_rq_wait(TARN_ring_queue_head *rq, rq_side side, const rq_wait &wait) {
    if (wait.kind == rq_wait::none) return kGeneralError;
    switch (rq->mode) {
        case rq_mode::lock_free:
            return rq_poll_until_ready(rq, side, wait.deadline);
        case rq_mode::thread_safe:
            return rq_wait_thread_safe(rq, wait.deadline); // takers only: a thread-safe join waits by itself
        case rq_mode::unsync:
            break;
    }
    return kGeneralError;
}

// First step of every operation: lock, then check (and as far as allowed wait)
// that the side can go on. 0 with the side's lock held (thread-safe mode); else
// -7, -5 (take), -3 (join), -8 (deadline passed) or -9 (closed: for a join, or
// with nothing left to take) with it not held. *waited tells whether a wait was made.
// A join tests the closed flag first; a taker only once it finds the ring empty,
// so that taking from a full ring reads nothing more.
int __rq_can_i_do_it(TARN_ring_queue_head *rq, rq_side side, const rq_wait &wait, bool *waited) {
    if (__TARN_rq_lock(rq, side, wait.kind != rq_wait::none)) return kLockError;
    const int refusal = side == rq_side::take ? kEmpty : kNumberFull;
    int rc;
    for (;;) {
        if (side == rq_side::join && rq_closed(rq)) {
            rc = kClosed;
            break;
        }
        if (rq_side_ready_unlocked(rq, side)) return kSuccess;
        if (side == rq_side::take && rq_closed(rq)) {
            if (rq_has_element_unlocked(rq)) return kSuccess; // joined before the close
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
        if (waited_rc == kGeneralError) { // no wait possible
            rc = refusal;
            break;
        }
        *waited = true;
    }
    __TARN_rq_unlock(rq, side);
    return rc;
}

// Thread-safe mode, with no lock held: wake one thread waiting for the given
// side, if one may sleep; what it waits for is published already.
void rq_wake(TARN_ring_queue_head *rq, rq_side waiter) {
    if (rq->mode != rq_mode::thread_safe) return;
    rq_sleep_word(rq, waiter).wake_one();
}

// ---- Operation bodies --------------------------------------------------------

// Join's claim of slot pos (write_pos, admitted), lock-free and unsynchronised
// modes: the position and the count move on; returns the element's number.
inline uint64_t rq_claim_newest(TARN_ring_queue_head *rq, size_t pos) {
    rq->write_pos = rq_next(rq, pos);
    // relaxed load: own counter. relaxed store: the release store of the slot's
    // word publishes the element
    const uint64_t number = rq->write_seq.load(std::memory_order_relaxed) + 1;
    rq->write_seq.store(number, std::memory_order_relaxed);
    return number;
}

// Join's hand-over, once the element is in slot pos: the slot's tagged length
// word that gives the element to the takers.
inline void rq_publish_word(TARN_ring_queue_head *rq, size_t pos, uint64_t number, int data_len) {
    // release: pairs with the acquire loads in rq_has_element_unlocked,
    // rq_await_published and rq_take_fast; the bytes before the word that exposes them
    rq->ring_head[pos].elem_len.store(rq_elem_word(number, data_len), std::memory_order_release);
}

// Join's last steps in one go (lock-free and unsynchronised modes).
inline void rq_publish_joined(TARN_ring_queue_head *rq, size_t pos, int data_len) {
    rq_publish_word(rq, pos, rq_claim_newest(rq, pos), data_len);
}

// Get's step that takes the element in slot pos out of the count: the position,
// then the count that gives its room to the joiners, once the element is copied
// out and released; thread-safe mode with fixed-size storage: the claim, under
// take_lock, and the copy out follows (rq_get_claimed).
inline void rq_publish_taken(TARN_ring_queue_head *rq, size_t pos) {
    rq->read_pos = rq_next(rq, pos);
    // relaxed load: own counter. release store: pairs with the acquire loads in
    // rq_has_room_unlocked (lock-free mode: the copy out and the free are done
    // before join may refill the slot) and in __TARN_rq_cur_num_get
    rq->read_seq.store(rq->read_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A block for the heap copy of an element of len bytes: one a taker handed back
// (lock-free and thread-safe modes) when there is one of the size, else a new
// one (null when memory runs out).
inline void *rq_heap_block(TARN_ring_queue_head *rq, int64_t len) {
    if ((!rq->spares && !rq->shared_spares) || !rq_spare_kept(len)) return rq_malloc(static_cast<size_t>(len));
    const size_t bytes = rq_spare_block_bytes(len);
    void *block = rq->spares ? rq_spare_take(rq->spares, bytes) : rq_shared_spare_take(rq->shared_spares, bytes);
    return block ? block : rq_malloc(bytes);
}

// A taker is done with the heap copy of an element of len bytes: its block goes
// back to the joiners when the mode hands blocks back and there is room, else to
// the heap.
inline void rq_heap_release(TARN_ring_queue_head *rq, void *block, int64_t len) {
    if (rq_spare_kept(len)) {
        const size_t bytes = rq_spare_block_bytes(len);
        if (rq->spares && rq_spare_hand(rq->spares, block, bytes)) return;
        if (rq->shared_spares && rq_shared_spare_hand(rq->shared_spares, block, bytes)) return;
    }
    std::free(block);
}

// Copy the oldest element into data (admitted: one is stored); with remove, take
// it out of the ring (a thread-safe get with fixed-size storage goes through
// rq_get_claimed instead). -6 when *data_len is shorter than the element. In
// thread-safe mode a removed heap copy is not copied here but left in *handed
// (else null), for the caller to copy out and free once the lock is released.
inline int rq_copy_oldest_unlocked(TARN_ring_queue_head *rq, void *data, int *data_len, bool remove, void **handed) {
    const size_t pos = rq->read_pos;
    // relaxed: the admission's acquire load of this word already ordered the bytes
    const int64_t len = rq_word_len(rq->ring_head[pos].elem_len.load(std::memory_order_relaxed));
    if (*data_len < len) return kLengthError;
    *data_len = static_cast<int>(len);
    const bool heap = rq_has_heap_copy(rq, len);
    if (remove && heap && rq->mode == rq_mode::thread_safe) {
        *handed = rq->ring_head[pos].elem.buf; // no other thread reaches it once the slot is handed back
        rq_publish_taken(rq, pos);
        return kSuccess;
    }
    tarn::copy_bytes(data, rq_elem_bytes(rq, pos, len), static_cast<uint32_t>(len));
    if (!remove) return kSuccess;
    if (heap) rq_heap_release(rq, rq->ring_head[pos].elem.buf, len);
    rq_publish_taken(rq, pos);
    return kSuccess;
}

// Store a copy of data in the slot at write_pos (admitted: there is room) and
// publish it. -6 too long for fixed-size storage, -4 no memory for the copy.
inline int rq_store_newest_unlocked(TARN_ring_queue_head *rq, const void *data, int data_len) {
    const size_t pos = rq->write_pos;
    rq_slot &slot = rq->ring_head[pos];
    if (rq->fixed_size) {
        if (static_cast<uint32_t>(data_len) > rq->elem_size) return kLengthError;
        tarn::copy_bytes(rq_elem_bytes(rq, pos, data_len), data, static_cast<uint32_t>(data_len));
    } else if (data_len <= kInlineBytes) {
        tarn::copy_bytes(slot.elem.bytes, data, static_cast<uint32_t>(data_len));
    } else {
        void *copy = rq_heap_block(rq, data_len);
        if (!copy) return kMemoryFull;
        tarn::copy_bytes(copy, data, static_cast<uint32_t>(data_len));
        slot.elem.buf = copy;
    }
    rq_publish_joined(rq, pos, data_len);
    return kSuccess;
}

// Thread-safe get with fixed-size storage, admitted, with take_lock held: under
// the lock only the claim of the oldest element (its length checked against the
// buffer, then read_pos and read_seq moved on), so that the getters copy out of
// their buffers at once, with no lock held. Then the emptied word hands the
// slot back to the join that refills it (rq_await_emptied).
int rq_get_claimed(TARN_ring_queue_head *rq, void *data, int *data_len, bool waited) {
    const size_t pos = rq->read_pos;
    rq_slot &slot = rq->ring_head[pos];
    // relaxed: the admission's acquire load of this word already ordered the bytes
    const uint64_t word = slot.elem_len.load(std::memory_order_relaxed);
    const int64_t len = rq_word_len(word);
    if (*data_len < len) {
        __TARN_rq_unlock(rq, rq_side::take);
        if (waited) rq_wake(rq, rq_side::take); // the element is still there: pass the wake-up on
        return kLengthError;
    }
    rq_publish_taken(rq, pos);
    const int pause_us = rq_test_pause_of_claim(rq_side::take);
    __TARN_rq_unlock(rq, rq_side::take);
    rq_test_pause(pause_us);
    tarn::copy_bytes(data, rq_elem_bytes(rq, pos, len), static_cast<uint32_t>(len));
    *data_len = static_cast<int>(len);
    // One waiting join: room came free. Waking before the emptied word leaves
    // that word the get's last access to the queue, the one that destroy waits for.
    rq_wake(rq, rq_side::join);
    // release: pairs with the acquire load in rq_await_emptied; the copy out
    // happens before the slot is refilled (or the queue freed)
    slot.elem_len.store(rq_emptied_word(word), std::memory_order_release);
    return kSuccess;
}

// Read and get: one body, remove telling them apart.
[[gnu::noinline]] int rq_take(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait, bool remove) {
    RoleGuard guard(rq, rq_side::take);
    bool waited = false;
    int rc = __rq_can_i_do_it(rq, rq_side::take, wait, &waited);
    if (rc) return rc;
    if (remove && rq->mode == rq_mode::thread_safe && rq->fixed_size) return rq_get_claimed(rq, data, data_len, waited);
    void *handed = nullptr;
    rc = rq_copy_oldest_unlocked(rq, data, data_len, remove, &handed);
    __TARN_rq_unlock(rq, rq_side::take);
    if (handed) {
        tarn::copy_bytes(data, handed, static_cast<uint32_t>(*data_len));
        rq_heap_release(rq, handed, *data_len);
    }
    if (rc == kSuccess && remove) rq_wake(rq, rq_side::join); // one waiting join: a slot came free
    else if (waited) rq_wake(rq, rq_side::take); // a read, or -6: the element is still there, pass the wake-up on
    return rc;
}

int __TARN_rq_read(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait) {
    return rq_take(rq, data, data_len, wait, false);
}

int __TARN_rq_get(TARN_ring_queue_head *rq, void *data, int *data_len, const rq_wait &wait) {
    return rq_take(rq, data, data_len, wait, true);
}

// Thread-safe join's room check for the claim of element joined + 1, against
// read_seq_cache, refreshed from read_seq when the cache says full. joined may
// be stale, and the cache then ahead of it: that counts as room, and the claim
// that follows fails and loads write_seq again.
bool rq_room_for_claim(TARN_ring_queue_head *rq, uint64_t joined) {
    const auto room = [rq, joined](uint64_t taken) {
        return static_cast<int64_t>(joined - taken) < static_cast<int64_t>(rq->max_num);
    };
    // acquire: pairs with the release store below, made by whichever join
    // refreshed the cache; the gets that the value counts are done with their slots
    if (room(rq->read_seq_cache.load(std::memory_order_acquire))) return true;
    // acquire: pairs with the release store in rq_publish_taken
    const uint64_t taken = rq->read_seq.load(std::memory_order_acquire);
    // release: passes on to the joins that load the cache what the load above saw
    rq->read_seq_cache.store(taken, std::memory_order_release);
    return room(taken);
}

// Thread-safe join's admission and claim, with no lock: kSuccess with the
// claimed element's number in *number, or -9 closed, -3 full (try_join, or
// still full after the one wait), -8 still full at the deadline, -6 too long
// for the fixed-size slots (tested once there is room, as the claim would
// follow). A join that claims cannot fail any more.
int rq_claim_join(TARN_ring_queue_head *rq, int data_len, const rq_wait &wait, uint64_t *number) {
    bool waited = false;
    unsigned lost = 0; // claims lost to other joins in a row
    // relaxed: a first view; the compare-and-swap decides, and reloads on failure
    uint64_t word = rq->write_seq.load(std::memory_order_relaxed);
    for (;;) {
        if (word & kClosedBit) return kClosed;
        if (rq_room_for_claim(rq, word)) {
            if (rq->fixed_size && static_cast<uint32_t>(data_len) > rq->elem_size) {
                if (waited) rq_wake(rq, rq_side::join); // the room is still there: pass the wake-up on
                return kLengthError;
            }
            rq_test_pause(rq_test_pause_of_admission());
            // relaxed: the claim of a number only; the slot's word publishes the
            // element, and the room check's acquire loads order the slot's reuse
            if (rq->write_seq.compare_exchange_weak(word, word + 1, std::memory_order_relaxed,
                                                    std::memory_order_relaxed)) {
                *number = word + 1;
                return kSuccess;
            }
            // Another join claimed first: back off, longer after each loss, so
            // that the joins take turns instead of stealing the line from each other.
            for (unsigned i = 0, n = 1u << std::min(lost++, 4u); i < n; ++i) cpu_relax();
            continue;
        }
        // One wait only: a stolen or spurious wake-up reports full.
        if (wait.kind == rq_wait::none || (waited && wait.kind == rq_wait::once)) return kNumberFull;
        if (wait.kind == rq_wait::until && deadline_passed(wait.deadline)) return kLockTimeout;
        rq_sleep_until_ready(rq, rq_side::join, wait.deadline);
        waited = true;
        word = rq->write_seq.load(std::memory_order_relaxed); // relaxed: as above
    }
}

// Thread-safe join. A heap copy is made before the claim (no memory: -4 at
// once, before any wait) and freed if the join then fails. With no lock the
// join claims its number (rq_claim_join), then stores the bytes (or the heap
// address) in that number's slot, once with fixed-size storage the get of the
// slot's previous element is done with it, and publishes the slot's word.
// Joins thus copy at once and may publish out of order; a taker that finds an
// element claimed whose word is not there yet waits for it (rq_await_published).
int rq_join_thread_safe(TARN_ring_queue_head *rq, const void *data, int data_len, const rq_wait &wait) {
    void *heap = nullptr;
    if (rq_has_heap_copy(rq, data_len)) {
        heap = rq_heap_block(rq, data_len);
        if (!heap) return kMemoryFull;
        tarn::copy_bytes(heap, data, static_cast<uint32_t>(data_len));
    }
    uint64_t number = 0;
    if (int rc = rq_claim_join(rq, data_len, wait, &number)) {
        if (heap) rq_heap_release(rq, heap, data_len);
        return rc;
    }
    // One waiting read or get: it waits for the claimed element, and its test
    // goes by write_seq, which the claim has moved on. Waking before the copy
    // leaves the slot's word the join's last access to the queue, the one that
    // destroy waits for.
    rq_wake(rq, rq_side::take);
    const size_t pos = static_cast<size_t>((number - 1) % rq->slot_count);
    rq_test_pause(rq_test_pause_of_claim(rq_side::join));
    if (rq->fixed_size) rq_await_emptied(rq, pos);
    if (heap) rq->ring_head[pos].elem.buf = heap;
    else tarn::copy_bytes(rq_elem_bytes(rq, pos, data_len), data, static_cast<uint32_t>(data_len));
    rq_publish_word(rq, pos, number, data_len);
    return kSuccess;
}

[[gnu::noinline]] int __TARN_rq_join(TARN_ring_queue_head *rq, const void *data, int data_len, const rq_wait &wait) {
    RoleGuard guard(rq, rq_side::join);
    if (rq->mode == rq_mode::thread_safe) return rq_join_thread_safe(rq, data, data_len, wait);
    bool waited = false;
    int rc = __rq_can_i_do_it(rq, rq_side::join, wait, &waited);
    if (rc) return rc;
    rc = rq_store_newest_unlocked(rq, data, data_len);
    __TARN_rq_unlock(rq, rq_side::join);
    if (rc == kSuccess) rq_wake(rq, rq_side::take); // one waiting read or get
    else if (waited) rq_wake(rq, rq_side::join);    // -6 or -4: the room is still there, pass the wake-up on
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

// Where a fast path finds the bytes of an element of len bytes in slot pos, or
// null when the element is not one for the fast path: a heap copy, or a
// fixed-size element too long to copy inline.
[[gnu::always_inline]] inline unsigned char *rq_fast_bytes(TARN_ring_queue_head *rq, size_t pos, int64_t len) {
    if (rq->fixed_size) return len <= kInlineCopyBytes ? rq->elem_bufs + pos * rq->buf_stride : nullptr;
    return len <= kInlineBytes ? rq->ring_head[pos].elem.bytes : nullptr;
}

// Lock-free fast paths of a long element (no fixed-size storage): the join
// copies it into a block the taker handed back, when there is one of its size;
// the get copies it out and hands its block back. Out of line: the short
// elements' fast paths stay leaves.
[[gnu::noinline]] int rq_join_handed_back(TARN_ring_queue_head *rq, size_t pos, const void *data, int data_len) {
    if (!rq_spare_kept(data_len)) return kSlowPath;
    RoleGuard guard(rq, rq_side::join);
    void *block = rq_spare_take(rq->spares, rq_spare_block_bytes(data_len));
    if (!block) return kSlowPath;
    tarn::copy_bytes(block, data, static_cast<uint32_t>(data_len));
    rq->ring_head[pos].elem.buf = block;
    rq_publish_joined(rq, pos, data_len);
    return kSuccess;
}

[[gnu::noinline]] int rq_take_heap_copy(TARN_ring_queue_head *rq, size_t pos, void *data, int *data_len, int64_t len,
                                        bool remove) {
    RoleGuard guard(rq, rq_side::take);
    void *copy = rq->ring_head[pos].elem.buf;
    tarn::copy_bytes(data, copy, static_cast<uint32_t>(len));
    *data_len = static_cast<int>(len);
    if (!remove) return kSuccess;
    rq_heap_release(rq, copy, len);
    rq_publish_taken(rq, pos);
    return kSuccess;
}

[[gnu::always_inline]] inline int rq_join_fast(TARN_ring_queue_head *rq, const void *data, int data_len) {
    // relaxed: the joiner's own counter and cache
    if (rq->mode != rq_mode::lock_free ||
        rq->write_seq.load(std::memory_order_relaxed) - rq->read_seq_cache.load(std::memory_order_relaxed) >=
            rq->max_num ||
        rq_closed(rq) || (rq->fixed_size && static_cast<uint32_t>(data_len) > rq->elem_size))
        return kSlowPath;
    const size_t pos = rq->write_pos;
    unsigned char *slot_bytes = rq_fast_bytes(rq, pos, data_len);
    if (!slot_bytes) return rq->spares ? rq_join_handed_back(rq, pos, data, data_len) : kSlowPath;
    RoleGuard guard(rq, rq_side::join);
    tarn::copy_short(slot_bytes, data, static_cast<uint32_t>(data_len));
    rq_publish_joined(rq, pos, data_len);
    return kSuccess;
}

[[gnu::always_inline]] inline int rq_take_fast(TARN_ring_queue_head *rq, void *data, int *data_len, bool remove) {
    if (rq->mode != rq_mode::lock_free) return kSlowPath;
    const size_t pos = rq->read_pos;
    // relaxed: the taker's own counter
    const uint64_t expected = rq->read_seq.load(std::memory_order_relaxed) + 1;
    // acquire: pairs with the release store in rq_publish_joined, as in rq_has_element_unlocked
    const uint64_t word = rq->ring_head[pos].elem_len.load(std::memory_order_acquire);
    if (rq_word_tag(word) != (expected & kTagMask)) return kSlowPath;
    const int64_t len = rq_word_len(word);
    const unsigned char *slot_bytes = rq_fast_bytes(rq, pos, len);
    if (*data_len < len) return kSlowPath;
    if (!slot_bytes) return rq->spares ? rq_take_heap_copy(rq, pos, data, data_len, len, remove) : kSlowPath;
    RoleGuard guard(rq, rq_side::take);
    tarn::copy_short(data, slot_bytes, static_cast<uint32_t>(len));
    *data_len = static_cast<int>(len);
    if (remove) rq_publish_taken(rq, pos);
    return kSuccess;
}

// Precondition checks of the exported operations; 0 or -2 after a message.
[[gnu::noinline]] int rq_check_take_args(const char *function, TARN_ring_queue_head *rq_head, void *data,
                                         int *data_len) {
    if (!(rq_head && data && data_len)) return rq_precondition_failed(function, "rq_head && data && data_len");
    if (!rq_head->ring_head) return rq_precondition_failed(function, "queue matured");
    return kSuccess;
}

[[gnu::noinline]] int rq_check_join_args(const char *function, TARN_ring_queue_head *rq_head, const void *data,
                                         int data_len) {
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

} // namespace

// ---- Exported interface ------------------------------------------------------

extern "C" {

const int TARN_RING_QUEUE_VERSION_INT = 20160708;
const char *TARN_rqueue_version_VERSION_20160708 = "TARN_rqueue_version_VERSION_20160708";

int TARN_ring_queue_get_count(TARN_ring_queue_head *rq) noexcept {
    if (!rq) return rq_precondition_failed(__func__, "rq != ((void *)0)");
    if (!rq->ring_head) return rq_precondition_failed(__func__, "queue matured");
    rq_lock_takers(rq); // exact: no get runs meanwhile, and joins count from their claims
    const uint32_t n = __TARN_rq_cur_num_get(rq);
    rq_unlock_takers(rq);
    return static_cast<int>(n);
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
    const bool thread_safe = rq->ring_head && rq->mode == rq_mode::thread_safe;
    // Thread-safe mode: the closed bit in write_seq ends the claims of joins, so
    // a join either claimed before it or returns -9. relaxed: the flag's release
    // store follows, and a taker that sees the flag then loads write_seq at this
    // value or later: every element joined before the close (see __rq_can_i_do_it)
    if (thread_safe) rq->write_seq.fetch_or(kClosedBit, std::memory_order_relaxed);
    // release: pairs with the acquire load in rq_closed (see there)
    rq->closed.store(true, std::memory_order_release);
    if (thread_safe) rq_wake_everyone(rq); // lock-free pollers see the flag at their next poll
}

int TARN_ring_queue_is_closed(TARN_ring_queue_head *rq) noexcept { return rq && rq_closed(rq) ? 1 : 0; }

} // extern "C"
