// The stripe lock: a lock word that a waiter spins on briefly and then sleeps
// on (a futex), recursive when the table asks for recursive locks.
//
// The word is 0 when free, 1 when held and 2 when held with possible sleepers.
// Taking a free lock is one compare-exchange 0 -> 1. A waiter first looks at
// the word kLockSpins times (stripe sections are short: a chain walk, a few
// links, a slot from the slab), taking it whenever it reads 0; then it marks
// the word 2 and sleeps in the kernel while it stays 2. So a holder that runs a
// long callback, or that was preempted, costs its waiters no CPU time, and on
// a machine with more threads than cores the waiters give the holder its core.
// Releasing is one exchange to 0, plus a wake-up of one sleeper only when the
// word was 2. A thread that took the lock after sleeping leaves the word 2,
// since others may still sleep; at worst that costs one needless wake-up.
//
// Recursive locks record their holder (the thread pointer, distinct for every
// live thread and read with one instruction) and a depth: the holder takes it
// again by counting, as a recursive mutex does, and fails with EAGAIN where the
// count would overflow. A non-recursive lock taken again by its holder waits
// (asleep) for ever, as a default mutex does.
#pragma once

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform.h"

// Looks at a held lock before its waiter goes to sleep: long enough for a
// stripe section of a few hundred nanoseconds to end, short enough that a
// holder that is blocked or preempted costs little.
inline constexpr int kLockSpins = 128;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Sleeps while word holds seen (or until a wake-up or a signal; callers look again).
inline void htable_futex_wait(std::atomic<uint32_t> &word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Wakes up to `sleepers` threads sleeping on word.
inline void htable_futex_wake(std::atomic<uint32_t> &word, int sleepers) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

class htable_stripe_lock {
  public:
    void init(bool recursive) {
        recursive_ = recursive;
        depth_ = 0;
        // relaxed: the stripes are made before the table is shared
        word_.store(kFree, std::memory_order_relaxed);
        owner_.store(0, std::memory_order_relaxed);
    }

    // 0, or EAGAIN when a recursive lock's depth would overflow.
    int lock() {
        if (recursive_) {
            const uintptr_t self = this_thread();
            // relaxed: only this thread stores its own tag, so reading it back
            // means this thread holds the lock; any other value means it does not
            if (owner_.load(std::memory_order_relaxed) == self) {
                if (depth_ == UINT32_MAX) return EAGAIN;
                ++depth_;
                return 0;
            }
            acquire();
            owner_.store(self, std::memory_order_relaxed); // relaxed: read back by this thread only (above)
            depth_ = 1;
            return 0;
        }
        acquire();
        return 0;
    }

    // 0, or EBUSY when the lock is held by another thread (or by this one, not
    // recursively); EAGAIN as for lock(). Never waits.
    int try_lock() {
        if (recursive_ && owner_.load(std::memory_order_relaxed) == this_thread()) { // relaxed: see lock()
            if (depth_ == UINT32_MAX) return EAGAIN;
            ++depth_;
            return 0;
        }
        // relaxed: only a hint that spares a held lock's line a read-modify-write
        if (word_.load(std::memory_order_relaxed) != kFree || !take_free()) return EBUSY;
        if (recursive_) {
            owner_.store(this_thread(), std::memory_order_relaxed); // relaxed: see lock()
            depth_ = 1;
        }
        return 0;
    }

    // The caller holds the lock.
    void unlock() {
        if (recursive_) {
            if (--depth_ != 0) return;
            owner_.store(0, std::memory_order_relaxed); // relaxed: ordered before the release below
        }
        // release: publishes the stripe's data to the next holder (pairs with the
        // acquire compare-exchange and exchange in take_free() and acquire_contended())
        if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) htable_futex_wake(word_, 1);
    }

  private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithSleepers = 2;

    static uintptr_t this_thread() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

    // 0 -> 1; true when this thread took the lock.
    bool take_free() {
        uint32_t expected = kFree;
        // acquire: pairs with the release exchange in unlock(); the stripe's data follows
        return word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void acquire() {
        if (!take_free()) acquire_contended();
    }

    // Spins a bounded number of looks, then sleeps until the lock is handed over.
    __attribute__((noinline)) void acquire_contended() {
        for (int spins = 0; spins < kLockSpins; ++spins) {
            tarn::cpu_relax();
            // relaxed: only a hint to try the compare-exchange, which orders
            if (word_.load(std::memory_order_relaxed) == kFree && take_free()) return;
        }
        // acquire: as in take_free(); reading 0 means this thread took the lock,
        // marked as possibly having sleepers
        while (word_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
            htable_futex_wait(word_, kHeldWithSleepers);
    }

    std::atomic<uint32_t> word_{kFree}; // the lock word: kFree, kHeld or kHeldWithSleepers
    uint32_t depth_ = 0;                // recursive: times the holder took it; written by the holder only
    std::atomic<uintptr_t> owner_{0};   // recursive: the holder's tag, 0 when free
    bool recursive_ = false;            // set by init, read only afterwards
};
