// Ring queue across threads: the waiting forms woken by another thread in
// thread-safe and lock-free mode, the unsynchronised mode that never waits, -7
// from the try_ forms while another thread holds the mutex, and many producers
// and consumers on one thread-safe queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TARN_ring_queue.h"
#include "queue_waits.h"
#include "ring_test_hooks.h"
#include "ring_test_support.h"

using namespace ring_test;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace {

// Long enough for the other thread to be waiting when it comes.
constexpr auto kLetItWait = 50ms;

class RingWaits : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(ConcurrentModes, RingWaits, testing::Values(Mode::thread_safe, Mode::lock_free),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

TEST_P(RingWaits, GetOnAnEmptyQueueReturnsTheElementAnotherThreadJoins) {
    Ring rq = make_ring(GetParam(), 4);
    std::atomic<bool> joined{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(kLetItWait);
        joined.store(true, std::memory_order_seq_cst);
        EXPECT_EQ(join(rq.get(), element(1, 9)), 0);
    });
    Bytes buf(16);
    int len = 16;
    EXPECT_EQ(TARN_ring_queue_get(rq.get(), buf.data(), &len), 0);
    EXPECT_TRUE(joined.load(std::memory_order_seq_cst));
    buf.resize(static_cast<size_t>(len));
    EXPECT_EQ(buf, element(1, 9));
    producer.join();
}

TEST_P(RingWaits, ReadOnAnEmptyQueueSeesTheElementAnotherThreadJoins) {
    Ring rq = make_ring(GetParam(), 4);
    std::thread producer([&] {
        std::this_thread::sleep_for(kLetItWait);
        EXPECT_EQ(join(rq.get(), element(2, 3)), 0);
    });
    Bytes buf(3);
    int len = 3;
    EXPECT_EQ(TARN_ring_queue_read(rq.get(), buf.data(), &len), 0);
    EXPECT_EQ(buf, element(2, 3));
    producer.join();
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
}

TEST_P(RingWaits, JoinOnAFullQueueGoesOnWhenAnotherThreadGets) {
    Ring rq = make_ring(GetParam(), 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(join(rq.get(), element(i, 8)), 0);
    std::atomic<bool> taken{false};
    std::thread consumer([&] {
        std::this_thread::sleep_for(kLetItWait);
        taken.store(true, std::memory_order_seq_cst);
        EXPECT_EQ(try_get(rq.get()).second, element(0, 8));
    });
    const Bytes late = element(3, 20);
    EXPECT_EQ(TARN_ring_queue_join(rq.get(), late.data(), static_cast<int>(late.size())), 0);
    EXPECT_TRUE(taken.load(std::memory_order_seq_cst));
    consumer.join();
    for (int i = 1; i < 3; ++i) EXPECT_EQ(try_get(rq.get()).second, element(i, 8));
    EXPECT_EQ(try_get(rq.get()).second, late);
}

TEST(RingUnsynchronised, WaitingFormsReturnAtOnce) {
    Ring rq = make_ring(Mode::unsync, 1);
    char buf[8];
    int len = 8;
    EXPECT_EQ(TARN_ring_queue_get(rq.get(), buf, &len), -5);
    EXPECT_EQ(TARN_ring_queue_read(rq.get(), buf, &len), -5);
    EXPECT_EQ(TARN_ring_queue_join(rq.get(), "a", 1), 0);
    EXPECT_EQ(TARN_ring_queue_join(rq.get(), "b", 1), -3);
}

// Only the takers have a lock: while another thread holds it, try_get and
// try_read give -7 and leave the buffer alone, and try_join, which claims
// without a lock, goes on.
TEST(RingThreadSafe, TakersTryFormsGiveMinus7WhileAnotherThreadHoldsTheirLock) {
    Ring rq = make_ring(Mode::thread_safe, 4);
    ASSERT_EQ(join(rq.get(), element(1, 4)), 0);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        ASSERT_EQ(__TARN_rq_test_lock(rq.get()), 0);
        held.store(true, std::memory_order_seq_cst);
        while (!done.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(__TARN_rq_test_unlock(rq.get()), 0);
    });
    while (!held.load(std::memory_order_seq_cst)) std::this_thread::yield();
    char buf[8];
    int len = 8;
    EXPECT_EQ(TARN_ring_queue_try_get(rq.get(), buf, &len), -7);
    EXPECT_EQ(TARN_ring_queue_try_read(rq.get(), buf, &len), -7);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), "x", 1), 0);
    done.store(true, std::memory_order_seq_cst);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 2); // waits for the holder, then counts
    holder.join();
    EXPECT_EQ(try_get(rq.get()).second, element(1, 4));
    EXPECT_EQ(try_get(rq.get()).second, Bytes{'x'});
}

