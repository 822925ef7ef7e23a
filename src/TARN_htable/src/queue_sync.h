// The locks and waits of the thread-safe queues. Each queue gives each of its
// sides (the ring: joiners and takers; the list queue: its two ends) a lock of
// its own (SideLock), and lets its waiters sleep on words that no lock guards
// (SleepWord); both are at the end of this file, after the deadline and futex
// helpers they use.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform.h"
#include "queue_status.h"

namespace tarn_queue {

// Which kind of waiter a wait or a wake-up is for.
enum class Side : int { take, join };

// ---- deadlines (CLOCK_MONOTONIC) --------------------------------------------------

inline timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The deadline timeout_us microseconds from now, in *deadline; null for a negative
// timeout (no limit), and also for one so long that the deadline cannot be written.
inline const timespec *deadline_after(int64_t timeout_us, timespec *deadline) {
    if (timeout_us < 0) return nullptr;
    const timespec now = monotonic_now();
    const int64_t nsec = now.tv_nsec + timeout_us % 1000000 * 1000;
    int64_t sec = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(now.tv_sec), timeout_us / 1000000 + nsec / 1000000000, &sec)) {
        return nullptr;
    }
    deadline->tv_sec = static_cast<time_t>(sec);
    deadline->tv_nsec = static_cast<long>(nsec % 1000000000);
    return deadline;
}

inline bool deadline_passed(const timespec *deadline) {
    if (deadline == nullptr) return false;
    const timespec now = monotonic_now();
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

// ---- futex ------------------------------------------------------------------------

// Sleep while *word holds seen, until woken or until the absolute CLOCK_MONOTONIC
// deadline (null: no limit). True when the deadline ended the sleep.
// The word is given by its address: the kernel reads it, this thread does not.
inline bool futex_sleep_at(void *word, uint32_t seen, const timespec *deadline) {
    // The bitset form takes an absolute deadline on CLOCK_MONOTONIC.
    const long rc =
        syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == -1 && errno == ETIMEDOUT;
}

inline void futex_wake_at(void *word, int sleepers) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}

inline bool futex_sleep(std::atomic<uint32_t> &word, uint32_t seen, const timespec *deadline) {
    return futex_sleep_at(&word, seen, deadline);
}

inline void futex_wake(std::atomic<uint32_t> &word, int sleepers) { futex_wake_at(&word, sleepers); }

// ---- a side lock and waits without a shared mutex ---------------------------------
//
// The thread-safe ring gives each side (joiners, takers) a lock of its own, so
// that a join and a get never queue for one mutex, and the list queue gives one
// to each end; both let their waiters sleep on words that no lock guards.

// Polls of a waiter that spins with its lock released before it sleeps: about
// as long as a short operation of the other side takes to come.
inline constexpr unsigned kWaitSpinPolls = 512;

