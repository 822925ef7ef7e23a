// List queue: the timed forms (the deadline, zero and negative timeouts, testing
// again after every wake-up) and closing (every waiter woken, joins refused,
// takers drain what is left, destroy releases the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TARN_lqueue.h"
#include "lqueue_records.h"
#include "lqueue_test_support.h"
#include "queue_waits.h"

namespace {

using namespace std::chrono_literals;
using lqueue_test::Queue;
using queue_test::Caller;
using queue_test::kSettle;
using queue_test::Watchdog;
using Clock = std::chrono::steady_clock;

// The buffer of the calls below, one per thread: several of them wait at once.
thread_local char g_buf[64];
thread_local int64_t g_len;

// Every call that may wait, as one shape: (queue, timeout in microseconds; the
// waiting and try_ forms ignore it).
using Call = int (*)(TARN_lqueue_handle *, int64_t);

struct Named {
    const char *name;
    Call call;
};

const Named kTimedTakers[] = {
    {"timed_get_head",
     [](TARN_lqueue_handle *q, int64_t t) { return TARN_lqueue_timed_get_head(q, g_buf, &(g_len = 64), t); }},
    {"timed_get_tail",
     [](TARN_lqueue_handle *q, int64_t t) { return TARN_lqueue_timed_get_tail(q, g_buf, &(g_len = 64), t); }},
    {"timed_read_head",
     [](TARN_lqueue_handle *q, int64_t t) { return TARN_lqueue_timed_read_head(q, g_buf, &(g_len = 64), t); }},
};
const Named kTimedJoiners[] = {
    {"timed_join_head", [](TARN_lqueue_handle *q, int64_t t) { return TARN_lqueue_timed_join_head(q, "j", 1, t); }},
    {"timed_join_tail", [](TARN_lqueue_handle *q, int64_t t) { return TARN_lqueue_timed_join_tail(q, "j", 1, t); }},
};

int TryGet(TARN_lqueue_handle *q) { return TARN_lqueue_try_get_head(q, g_buf, &(g_len = 64)); }

// A queue for takers (empty) or joiners (a limit of one, full).
struct WaitingRoom {
    explicit WaitingRoom(bool for_joiners) : queue(for_joiners ? 1 : 0) {
        if (for_joiners) {
            EXPECT_EQ(TARN_lqueue_join_tail(queue.q, "full", 4), 0);
        }
    }
    Queue queue;
};

TEST(LqueueTimed, FailsWithMinus8NoEarlierThanTheDeadlineAndWellBeforeASecondLater) {
    constexpr int64_t kTimeoutUs = 100000;
    for (bool joiners : {false, true}) {
        for (const Named &n : joiners ? std::vector<Named>(std::begin(kTimedJoiners), std::end(kTimedJoiners))
                                      : std::vector<Named>(std::begin(kTimedTakers), std::end(kTimedTakers))) {
            SCOPED_TRACE(n.name);
            WaitingRoom s(joiners);
            const auto start = Clock::now();
            EXPECT_EQ(n.call(s.queue.q, kTimeoutUs), -8);
            const auto waited = Clock::now() - start;
            EXPECT_GE(waited, std::chrono::microseconds(kTimeoutUs));
            EXPECT_LT(waited, std::chrono::microseconds(kTimeoutUs) + 1s);
            EXPECT_EQ(TARN_lqueue_get_count_exactly(s.queue.q), joiners ? 1 : 0);
        }
    }
}

// Timeout 0 tests once, without sleeping, but waits for the locks as the waiting
// forms do: a held lock delays it instead of giving -7.
TEST(LqueueTimed, ZeroTimeoutTestsOnceAndWaitsOnlyForTheMutex) {
    Watchdog watchdog;
    for (const Named &n : kTimedTakers) {
        SCOPED_TRACE(n.name);
        Queue q;
        EXPECT_EQ(n.call(q.q, 0), -8);
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "e", 1), 0);
        EXPECT_EQ(n.call(q.q, 0), 0);
    }
    for (const Named &n : kTimedJoiners) {
        SCOPED_TRACE(n.name);
        Queue q(1);
        EXPECT_EQ(n.call(q.q, 0), 0);
        EXPECT_EQ(n.call(q.q, 0), -8);
    }
    // Hold both locks from inside a test-and-take callback that leaves the element.
    Queue q;
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "held", 4), 0);
    std::atomic<bool> inside{false}, release{false};
    struct Hold {
        std::atomic<bool> *inside, *release;
    } hold{&inside, &release};
    Caller holder([&] {
        char buf[8];
        int64_t len = sizeof buf;
        return TARN_lqueue_detect_get_head(
            q.q,
            [](const void *, int64_t, void *arg) {
                auto *h = static_cast<Hold *>(arg);
                h->inside->store(true, std::memory_order_release);
                while (!h->release->load(std::memory_order_acquire)) std::this_thread::yield();
                return 0;
            },
            buf, &len, &hold);
    });
    while (!inside.load(std::memory_order_acquire)) std::this_thread::yield();
    Caller zero([&] {
        char buf[8];
        int64_t len = sizeof buf;
        return TARN_lqueue_timed_get_head(q.q, buf, &len, 0);
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(zero.Returned());
    release.store(true, std::memory_order_release);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(zero.Wait(), 0);
}

TEST(LqueueTimed, NegativeTimeoutWaitsUntilTheElementOrRoomComes) {
    Watchdog watchdog;
    for (const Named &n : kTimedTakers) {
        SCOPED_TRACE(n.name);
        Queue q;
        std::string got;
        Caller taker([&] {
            const int rc = n.call(q.q, -1);
            got.assign(g_buf, static_cast<size_t>(g_len));
            return rc;
        });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(taker.Returned());
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "late", 4), 0);
        EXPECT_EQ(taker.Wait(), 0);
        EXPECT_EQ(got, "late");
    }
    for (const Named &n : kTimedJoiners) {
        SCOPED_TRACE(n.name);
        WaitingRoom s(true);
        Caller joiner([&] { return n.call(s.queue.q, -1); });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(joiner.Returned());
        ASSERT_EQ(TryGet(s.queue.q), 0);
        EXPECT_EQ(joiner.Wait(), 0);
        EXPECT_EQ(TARN_lqueue_get_count_exactly(s.queue.q), 1);
    }
}

