// The stripe lock from several threads, recursive and not: mutual exclusion
// (a plain counter stays exact, which ThreadSanitizer also checks) with
// waiters that spin and waiters that sleep, try_lock, a recursive holder
// excluding others until its last release, waiters that sleep rather than burn
// CPU while a callback holds their stripe, and inserts, searches and deletes of
// a non-recursive table racing on shared keys.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "cxx_test_support.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

constexpr int kThreads = 4;

Table Make(int recursive, uint32_t stripes) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = stripes;
    a.recursive = recursive;
    a.hash_slot_size = 1024;
    Table t(TARN_htable_create(&a, sizeof(a)));
    TARN_htable_print_crtl(t.get(), 0);
    return t;
}

class StripeLock : public testing::TestWithParam<int> {};

TEST_P(StripeLock, ExcludesOtherThreads) {
    Table t = Make(GetParam(), 2);
    constexpr int kRounds = 20000;
    long counter = 0; // plain: only the lock orders the threads' updates
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                uint32_t index = static_cast<uint32_t>(2 * (r + i)); // stripe 0 whatever the index
                ASSERT_EQ(__TARN_hash_mutex_lock(t.get(), index), 0);
                if (GetParam()) {
                    ASSERT_EQ(__TARN_hash_mutex_lock(t.get(), 0), 0); // again, nested
                }
                ++counter;
                if (GetParam()) __TARN_hash_mutex_unlock(t.get(), 0);
                __TARN_hash_mutex_unlock(t.get(), index);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Some holders sleep inside, so that waiters go past their spins and sleep on
// the lock; others take it with try_lock. The counter stays exact either way.
TEST_P(StripeLock, ExcludesWithSleepingWaitersAndTryLock) {
    Table t = Make(GetParam(), 1);
    cxx_test::Watchdog dog("stripe lock with sleeping waiters");
    htable_stripe_lock &lock = t->stripes[0].lock;
    constexpr int kRounds = 2000;
    long counter = 0;         // plain: only the lock orders the threads' updates
    std::atomic<int> busy{0}; // try_lock failures; relaxed, a count only
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                if ((r + i) % 2 == 0) {
                    ASSERT_EQ(lock.lock(), 0);
                } else {
                    while (lock.try_lock() != 0) busy.fetch_add(1, std::memory_order_relaxed);
                }
                long seen = counter;
                if (r % 50 == i) usleep(200); // a long hold: the others sleep
                counter = seen + 1;
                lock.unlock();
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// try_lock from a thread that does not hold the lock (released again if taken).
int TryFromOtherThread(htable_stripe_lock &lock) {
    int rc = -1;
    std::thread([&] {
        rc = lock.try_lock();
        if (rc == 0) lock.unlock();
    }).join();
    return rc;
}

TEST_P(StripeLock, TryLockOfAHeldLockIsBusy) {
    Table t = Make(GetParam(), 1);
    htable_stripe_lock &lock = t->stripes[0].lock;
    ASSERT_EQ(lock.lock(), 0);
    EXPECT_EQ(TryFromOtherThread(lock), EBUSY);
    if (GetParam()) {
        EXPECT_EQ(lock.try_lock(), 0); // the holder counts one more
        lock.unlock();
    } else {
        EXPECT_EQ(lock.try_lock(), EBUSY); // the holder of a plain lock never waits in try_lock
    }
    lock.unlock();
    EXPECT_EQ(TryFromOtherThread(lock), 0);
    EXPECT_EQ(lock.try_lock(), 0);
    lock.unlock();
}

// CPU time the calling thread has used.
std::chrono::microseconds ThreadCpu() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

struct SleepyHold {
    std::atomic<bool> inside{false};
    std::chrono::milliseconds hold{200};
};

void *HoldWhileSleeping(void *data, const void *, uint32_t, void *arg) {
    auto *h = static_cast<SleepyHold *>(arg);
    h->inside.store(true, std::memory_order_seq_cst); // seq_cst: a test flag, order is not the point
    std::this_thread::sleep_for(h->hold);
    return data;
}

void *ReturnData(void *data, const void *, uint32_t, void *) { return data; }

// A search callback holds the only stripe for 200 ms while other threads search
// the same stripe under its lock: they all get their answer, and together they
// use far less than one core meanwhile (they sleep on the lock rather than spin
// or yield).
TEST_P(StripeLock, WaitersSleepWhileACallbackHoldsTheStripe) {
    Table t = Make(GetParam(), 1);
    cxx_test::Watchdog dog("waiters of a sleeping callback");
    uint32_t key = 7;
    static int datum;
    ASSERT_GE(TARN_htable_add(t.get(), &key, sizeof key, &datum), 0);
    SleepyHold h;
    std::thread holder([&] {
        void *ret = nullptr;
        TARN_htable_search_cb(t.get(), &key, sizeof key, HoldWhileSleeping, &h, &ret);
    });
    while (!h.inside.load(std::memory_order_seq_cst)) std::this_thread::yield();
    constexpr int kWaiters = 4;
    std::vector<std::chrono::microseconds> cpu(kWaiters);
    std::vector<void *> found(kWaiters, nullptr);
    std::vector<std::thread> waiters;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            const auto before = ThreadCpu();
            found[i] = TARN_htable_search_cb(t.get(), &key, sizeof key, ReturnData, nullptr, nullptr);
            cpu[i] = ThreadCpu() - before;
        });
    for (auto &w : waiters) w.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    std::chrono::microseconds total{0};
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_EQ(found[i], &datum) << "waiter " << i;
        total += cpu[i];
    }
    EXPECT_GE(waited, std::chrono::milliseconds(100)); // they did wait for the holder
    EXPECT_LT(total, h.hold / 2) << "waiters used " << total.count() << " us of CPU";
}