// Joins claim without a lock, each checking the room first: threads racing
// with try_join into an empty ring fill exactly its capacity, never more (a
// slot still in use would be overwritten), and every element joined is there.
TEST(RingThreadSafe, RacingTryJoinsFillExactlyTheCapacity) {
    constexpr int kCapacity = 5, kThreads = 8, kTries = 4;
    for (int round = 0; round < 50; ++round) {
        Ring rq = make_ring(Mode::thread_safe, kCapacity);
        std::atomic<int> joined{0}, start{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.fetch_add(1, std::memory_order_relaxed); // relaxed: a start line only
                while (start.load(std::memory_order_relaxed) < kThreads) {}
                for (int i = 0; i < kTries; ++i) {
                    const int rc = join(rq.get(), element(t * kTries + i, 8));
                    ASSERT_TRUE(rc == 0 || rc == -3) << rc;
                    if (rc == 0) joined.fetch_add(1, std::memory_order_relaxed); // relaxed: read after the joins
                }
            });
        for (auto &t : threads) t.join();
        ASSERT_EQ(joined.load(), kCapacity) << "round " << round;
        ASSERT_EQ(TARN_ring_queue_get_count(rq.get()), kCapacity);
        std::set<Bytes> seen;
        for (int i = 0; i < kCapacity; ++i) {
            const auto [rc, bytes] = try_get(rq.get());
            ASSERT_EQ(rc, 0);
            seen.insert(bytes);
        }
        EXPECT_EQ(seen.size(), size_t{kCapacity}) << "no element twice";
        EXPECT_EQ(try_get(rq.get()).first, -5);
    }
}

// A read that was woken leaves the element in the queue, so it passes the wake-up
// on: a get waiting beside it is not left asleep next to a stored element.
TEST(RingThreadSafe, WokenReadPassesTheWakeUpOnToAWaitingGet) {
    for (int round = 0; round < 5; ++round) {
        Ring rq = make_ring(Mode::thread_safe, 4);
        std::atomic<int> got{1}, read{1};
        // The read waits first, so the join's one signal most likely goes to it.
        std::thread reader([&] {
            Bytes buf(8);
            int len = 8;
            read.store(TARN_ring_queue_read(rq.get(), buf.data(), &len), std::memory_order_seq_cst);
        });
        std::this_thread::sleep_for(kLetItWait);
        std::thread getter([&] {
            Bytes buf(8);
            int len = 8;
            got.store(TARN_ring_queue_get(rq.get(), buf.data(), &len), std::memory_order_seq_cst);
        });
        std::this_thread::sleep_for(kLetItWait); // both are waiting now (or will find the element)
        ASSERT_EQ(join(rq.get(), element(1, 8)), 0);
        // One join, so one signal: without the hand-on, the get could sleep on.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (got.load(std::memory_order_seq_cst) == 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const int got_before_rescue = got.load(std::memory_order_seq_cst);
        // A read still asleep is fine: the wake-up went to the get, which took the
        // element. One more join ends whichever call still waits.
        if (got_before_rescue == 1 || read.load(std::memory_order_seq_cst) == 1) join(rq.get(), element(2, 8));
        getter.join();
        reader.join();
        EXPECT_EQ(got_before_rescue, 0) << "round " << round;
        EXPECT_NE(read.load(std::memory_order_seq_cst), -7);
    }
}

