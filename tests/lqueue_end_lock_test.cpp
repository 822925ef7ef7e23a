// The list queue's end lock under threads that race: one holder at a time
// (a plain counter that a second holder would race on, which ThreadSanitizer
// reports), try_lock that never waits, waiters that sleep instead of polling
// while the lock is held for long and that an unlock wakes every time, and a
// waiter that threads retaking the lock at once do not keep out. Each test runs
// the lock as the queue uses it and with no polls at all, where every waiter
// that finds the lock held sleeps at once. A hang is turned into a failure by
// the watchdog.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "queue_sync.h"
#include "queue_waits.h"

namespace {

using namespace std::chrono_literals;
using queue_test::Watchdog;

constexpr int kScale = queue_test::kRaceScale;

template <typename Lock>
class EndLockTest : public ::testing::Test {};
using Locks = ::testing::Types<tarn_queue::EndLock, tarn_queue::PollingLock<0>>;
TYPED_TEST_SUITE(EndLockTest, Locks);

// More threads than the machine may have CPUs for, one of them only trying;
// now and then a holder keeps the lock for a while, so that the others go
// through every way of waiting (polling, then asleep on the lock word).
TYPED_TEST(EndLockTest, OneHolderAtATime) {
    Watchdog watchdog(120s);
    TypeParam lock;
    long counter = 0; // guarded by lock: a second holder would be a data race
    constexpr int kThreads = 8, kAdds = 5000 * kScale;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                if (t == 0) {
                    while (!lock.try_lock()) std::this_thread::yield();
                } else {
                    lock.lock();
                }
                ++counter;
                if (i % 1000 == 999) std::this_thread::sleep_for(100us);
                lock.unlock();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kAdds);
    EXPECT_TRUE(lock.try_lock()) << "free once every holder is gone";
    lock.unlock();
}

// A try fails at once while another thread holds the lock, also with waiters
// asleep on it, and changes nothing for them: the holder's unlock lets every
// waiter through, and a try succeeds once they are done.
TYPED_TEST(EndLockTest, TryLockFailsAtOnceWhileHeld) {
    Watchdog watchdog;
    TypeParam lock;
    lock.lock();
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 3; ++w)
        waiters.emplace_back([&] {
            lock.lock();
            through.fetch_add(1, std::memory_order_relaxed); // relaxed: a count, read after join
            lock.unlock();
        });
    std::thread trier([&] {
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lock.try_lock());
    });
    trier.join();
    std::this_thread::sleep_for(queue_test::kSettle);
    EXPECT_EQ(through.load(std::memory_order_relaxed), 0);
    lock.unlock();
    for (auto &t : waiters) t.join();
    EXPECT_EQ(through.load(std::memory_order_relaxed), 3);
    std::thread late([&] {
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
    });
    late.join();
}

// The state letter of a thread of this process in /proc ('S': asleep).
char thread_state(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// Rounds of one long hold with six waiters: each waiter, polling or not, is
// found asleep before the unlock (a waiter that polled on for ever would take
// a CPU from the holder), and each round's unlock lets all of them through.
TYPED_TEST(EndLockTest, WaitersSleepAndUnlockWakesThemAll) {
    Watchdog watchdog(60s);
    TypeParam lock;
    constexpr int kWaiters = 6, kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        lock.lock();
        std::atomic<long> tids[kWaiters] = {};
        std::atomic<int> through{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w)
            waiters.emplace_back([&, w] {
                // release: the id before the lock call; pairs with the acquire below
                tids[w].store(syscall(SYS_gettid), std::memory_order_release);
                lock.lock();
                through.fetch_add(1, std::memory_order_relaxed); // relaxed: a count, read after join
                lock.unlock();
            });
        for (int w = 0; w < kWaiters; ++w) {
            long tid;
            while ((tid = tids[w].load(std::memory_order_acquire)) == 0) std::this_thread::sleep_for(1ms);
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            EXPECT_EQ(thread_state(tid), 'S') << "waiter " << w << " still runs while the lock is held";
        }
        EXPECT_EQ(through.load(std::memory_order_relaxed), 0);
        lock.unlock();
        for (auto &t : waiters) t.join();
        EXPECT_EQ(through.load(std::memory_order_relaxed), kWaiters);
    }
}

// Four threads take and release the lock back to back, retaking it as soon as
// they let it go; a fifth must still get it, again and again.
TYPED_TEST(EndLockTest, AWaiterIsNotKeptOutByThreadsRetakingTheLock) {
    Watchdog watchdog(60s);
    TypeParam lock;
    std::atomic<bool> done{false};
    long counter = 0; // guarded by lock
    std::vector<std::thread> hammers;
    for (int t = 0; t < 4; ++t)
        hammers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) { // relaxed: a stop flag
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    constexpr int kTakes = 200 * kScale;
    for (int i = 0; i < kTakes; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
        if (i % 16 == 0) std::this_thread::sleep_for(50us); // come back while the others hold it
    }
    done.store(true, std::memory_order_relaxed); // relaxed: a stop flag
    for (auto &t : hammers) t.join();
    EXPECT_GE(counter, kTakes);
}

} // namespace
