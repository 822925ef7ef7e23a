// The list queue's end lock: one lock word that every call may take, and a
// queue of the threads that found it held, so that only one waiter at a time
// (the queue's head) polls and sleeps on the lock word while the others poll and
// then sleep on words of their own.
//
// HOW IT WORKS
//  1. try_lock takes the lock word from free to held, or fails: it never queues.
//  2. lock tries once; when the word is held, the caller joins the waiters'
//     queue with a node on its own stack (Waiter), which lives until lock
//     returns: no node is needed while the lock is held.
//  3. A queued waiter that is not the head polls its own node, then sleeps on
//     it, until the thread ahead of it hands it the head.
//  4. The head polls the lock word and takes it when free; after a while it
//     sleeps on the word, marking it so that the unlock wakes it. Only the head
//     ever sleeps on the lock word: unlocks wake at most one thread there, and
//     the kernel's bucket of that word sees one sleeper, not every waiter.
//  5. Once the head holds the lock it leaves the queue and makes the next
//     waiter the head. When that waiter already sleeps, the wake-up is sent by
//     the unlock, after the lock word is free, so that no system call is made
//     while the lock is held for it.
//  6. A thread arriving at a free word takes it before the head does (it is
//     running, its caches are warm). So that the head is not passed over for
//     ever, a head that has waited for kReserveAfterNs reserves the free word
//     for itself: try_lock and arriving threads then fail (a try reports the
//     lock as held) until the head has taken it.
#pragma once

#include <atomic>
#include <cstdint>

#include <sched.h>

#include "platform.h"
#include "queue_sync.h"