// A woken call that returns without taking the element (a get whose buffer is
// too short) or without using the room (a join too long for the fixed slots)
// hands the wake-up on. (A join whose copy cannot be allocated never waits: see
// JoinWhoseCopyCannotBeAllocatedFailsBeforeWaiting.) Two callers wait, the
// first being the one that leaves what woke it; one join or get follows, so one
// wake-up: the second caller must return with it, not sleep beside the element
// or the room.
TEST(RingThreadSafe, WokenCallThatLeavesTheElementOrRoomPassesTheWakeUpOn) {
    using Op = int (*)(TARN_ring_queue_head *);
    struct Case {
        const char *name;
        int elem_size;      // fixed slot size, or 0
        bool full;          // a ring of one, holding one element, for the joiners
        int failing_allocs; // allocations made to fail before the trigger
        Op first;           // leaves what woke it
        Op second;          // must return 0
        Op trigger;         // one join or one get: one wake-up
        Op release;         // ends the first caller if the wake-up went to the second
    };
    static const char kLong[] = "twenty bytes long...";
    static char small[4], large[64];
    static int small_len, large_len;
    auto get_large = [](TARN_ring_queue_head *rq) { return TARN_ring_queue_try_get(rq, large, &(large_len = 64)); };
    const Case cases[] = {
        {"get with a short buffer", 0, false, 0,
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_get(rq, small, &(small_len = sizeof small)); },
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_get(rq, large, &(large_len = sizeof large)); },
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_join(rq, kLong, 16); },
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_join(rq, "s", 1); }},
        {"join too long for its slot", 16, true, 0,
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_join(rq, kLong, 17); },
         [](TARN_ring_queue_head *rq) { return TARN_ring_queue_join(rq, kLong, 16); }, get_large, get_large},
    };
    queue_test::Watchdog watchdog;
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            Ring rq = make_ring(Mode::thread_safe, c.full ? 1 : 4, c.elem_size);
            ASSERT_NE(rq, nullptr);
            if (c.full) {
                ASSERT_EQ(join(rq.get(), element(0, 8)), 0);
            }
            queue_test::Caller first([&] { return c.first(rq.get()); });
            std::this_thread::sleep_for(kLetItWait);
            queue_test::Caller second([&] { return c.second(rq.get()); });
            std::this_thread::sleep_for(kLetItWait);
            ASSERT_FALSE(first.Returned() || second.Returned());
            __TARN_rq_test_fail_next_allocs(c.failing_allocs);
            ASSERT_EQ(c.trigger(rq.get()), 0);
            EXPECT_EQ(second.WaitFor(5s), 0);
            while (!first.Returned()) {
                c.release(rq.get());
                first.WaitFor(kLetItWait);
            }
            __TARN_rq_test_fail_next_allocs(0);
        }
    }
}

// Thread-safe mode copies a long element before it takes the joiners' lock, so a
// join that cannot allocate the copy returns -4 at once, even on a full queue
// and in the forms that wait, and a join waiting meanwhile is not disturbed.
TEST(RingThreadSafe, JoinWhoseCopyCannotBeAllocatedFailsBeforeWaiting) {
    queue_test::Watchdog watchdog;
    static const char kLong[] = "twenty bytes long...";
    Ring rq = make_ring(Mode::thread_safe, 1);
    ASSERT_EQ(join(rq.get(), element(0, 8)), 0);
    queue_test::Caller waiting([&] { return TARN_ring_queue_join(rq.get(), kLong, 20); });
    std::this_thread::sleep_for(kLetItWait);
    using Join = int (*)(TARN_ring_queue_head *);
    const Join forms[] = {
        [](TARN_ring_queue_head *q) { return TARN_ring_queue_join(q, kLong, 20); },
        [](TARN_ring_queue_head *q) { return TARN_ring_queue_try_join(q, kLong, 20); },
        [](TARN_ring_queue_head *q) { return TARN_ring_queue_timed_join(q, kLong, 20, -1); },
    };
    for (Join form : forms) {
        __TARN_rq_test_fail_next_allocs(1);
        EXPECT_EQ(form(rq.get()), -4);
    }
    __TARN_rq_test_fail_next_allocs(0);
    EXPECT_FALSE(waiting.Returned());
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
    EXPECT_EQ(try_get(rq.get()).second, element(0, 8));
    EXPECT_EQ(waiting.WaitFor(5s), 0) << "its copy was made before it waited";
    EXPECT_EQ(try_get(rq.get()).second, Bytes(kLong, kLong + 20));
}

// The copy a long join makes before it locks is freed whenever the join then
// fails: -3 full, -8 still full at the deadline, -9 closed. (Under AddressSanitizer a copy left behind fails the test.)
TEST(RingThreadSafe, JoinThatFailsAfterItsCopyFreesTheCopy) {
    queue_test::Watchdog watchdog;
    static const char kLong[] = "twenty bytes long...";
    Ring rq = make_ring(Mode::thread_safe, 1);
    ASSERT_EQ(join(rq.get(), element(0, 8)), 0);
    EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), kLong, 20), -3);
    EXPECT_EQ(TARN_ring_queue_timed_join(rq.get(), kLong, 20, 1000), -8);
    TARN_ring_queue_close(rq.get());
    EXPECT_EQ(TARN_ring_queue_join(rq.get(), kLong, 20), -9);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
    EXPECT_EQ(try_get(rq.get()).second, element(0, 8));
}