// TARN_htable_search (and search_cb without a callback) on a table whose
// searches walk without the lock does not wait for a callback that holds the
// stripe, and sees what the stripe holds.
TEST_P(StripeLock, SearchDoesNotWaitForAHeldStripe) {
    Table t = Make(GetParam(), 1);
    cxx_test::Watchdog dog("a search beside a sleeping callback");
    uint32_t key = 7, absent = 8;
    static int datum;
    ASSERT_GE(TARN_htable_add(t.get(), &key, sizeof key, &datum), 0);
    SleepyHold h;
    h.hold = std::chrono::milliseconds(2000);
    std::thread holder([&] { TARN_htable_search_cb(t.get(), &key, sizeof key, HoldWhileSleeping, &h, nullptr); });
    while (!h.inside.load(std::memory_order_seq_cst)) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TARN_htable_search(t.get(), &key, sizeof key), &datum);
    EXPECT_EQ(TARN_htable_search(t.get(), &absent, sizeof absent), nullptr);
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &key, sizeof key, nullptr, nullptr, nullptr), &datum); // no callback
    EXPECT_LT(std::chrono::steady_clock::now() - start, h.hold); // answered while the callback sleeps
    holder.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, StripeLock, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "Recursive" : "Plain"; });

TEST(StripeLockRecursive, HeldUntilTheLastRelease) {
    Table t = Make(1, 1);
    htable_stripe_lock &lock = t->stripes[0].lock;
    ASSERT_EQ(lock.lock(), 0);
    ASSERT_EQ(lock.lock(), 0);
    EXPECT_EQ(TryFromOtherThread(lock), EBUSY);
    lock.unlock();
    EXPECT_EQ(TryFromOtherThread(lock), EBUSY); // still held once
    lock.unlock();
    EXPECT_EQ(TryFromOtherThread(lock), 0);
}

// A non-recursive table under racing inserts, searches and deletes of the same
// keys: every key ends present or absent, and the count matches a full walk.
TEST(StripeLockPlain, RacingOperationsKeepTheTableExact) {
    Table t = Make(0, 8);
    constexpr uint32_t kKeys = 256;
    static int data[kKeys];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (uint32_t r = 0; r < 20000; ++r) {
                uint32_t key = (r * 7 + static_cast<uint32_t>(i)) % kKeys;
                switch ((r + static_cast<uint32_t>(i)) % 3) {
                    case 0:
                        TARN_htable_add(t.get(), &key, sizeof(key), &data[key]);
                        break;
                    case 1: {
                        void *found = TARN_htable_search(t.get(), &key, sizeof(key));
                        ASSERT_TRUE(found == nullptr || found == &data[key]);
                        break;
                    }
                    default:
                        TARN_htable_del(t.get(), &key, sizeof(key), nullptr);
                        break;
                }
            }
        });
    for (auto &th : threads) th.join();
    int walked = 0;
    TARN_htable_iterate(
        t.get(), [](const void *, uint32_t, void *, void *arg) { ++*static_cast<int *>(arg); }, &walked);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), walked);
}

} // namespace