// A timed call tests again after every wake-up: woken with nothing there (a
// stray wake-up, sent by hand), it goes on waiting, where the
// waiting forms report -5 or -3, and it succeeds when the element or room comes.
TEST(LqueueTimed, WokenWithNothingThereKeepsWaitingAndSucceedsLater) {
    Watchdog watchdog;
    Queue empty, full(1);
    ASSERT_EQ(TARN_lqueue_join_tail(full.q, "x", 1), 0);
    Caller taker([&] { return kTimedTakers[0].call(empty.q, 10000000); });
    Caller joiner([&] { return kTimedJoiners[1].call(full.q, 10000000); });
    Caller once([&] { return TARN_lqueue_get_head(empty.q, g_buf, &(g_len = 64)); });
    // Stray wake-ups until the waiting form, which waits once, gives up.
    for (int i = 0; i < 500 && !once.Returned(); ++i) {
        std::this_thread::sleep_for(10ms);
        for (Queue *q : {&empty, &full}) {
            q->q->not_empty.wake_all();
            q->q->not_full.wake_all();
        }
    }
    EXPECT_EQ(once.Wait(), -5);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(taker.Returned());
    EXPECT_FALSE(joiner.Returned());
    ASSERT_EQ(TARN_lqueue_join_tail(empty.q, "e", 1), 0);
    ASSERT_EQ(TryGet(full.q), 0);
    EXPECT_EQ(taker.Wait(), 0);
    EXPECT_EQ(joiner.Wait(), 0);
}