// Three producers and three consumers, all with the waiting forms, through a
// ring of one: every call that waits must be woken when its element or room
// appears, however the wake-ups of the many waiters of each side interleave. A
// wake-up that is lost or swallowed leaves every thread asleep, and the
// watchdog fails the test.
TEST(RingThreadSafe, WaitingFormsThroughARingOfOneNeverStall) {
    constexpr int kProducers = 3, kConsumers = 3;
    constexpr uint32_t kPerProducer = 3000 * queue_test::kRaceScale;
    queue_test::Watchdog watchdog(120s);
    Ring rq = make_ring(Mode::thread_safe, 1);
    std::atomic<uint64_t> sum{0}, count{0}; // relaxed: read after the threads are joined
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            for (;;) {
                uint32_t value;
                int len = sizeof value;
                const int rc = TARN_ring_queue_get(rq.get(), &value, &len);
                if (rc == -5) continue;
                ASSERT_EQ(rc, 0);
                if (value == UINT32_MAX) return;
                sum.fetch_add(value, std::memory_order_relaxed);
                count.fetch_add(1, std::memory_order_relaxed);
            }
        });
    auto join_waiting = [&](uint32_t value) {
        int rc;
        while ((rc = TARN_ring_queue_join(rq.get(), &value, sizeof value)) == -3) {}
        ASSERT_EQ(rc, 0);
    };
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (uint32_t v = 0; v < kPerProducer; ++v) join_waiting(v);
        });
    for (auto &t : producers) t.join();
    for (int c = 0; c < kConsumers; ++c) join_waiting(UINT32_MAX); // after every element: the ring holds one
    for (auto &t : threads) t.join();
    EXPECT_EQ(count.load(std::memory_order_relaxed), uint64_t{kProducers} * kPerProducer);
    EXPECT_EQ(sum.load(std::memory_order_relaxed), uint64_t{kProducers} * kPerProducer * (kPerProducer - 1) / 2);
}

// Producers tag each element with their id and sequence number; every consumer
// must see each producer's numbers rising, and all of them arrive exactly once.
TEST(RingThreadSafe, ManyProducersAndConsumersKeepEachProducersOrder) {
    constexpr int kProducers = 3, kConsumers = 3;
    constexpr uint32_t kPerProducer = 20000 * queue_test::kRaceScale;
    struct Tag {
        uint32_t producer, seq; // producer kProducers: stop
    };
    Ring rq = make_ring(Mode::thread_safe, 64);
    std::vector<std::map<uint32_t, uint64_t>> sums(kConsumers);
    std::vector<std::map<uint32_t, uint32_t>> counts(kConsumers);
    std::atomic<int> order_faults{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&, c] {
            std::vector<int64_t> last(kProducers, -1);
            for (;;) {
                Tag tag;
                int len = sizeof tag;
                const int rc =
                    (c % 2) ? TARN_ring_queue_get(rq.get(), &tag, &len) : TARN_ring_queue_try_get(rq.get(), &tag, &len);
                if (rc == -5 || rc == -7) continue; // another thread was faster
                ASSERT_EQ(rc, 0);
                if (tag.producer == kProducers) return;
                if (static_cast<int64_t>(tag.seq) <= last[tag.producer])
                    order_faults.fetch_add(1, std::memory_order_relaxed);
                last[tag.producer] = tag.seq;
                sums[c][tag.producer] += tag.seq;
                counts[c][tag.producer] += 1;
            }
        });
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t seq = 0; seq < kPerProducer;) {
                const Tag tag{p, seq};
                const int rc = (seq % 2) ? TARN_ring_queue_join(rq.get(), &tag, sizeof tag)
                                         : TARN_ring_queue_try_join(rq.get(), &tag, sizeof tag);
                if (rc == -3 || rc == -7) continue;
                ASSERT_EQ(rc, 0);
                ++seq;
            }
        });
    for (auto &t : producers) t.join();
    for (int c = 0; c < kConsumers; ++c) {
        const Tag stop{kProducers, 0};
        while (TARN_ring_queue_join(rq.get(), &stop, sizeof stop) != 0) {}
    }
    for (auto &t : consumers) t.join();

    EXPECT_EQ(order_faults.load(std::memory_order_relaxed), 0);
    for (uint32_t p = 0; p < kProducers; ++p) {
        uint64_t sum = 0, count = 0;
        for (int c = 0; c < kConsumers; ++c) {
            sum += sums[c][p];
            count += counts[c][p];
        }
        EXPECT_EQ(count, kPerProducer);
        EXPECT_EQ(sum, uint64_t{kPerProducer} * (kPerProducer - 1) / 2);
    }
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

} // namespace