namespace tarn_queue {

// HeadPolls: how long the head polls the lock word before it sleeps there;
// QueuedPolls: how long a waiter behind it polls its node before it sleeps.
template <unsigned HeadPolls, unsigned QueuedPolls>
class QueuedLock {
  public:
    bool try_lock() {
        uint32_t free_word = 0;
        // acquire: the holder's work after the previous unlock's release
        return word_.compare_exchange_strong(free_word, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void lock() {
        if (try_lock()) return;
        Waiter me;
        wait_for_head(me);
        take_as_head();
        hand_head_on(me);
    }

    void unlock() {
        Waiter *heir = sleeping_heir_; // written by this holder in hand_head_on
        sleeping_heir_ = nullptr;
        // release: the holder's work before the next holder's acquire; the
        // reserve bit stays for the head
        const uint32_t old = word_.fetch_and(kReserved, std::memory_order_release);
        if (old & kHeadSleeps) futex_wake(word_, 1);
        // The heir's node may be gone already (a stray wake-up woke it and it
        // found the lock): the kernel only looks the address up, and every
        // sleeper on a futex word tests its condition again.
        if (heir != nullptr) futex_wake(heir->state, 1);
    }

  private:
    // The lock word's bits: held; the head sleeps on the word; the word is
    // reserved for the head (free or not).
    static constexpr uint32_t kHeld = 1, kHeadSleeps = 2, kReserved = 4;
    // How long a head waits before it reserves the lock word: long against a
    // holder's turn (well under a microsecond), short enough that a thread
    // passed over by others is soon served.
    static constexpr int64_t kReserveAfterNs = 20000000;
    // A node's states: queued behind the head; asleep on the node; the head.
    static constexpr uint32_t kQueued = 0, kAsleep = 1, kHead = 2;

    struct Waiter {
        std::atomic<uint32_t> state{kQueued};
        std::atomic<Waiter *> next{nullptr};
    };

    // Join the queue and return once this thread is its head.
    void wait_for_head(Waiter &me) {
        // acq_rel: release publishes me's fields to the next waiter, which links
        // itself into me.next; acquire makes prev's fields visible before the
        // link below writes into them
        Waiter *prev = tail_.exchange(&me, std::memory_order_acq_rel);
        if (prev == nullptr) return;
        // release: me's fields before the thread ahead reads and writes them;
        // pairs with the acquire load in next_waiter
        prev->next.store(&me, std::memory_order_release);
        for (unsigned polls = 0; polls < QueuedPolls; ++polls) {
            // relaxed: the head role carries no data (the lock word orders the
            // guarded fields)
            if (me.state.load(std::memory_order_relaxed) == kHead) return;
            tarn::cpu_relax();
        }
        uint32_t queued = kQueued;
        // relaxed: as above; failing, the state is already kHead
        if (!me.state.compare_exchange_strong(queued, kAsleep, std::memory_order_relaxed, std::memory_order_relaxed))
            return;
        // relaxed: as above
        while (me.state.load(std::memory_order_relaxed) != kHead) futex_sleep(me.state, kAsleep, nullptr);
    }

    // As the queue's head: poll the lock word, then sleep on it, until taken.
    void take_as_head() {
        bool reserve = false;
        timespec since{};
        for (unsigned polls = 0;; ++polls) {
            // relaxed: a hint; the compare-and-swap decides
            uint32_t w = word_.load(std::memory_order_relaxed);
            if ((w & kHeld) == 0) {
                // acquire: as in try_lock; the head's own reserve bit is cleared
                if (word_.compare_exchange_weak(w, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
                continue;
            }
            if (polls < HeadPolls) {
                tarn::cpu_relax();
                continue;
            }
            if (!reserve) reserve = head_waited_long(since);
            const uint32_t asleep = w | kHeadSleeps | (reserve ? kReserved : 0);
            // relaxed: the bits only tell the unlock to wake the head; it takes
            // the lock with the acquire above
            if (word_.compare_exchange_weak(w, asleep, std::memory_order_relaxed, std::memory_order_relaxed)) {
                futex_sleep(word_, asleep, nullptr);
                polls = 0; // the lock was just released: poll again
            }
        }
    }

    // Before the head sleeps: true once it has been the head for kReserveAfterNs
    // (since: when it first asked, zero before).
    static bool head_waited_long(timespec &since) {
        const timespec now = monotonic_now();
        if (since.tv_sec == 0 && since.tv_nsec == 0) {
            since = now;
            return false;
        }
        return (now.tv_sec - since.tv_sec) * 1000000000 + (now.tv_nsec - since.tv_nsec) >= kReserveAfterNs;
    }

    // Holding the lock: leave the queue, making the next waiter its head.
    void hand_head_on(Waiter &me) {
        Waiter *alone = &me;
        // relaxed: nothing of me is read after this by anyone
        if (tail_.compare_exchange_strong(alone, nullptr, std::memory_order_relaxed, std::memory_order_relaxed)) return;
        Waiter *heir = next_waiter(me);
        // relaxed: as in wait_for_head; the heir takes the lock word only after
        // this holder's release, which orders this last access to its node
        // before the heir's stack is used again
        if (heir->state.exchange(kHead, std::memory_order_relaxed) == kAsleep) sleeping_heir_ = heir;
    }

    // The waiter that joined the queue after me, once it has linked itself in
    // (between its exchange of tail_ and its store into me.next).
    static Waiter *next_waiter(Waiter &me) {
        for (unsigned polls = 0;; ++polls) {
            // acquire: pairs with the release store in wait_for_head (the heir's fields)
            Waiter *next = me.next.load(std::memory_order_acquire);
            if (next != nullptr) return next;
            if (polls < kLinkPolls) {
                tarn::cpu_relax();
            } else {
                sched_yield(); // the linking thread was descheduled in between
            }
        }
    }
    static constexpr unsigned kLinkPolls = 256;

    std::atomic<uint32_t> word_{0};
    Waiter *sleeping_heir_ = nullptr; // guarded by the lock: woken by the unlock
    // The last queued waiter, on a line of its own: arriving waiters write it
    // while the holder and the head use the lock word.
    alignas(tarn::kCacheLine) std::atomic<Waiter *> tail_{nullptr};
};

// The list queue's end lock. An end's calls hold it for links, counters, a
// short element's copy and its kept block: the head polls for about as long as
// the polling lock it replaced (96), the waiters behind it for a few turns of
// the holders ahead of them, and both then sleep, so that on a machine with
// fewer CPUs than threads no waiter keeps polling for a holder that does not run.
using EndLock = QueuedLock<128, 1024>;

} // namespace tarn_queue