// A timed get woken by a join whose element another taker takes first keeps
// waiting (the waiting form would report -5) and takes the next element. The
// thief wins only some rounds (a race it usually wins in an optimised build);
// every round checks that the timed get ends with an element.
TEST(LqueueTimed, WokenGetThatLosesTheElementKeepsWaitingAndSucceedsLater) {
    Watchdog watchdog;
    int lost_rounds = 0;
    for (int round = 0; round < 20; ++round) {
        Queue q;
        Caller timed([&] {
            char buf[8];
            int64_t len = sizeof buf;
            return TARN_lqueue_timed_get_head(q.q, buf, &len, 10000000);
        });
        std::this_thread::sleep_for(5ms);
        std::atomic<bool> stolen{false};
        std::thread thief([&] { // takes at once whenever it can: it beats a sleeper to the mutex
            char buf[8];
            int64_t len = sizeof buf;
            while (TARN_lqueue_try_get_head(q.q, buf, &(len = sizeof buf)) != 0) {
                if (timed.Returned()) return;
            }
            stolen.store(true, std::memory_order_release);
        });
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "1", 1), 0);
        thief.join();
        if (stolen.load(std::memory_order_acquire)) {
            ++lost_rounds;
            std::this_thread::sleep_for(2ms);
            EXPECT_FALSE(timed.Returned()) << "round " << round;
            ASSERT_EQ(TARN_lqueue_join_tail(q.q, "2", 1), 0);
        }
        EXPECT_EQ(timed.Wait(), 0) << "round " << round;
    }
    RecordProperty("rounds_the_thief_won", lost_rounds);
}

TEST(LqueueTimed, QueueWithoutLockingActsAsTheTryForm) {
    Queue q(1, 0);
    for (const Named &n : kTimedTakers) EXPECT_EQ(n.call(q.q, 1000000), -5) << n.name;
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "x", 1), 0);
    for (const Named &n : kTimedJoiners) EXPECT_EQ(n.call(q.q, -1), -3) << n.name;
}

// ---- closing ------------------------------------------------------------------

// Every way a call can wait, for takers on an empty queue and joiners on a full one.
const Named kWaitingTakers[] = {
    {"get_head", [](TARN_lqueue_handle *q, int64_t) { return TARN_lqueue_get_head(q, g_buf, &(g_len = 64)); }},
    {"get_tail", [](TARN_lqueue_handle *q, int64_t) { return TARN_lqueue_get_tail(q, g_buf, &(g_len = 64)); }},
    {"read_head", [](TARN_lqueue_handle *q, int64_t) { return TARN_lqueue_read_head(q, g_buf, &(g_len = 64)); }},
};
const Named kWaitingJoiners[] = {
    {"join_head", [](TARN_lqueue_handle *q, int64_t) { return TARN_lqueue_join_head(q, "w", 1); }},
    {"join_tail", [](TARN_lqueue_handle *q, int64_t) { return TARN_lqueue_join_tail(q, "w", 1); }},
};

TEST(LqueueClose, WakesEveryBlockedJoinerGetterAndReaderAtOnce) {
    Watchdog watchdog;
    Queue empty, full(1);
    ASSERT_EQ(TARN_lqueue_join_tail(full.q, "kept", 4), 0);
    std::vector<std::unique_ptr<Caller>> waiters;
    for (const auto *table : {&kWaitingTakers, &kTimedTakers}) {
        for (const Named &n : *table)
            waiters.push_back(std::make_unique<Caller>([&empty, n] { return n.call(empty.q, -1); }));
    }
    for (const auto *table : {&kWaitingJoiners, &kTimedJoiners}) {
        for (const Named &n : *table)
            waiters.push_back(std::make_unique<Caller>([&full, n] { return n.call(full.q, -1); }));
    }
    std::this_thread::sleep_for(kSettle);
    for (const auto &w : waiters) ASSERT_FALSE(w->Returned());
    TARN_lqueue_close(empty.q);
    TARN_lqueue_close(full.q);
    for (const auto &w : waiters) EXPECT_EQ(w->WaitFor(5s), -9);
    EXPECT_EQ(TryGet(full.q), 0); // what was queued is still taken
    EXPECT_EQ(std::string(g_buf, static_cast<size_t>(g_len)), "kept");
}

class LqueueClosed : public testing::TestWithParam<int> {}; // parameter: thread_safe

INSTANTIATE_TEST_SUITE_P(Locking, LqueueClosed, testing::Values(1, 0),
                         [](const auto &info) { return info.param ? "ThreadSafe" : "WithoutLocking"; });

