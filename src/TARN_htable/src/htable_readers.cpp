// Searches without the stripe lock: thread slots, the records, and the wait of
// a removal for the walks that may still read its item (see htable_readers.h).

#include "htable_readers.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

__thread int32_t tl_reader_slot __attribute__((tls_model("initial-exec"))) = 0;
__thread bool tl_grace_asked __attribute__((tls_model("initial-exec"))) = false;

namespace {

constexpr uint32_t kSlotWords = kMaxReaderThreads / 64;
static_assert(kMaxReaderThreads % 64 == 0, "slots are claimed from 64-bit words");

// Bit s set while a thread holds slot s.
std::atomic<uint64_t> g_slots_taken[kSlotWords];

// Polls of a walk's word before the waiting thread yields its core: a walk is
// a few hundred nanoseconds unless its thread was preempted.
constexpr int kWalkPolls = 64;

// A free slot, claimed for the calling thread, or -1.
int32_t claim_slot() {
    for (uint32_t w = 0; w < kSlotWords; ++w) {
        // relaxed: only a first guess of the free bits; the compare-exchange orders
        uint64_t taken = g_slots_taken[w].load(std::memory_order_relaxed);
        while (~taken != 0) {
            const uint64_t bit = ~taken & (taken + 1); // lowest clear bit
            // acquire: pairs with the release in release_slot, so that the
            // records' last writes by the slot's previous thread come before ours
            if (g_slots_taken[w].compare_exchange_weak(taken, taken | bit, std::memory_order_acquire,
                                                       std::memory_order_relaxed))
                return static_cast<int32_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bit)));
        }
    }
    return -1;
}

void release_slot(int32_t slot) {
    // release: this thread's writes to the slot's records come before the next claim
    g_slots_taken[slot / 64].fetch_and(~(uint64_t{1} << (slot % 64)), std::memory_order_release);
}

// Gives the thread's slot back when the thread ends.
struct SlotHolder {
    int32_t slot = -1;
    ~SlotHolder() {
        if (slot >= 0) release_slot(slot);
        tl_reader_slot = -1; // a destructor running later in this thread locks
    }
};
thread_local SlotHolder tl_slot_holder;

// The calling thread's slot, claimed now if it has none; -1 when none is free.
int32_t own_slot() {
    if (tl_reader_slot > 0) return tl_reader_slot - 1;
    if (tl_reader_slot < 0) return -1;
    const int32_t slot = claim_slot();
    tl_reader_slot = slot >= 0 ? slot + 1 : -1;
    if (slot >= 0) tl_slot_holder.slot = slot;
    return slot;
}

// Waits until the walk that r showed at `seen` (odd) has ended.
void wait_for_walk(const htable_reader *r, uint32_t seen) {
    // acquire: the walk's reads happen before the caller frees what it read
    for (int polls = 0; r->reading.load(std::memory_order_acquire) == seen; ++polls) {
        if (polls < kWalkPolls) tarn::cpu_relax();
        else sched_yield(); // its thread may have been preempted mid-walk
    }
}

// Asks the kernel for expedited memory barriers on this process's threads;
// true when they are available (registering twice is harmless).
bool register_for_barriers() { return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0; }

// -1 before the first table asked, then whether the registration succeeded.
std::atomic<int> g_barriers_registered{-1};

bool barriers_available() {
    // relaxed: a self-contained flag; registering again is harmless
    int known = g_barriers_registered.load(std::memory_order_relaxed);
    if (known < 0) {
        known = register_for_barriers() ? 1 : 0;
        g_barriers_registered.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// A full memory barrier on every running thread of the process, or false. A
// process made by fork is not registered: it registers and tries again.
bool barrier_on_every_thread() {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    if (register_for_barriers() && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return true;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0; // slower, needs no registration
}

} // namespace

htable_reader *htable_reader_make(htable_reader_set *set) {
    const int32_t slot = own_slot();
    if (slot < 0) return nullptr;
    // acquire: as in htable_reader_of (a record this slot's earlier thread made)
    if (htable_reader *r = set->of_slot[slot].load(std::memory_order_acquire)) return r;
    void *mem = aligned_alloc(alignof(htable_reader), sizeof(htable_reader));
    if (!mem) return nullptr;
    auto *r = new (mem) htable_reader();
    // release: the zeroed record before its use by waiters and statistics readers
    set->of_slot[slot].store(r, std::memory_order_release);
    return r;
}

htable_reader_set *htable_reader_set_make() {
    // aligned: the epoch and the grace-period fields have lines of their own
    static_assert(sizeof(htable_reader_set) % alignof(htable_reader_set) == 0, "a size aligned_alloc accepts");
    void *mem = aligned_alloc(alignof(htable_reader_set), sizeof(htable_reader_set));
    if (!mem) return nullptr;
    auto *set = new (mem) htable_reader_set(); // value-initialised: every slot null, epoch 0
    set->walks_fence = !barriers_available();
    return set;
}

void htable_reader_set_free(htable_reader_set *set) {
    if (!set) return;
    for (auto &slot : set->of_slot) free(slot.load(std::memory_order_relaxed)); // relaxed: no thread uses the table
    free(set);
}

// Waits until every walk that started before the call has ended (the first step
// of a grace period). False when the kernel refused the barrier this needs.
static bool htable_readers_wait_for_walks(htable_reader_set *set) {
    // The unlink before the loads below, against each walk's announcement before its reads.
    if (set->walks_fence) tarn::fence_seq_cst(); // pairs with the fence of htable_reader_enter
    else if (!barrier_on_every_thread()) return false;
    for (auto &slot : set->of_slot) {
        // acquire: as in htable_reader_of
        const htable_reader *r = slot.load(std::memory_order_acquire);
        if (!r) continue;
        // acquire: a walk that has already ended (the word even) happens before the free that follows
        const uint32_t seen = r->reading.load(std::memory_order_acquire);
        if (seen & 1) wait_for_walk(r, seen);
    }
    return true;
}

void htable_readers_add_totals(const htable_reader_set *set, int32_t *max_steps, int64_t *count, int64_t *steps) {
    if (!set) return;
    for (const auto &slot : set->of_slot) {
        const htable_reader *r = slot.load(std::memory_order_acquire); // acquire: as in htable_reader_of
        if (!r) continue;
        r->stats.add_to(max_steps, count, steps);
    }
}

namespace {

// The coarse monotonic clock (a few nanoseconds to read, a tick of the kernel's
// clock fine): read by every removal of a stripe that holds many retired items.
int64_t coarse_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void htable_readers_grace_period(htable_reader_set *set) {
    // relaxed: a hint (re-read below), written once per grace period, so that
    // the removals that ask meanwhile only read a line that stays in their caches
    if (coarse_ns() < set->next_grace_ns.load(std::memory_order_relaxed)) return;
    // acquire: pairs with the release below; the last grace period's writes come first
    if (set->grace_running.exchange(true, std::memory_order_acquire)) return;
    // relaxed: written only by the holder of grace_running
    if (coarse_ns() >= set->next_grace_ns.load(std::memory_order_relaxed) && htable_readers_wait_for_walks(set)) {
        // release: the waits of this grace period before the removals that see the new epoch free memory
        set->epoch.fetch_add(1, std::memory_order_release);
        set->next_grace_ns.store(coarse_ns() + kGracePeriodGapNs, std::memory_order_relaxed);
    }
    set->grace_running.store(false, std::memory_order_release); // release: see the acquire above
}