// A lock of one futex word: 0 free, 1 held, 2 held while some thread may sleep
// on it. A thread that finds it held polls Polls times, then sleeps until an
// unlock that saw 2 wakes one sleeper.
template <unsigned Polls>
class PollingLock {
  public:
    bool try_lock() {
        uint32_t free_word = 0;
        // acquire: the holder's work after the previous unlock's release
        return word_.compare_exchange_strong(free_word, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() {
        if (try_lock()) return;
        for (unsigned polls = 0; polls < Polls; ++polls) {
            tarn::cpu_relax();
            // relaxed: a hint; the exchange below decides
            if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
        }
        // acquire: as in try_lock; 2 tells the unlock that a sleeper may wait
        while (word_.exchange(2, std::memory_order_acquire) != 0) futex_sleep(word_, 2, nullptr);
    }
    void unlock() {
        // release: the holder's work before the next holder's acquire
        if (word_.exchange(0, std::memory_order_release) == 2) futex_wake(word_, 1);
    }

  private:
    std::atomic<uint32_t> word_{0};
};

// The thread-safe ring's side lock. A few polls only: a thread that loses the
// lock to another of its side soon sleeps, and the holder then makes its next
// calls with the lock's and the side's lines still in its cache, instead of
// handing them over at every call (8-byte elements, 4+4 threads: about 1.5 times
// the throughput of 256 polls).
using SideLock = PollingLock<4>;

// The list queue's end lock. An end's calls hold it longer (links, counters, a
// short element's copy and its kept block), and a thread that polls for about
// that long mostly gets the lock without the sleep and the wake-up (2+2 threads:
// about 1.3 times the throughput of 4 polls; 4+4 level; 256 polls lose at 4+4).
using EndLock = PollingLock<96>;

// A seq_cst fence between a thread's stores before it and its loads after it
// (tarn::fence_seq_cst): no happens-before of the queues rests on it (locks and
// acquire/release pairs carry those), only the argument that no wake-up is lost
// (SleepWord).
inline void store_load_fence() { tarn::fence_seq_cst(); }

namespace sleep_bits {
inline constexpr uint64_t kSeqMask = 0xFFFFFFFFu;
inline constexpr uint64_t kOneWaiting = uint64_t{1} << 32, kOneWoken = uint64_t{1} << 48;
inline constexpr unsigned kMaxWaiters = 0xFFFF;
constexpr uint32_t seq(uint64_t w) { return static_cast<uint32_t>(w); }
constexpr unsigned waiting(uint64_t w) { return static_cast<unsigned>(w >> 32 & 0xFFFF); }
constexpr unsigned woken(uint64_t w) { return static_cast<unsigned>(w >> 48); }
// w with its sequence number advanced, wrapping within the low 32 bits
constexpr uint64_t advanced(uint64_t w) { return (w & ~kSeqMask) | uint32_t(seq(w) + 1); }
// w with every waiter counted as woken and the sequence number advanced
constexpr uint64_t all_woken(uint64_t w) {
    return seq(advanced(w)) | uint64_t{waiting(w)} * kOneWaiting | uint64_t{waiting(w)} * kOneWoken;
}
static_assert(advanced(0xFFFFFFFFu) == 0 && waiting(kOneWaiting * 3) == 3 && woken(kOneWoken) == 1);
static_assert(all_woken(3 * kOneWaiting + kOneWoken + 7) == 3 * kOneWaiting + 3 * kOneWoken + 8);
} // namespace sleep_bits

// The waiters of one side and the wake-ups sent to them, in one 64-bit word so
// that a waiter registers, and learns the sequence number its sleep compares,
// in one step: the low 32 bits are the futex word (advanced by every wake-up),
// then 16 bits count the waiters and 16 the wake-ups sent that no waiter has
// come back from. The counting is that of WaitWord above (waiting, woken), done
// by compare-and-swap instead of under a mutex.
//
// No wake-up is lost. A waker publishes what it did (an element, a free slot,
// the closed flag), issues a seq_cst fence and reads the word; a waiter
// registers, issues a seq_cst fence and tests its condition again before it
// sleeps. Of the two fences one comes first in their single order: either the
// waker sees the waiter registered, and advances the number the waiter's sleep
// compares (so the sleep returns at once or is woken), or the waiter's test sees
// what was published, and it does not sleep.
class SleepWord {
  public:
    // Register a waiter: true, with the sequence number to sleep on in *seen;
    // false (nothing registered) when kMaxWaiters already wait.
    bool enter(uint32_t *seen) {
        using namespace sleep_bits;
        // relaxed: the compare-and-swap below orders the registration
        uint64_t w = word_.load(std::memory_order_relaxed);
        do {
            if (waiting(w) == kMaxWaiters) return false;
            // seq_cst: with the waiter's fence after it, before its test (see above)
        } while (
            !word_.compare_exchange_weak(w, w + kOneWaiting, std::memory_order_seq_cst, std::memory_order_relaxed));
        *seen = seq(w);
        return true;
    }
    // Sleep while the sequence number is still seen, until woken or the absolute
    // CLOCK_MONOTONIC deadline (null: none). True when the deadline ended it.
    bool sleep(uint32_t seen, const timespec *deadline) { return futex_sleep_at(futex_word(), seen, deadline); }
    // A waiter comes back: it leaves the count and takes back one wake-up, if any
    // was sent, whatever ended its sleep.
    void leave() {
        using namespace sleep_bits;
        // relaxed: counting only; the side lock the waiter takes next orders what it reads
        uint64_t w = word_.load(std::memory_order_relaxed);
        while (!word_.compare_exchange_weak(w, w - kOneWaiting - (woken(w) > 0 ? kOneWoken : 0),
                                            std::memory_order_relaxed, std::memory_order_relaxed)) {}
    }
    // After publishing what waiters of this side wait for: wake one, unless every
    // waiter is already woken.
    void wake_one() {
        using namespace sleep_bits;
        store_load_fence(); // the caller's publication before the load (see above)
        // relaxed: the fence orders it; the compare-and-swap re-reads the word
        uint64_t w = word_.load(std::memory_order_relaxed);
        do {
            if (waiting(w) <= woken(w)) return;
            // relaxed: the wake-up carries no data; the fences order the condition
        } while (!word_.compare_exchange_weak(w, advanced(w) + kOneWoken, std::memory_order_relaxed,
                                              std::memory_order_relaxed));
        futex_wake_at(futex_word(), 1);
    }
    // Wake every waiter (close, a stray wake-up in tests).
    void wake_all() {
        using namespace sleep_bits;
        store_load_fence();                                 // as in wake_one
        uint64_t w = word_.load(std::memory_order_relaxed); // relaxed: as in wake_one
        do {
            if (waiting(w) == 0) return;
            // relaxed: as in wake_one; every waiter now counts as woken
        } while (!word_.compare_exchange_weak(w, all_woken(w), std::memory_order_relaxed, std::memory_order_relaxed));
        futex_wake_at(futex_word(), INT_MAX);
    }
    // Waiters registered now (a snapshot, for tests).
    unsigned waiters() const {
        return sleep_bits::waiting(word_.load(std::memory_order_relaxed)); // relaxed: a snapshot
    }

  private:
    // The futex word: the low half of word_ (the library runs on little-endian
    // x86-64, where it lies at the word's address).
    void *futex_word() { return &word_; }
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sequence number is the low half of the word");

    std::atomic<uint64_t> word_{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

} // namespace tarn_queue
