// The stripe lock: a spin lock whose release is a single store, recursive
// when the table asks for recursive locks.
//
// Stripe sections are short (a chain walk, a few links, a slot from the
// slab), so a waiter spins on a plain load and takes the lock with one
// exchange once it reads it free; after kLockSpinsPerYield looks it gives its
// core away with sched_yield between looks, so a holder that was preempted,
// or that runs a long callback, gets to finish. Releasing is a release store:
// no read-modify-write, no system call, unlike a sleeping mutex, whose release
// must look for sleepers.
//
// Recursive locks record their holder (the thread pointer, distinct for every
// live thread and read with one instruction) and a depth: the holder takes it again by
// counting, as a recursive mutex does, and fails with EAGAIN where the count
// would overflow. A non-recursive lock taken again by its holder waits for
// ever, as a default mutex does.
#pragma once

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "platform.h"

// Looks at a held lock between two yields of the waiting thread.
inline constexpr int kLockSpinsPerYield = 128;

class htable_stripe_lock {
public:
    void init(bool recursive) {
        recursive_ = recursive;
        depth_ = 0;
        // relaxed: the stripes are made before the table is shared
        held_.store(false, std::memory_order_relaxed);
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

    // 0, or EBUSY when the lock is held by another thread (or by this one, not recursively).
    int try_lock() {
        if (recursive_ && owner_.load(std::memory_order_relaxed) == this_thread()) { // relaxed: see lock()
            if (depth_ == UINT32_MAX) return EAGAIN;
            ++depth_;
            return 0;
        }
        // acquire: pairs with the release store in unlock(); the stripe's data follows
        if (held_.load(std::memory_order_relaxed) || held_.exchange(true, std::memory_order_acquire)) return EBUSY;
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
        // release: publishes the stripe's data to the next holder (pairs with the acquire exchange)
        held_.store(false, std::memory_order_release);
    }

private:
    static uintptr_t this_thread() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

    void acquire() {
        // acquire: pairs with the release store in unlock(); the stripe's data follows
        if (!held_.exchange(true, std::memory_order_acquire)) return;
        int spins = 0;
        for (;;) {
            // relaxed: only a hint to try the exchange, which orders
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins >= kLockSpinsPerYield) {
                    sched_yield();
                    spins = 0;
                } else {
                    tarn::cpu_relax();
                }
            }
            if (!held_.exchange(true, std::memory_order_acquire)) return; // acquire: as above
        }
    }

    std::atomic<bool> held_;       // the lock word
    bool recursive_;               // set by init, read only afterwards
    uint32_t depth_;               // recursive: times the holder took it; written by the holder only
    std::atomic<uintptr_t> owner_; // recursive: the holder's tag, 0 when free
};