TEST_P(LqueueClosed, JoinsStoreNothingAndTakersDrainThenGetMinus9AtOnce) {
    Watchdog watchdog;
    Queue q(0, GetParam());
    for (const char *e : {"a", "b", "c"}) ASSERT_EQ(TARN_lqueue_join_tail(q.q, e, 1), 0);
    EXPECT_EQ(TARN_lqueue_is_closed(q.q), 0);
    TARN_lqueue_close(q.q);
    TARN_lqueue_close(q.q); // idempotent
    EXPECT_EQ(TARN_lqueue_is_closed(q.q), 1);

    const Named joins[] = {
        {"join_head", [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_join_head(x, "n", 1); }},
        {"try_join_head", [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_try_join_head(x, "n", 1); }},
        {"join_tail", [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_join_tail(x, "n", 1); }},
        {"try_join_tail", [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_try_join_tail(x, "n", 1); }},
        kTimedJoiners[0],
        kTimedJoiners[1],
    };
    for (const Named &n : joins) EXPECT_EQ(n.call(q.q, 0), -9) << n.name;
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 3);
    EXPECT_EQ(TARN_lqueue_get_mem_used_exactly(q.q), 3);

    // What is queued still comes out, front and back, by reads and by the test.
    EXPECT_EQ(TARN_lqueue_read_head(q.q, g_buf, &(g_len = 64)), 0);
    EXPECT_EQ(TARN_lqueue_get_tail(q.q, g_buf, &(g_len = 64)), 0);
    EXPECT_EQ(g_buf[0], 'c');
    auto accept = [](const void *, int64_t, void *) { return 1; };
    EXPECT_EQ(TARN_lqueue_detect_get_head(q.q, accept, g_buf, &(g_len = 64), nullptr), 0);
    EXPECT_EQ(TARN_lqueue_timed_get_head(q.q, g_buf, &(g_len = 64), -1), 0);
    EXPECT_EQ(g_buf[0], 'b');

    const Named takers[] = {
        kWaitingTakers[0],
        kWaitingTakers[1],
        kWaitingTakers[2],
        kTimedTakers[0],
        kTimedTakers[1],
        kTimedTakers[2],
        {"try_get_head", [](TARN_lqueue_handle *x, int64_t) { return TryGet(x); }},
        {"try_get_tail",
         [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_try_get_tail(x, g_buf, &(g_len = 64)); }},
        {"try_read_head",
         [](TARN_lqueue_handle *x, int64_t) { return TARN_lqueue_try_read_head(x, g_buf, &(g_len = 64)); }},
        {"detect_get_head",
         [](TARN_lqueue_handle *x, int64_t) {
             return TARN_lqueue_detect_get_head(
                 x, [](const void *, int64_t, void *) { return 1; }, g_buf, &(g_len = 64), nullptr);
         }},
    };
    for (const Named &n : takers) EXPECT_EQ(n.call(q.q, -1), -9) << n.name;
}

TEST(LqueueClose, DestroyAfterCloseReleasesWhatRemainsExactlyOnce) {
    TARN_lqueue_handle *q = TARN_lqueue_create(1, 0);
    ASSERT_NE(q, nullptr);
    for (const char *e : {"one", "two", "three"})
        ASSERT_EQ(TARN_lqueue_join_tail(q, e, static_cast<int64_t>(strlen(e))), 0);
    TARN_lqueue_close(q);
    std::vector<std::string> released;
    TARN_lqueue_destroy(
        q,
        [](void *data, int64_t len, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<char *>(data),
                                                                       static_cast<size_t>(len));
        },
        &released);
    EXPECT_EQ(released, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LqueueClose, NullHandleIsIgnored) {
    TARN_lqueue_close(nullptr);
    EXPECT_EQ(TARN_lqueue_is_closed(nullptr), 0);
    EXPECT_EQ(TARN_lqueue_timed_get_head(nullptr, g_buf, &(g_len = 64), 0), -2);
    EXPECT_EQ(TARN_lqueue_timed_join_tail(nullptr, "x", 1, 0), -2);
}

} // namespace
