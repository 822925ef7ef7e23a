// Ring queue: the timed forms (the deadline, zero and negative timeouts, testing
// again after every wake-up) and closing (every waiter woken in every mode,
// joins refused, takers drain what is left, destroy releases the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TARN_ring_queue.h"
#include "queue_waits.h"
#include "ring_test_hooks.h"
#include "ring_test_support.h"

namespace {

using namespace ring_test;
using namespace std::chrono_literals;
using queue_test::Caller;
using queue_test::kSettle;
using queue_test::Watchdog;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A call that may wait, as one shape: (queue, buffer, timeout in microseconds;
// the waiting and try_ forms ignore it).
using Call = int (*)(TARN_ring_queue_head *, Bytes &, int64_t);

// Pairs a call with the label that failure messages print. The lambdas stored here capture
// nothing, so they convert to the plain function pointer Call, and tests can compare those
// pointers to tell the joining forms from the taking ones.
struct Named {
    const char *name;
    Call call;
};

// Runs a timed taking form with room for 64 bytes, then cuts buf to the length reported on success
// or to nothing on failure. Comparing buf with an expected element therefore checks length and
// content together. Elements taken through it must fit in 64 bytes.
int TakeInto(int (*fn)(TARN_ring_queue_head *, void *, int *, int64_t), TARN_ring_queue_head *rq, Bytes &buf,
             int64_t timeout_us) {
    buf.resize(64);
    // len goes in as the buffer's capacity and comes back as the element's length.
    int len = 64;
    const int rc = fn(rq, buf.data(), &len, timeout_us);
    buf.resize(rc == 0 ? static_cast<size_t>(len) : 0);
    return rc;
}

// The order matters: tests use index 0 when they need the form that removes the element, while
// timed_read leaves it in the queue.
const Named kTimedTakers[] = {
    {"timed_get",
     [](TARN_ring_queue_head *rq, Bytes &b, int64_t t) { return TakeInto(TARN_ring_queue_timed_get, rq, b, t); }},
    {"timed_read",
     [](TARN_ring_queue_head *rq, Bytes &b, int64_t t) { return TakeInto(TARN_ring_queue_timed_read, rq, b, t); }},
};
// Ignores the buffer and offers one byte, so a refusal comes from the state of the queue and not
// from the argument.
const Named kTimedJoin = {"timed_join", [](TARN_ring_queue_head *rq, Bytes &, int64_t t) {
                              return TARN_ring_queue_timed_join(rq, "j", 1, t);
                          }};

// Does the same as TakeInto for forms without a timeout; the try_ forms have this signature too,
// so the closing tests pass them through here as well.
int Untimed(int (*fn)(TARN_ring_queue_head *, void *, int *), TARN_ring_queue_head *rq, Bytes &buf) {
    buf.resize(64);
    int len = 64;
    const int rc = fn(rq, buf.data(), &len);
    buf.resize(rc == 0 ? static_cast<size_t>(len) : 0);
    return rc;
}

// Index 0 is the removing form here too. Both entries drop the timeout, so on an empty open queue
// they wait however small the value passed.
const Named kWaitingTakers[] = {
    {"get", [](TARN_ring_queue_head *rq, Bytes &b, int64_t) { return Untimed(TARN_ring_queue_get, rq, b); }},
    {"read", [](TARN_ring_queue_head *rq, Bytes &b, int64_t) { return Untimed(TARN_ring_queue_read, rq, b); }},
};
const Named kWaitingJoin = {
    "join", [](TARN_ring_queue_head *rq, Bytes &, int64_t) { return TARN_ring_queue_join(rq, "w", 1); }};

// A ring of two for takers (empty) or joiners (full).
Ring WaitingRoom(Mode mode, bool for_joiners) {
    // With for_joiners false the loop ends before its first pass and the ring stays empty.
    // Otherwise elements 0 and 1 fill both slots, so the first one taken is element(0, 8).
    Ring rq = make_ring(mode, 2);
    for (int i = 0; for_joiners && i < 2; ++i) {
        EXPECT_EQ(join(rq.get(), element(i, 8)), 0);
    }
    return rq;
}

// The unsynchronised mode is left out because its timed forms return at once with -5 or -3 and
// never reach a deadline.
class RingTimed : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(WaitingModes, RingTimed, testing::Values(Mode::thread_safe, Mode::lock_free),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

TEST_P(RingTimed, FailsWithMinus8NoEarlierThanTheDeadlineAndWellBeforeASecondLater) {
    // 100000 microseconds are 100 ms, so a call passes when it returns after at least 100 ms and
    // before 1.1 s.
    constexpr int64_t kTimeoutUs = 100000;
    std::vector<Named> calls(std::begin(kTimedTakers), std::end(kTimedTakers));
    calls.push_back(kTimedJoin);
    for (const Named &n : calls) {
        SCOPED_TRACE(n.name);
        // A join has to wait for room and a take for an element, so the pointer comparison picks a
        // full or an empty ring for each form.
        const bool joins = n.call == kTimedJoin.call;
        Ring rq = WaitingRoom(GetParam(), joins);
        Bytes buf;
        // The steady clock cannot be set back or forward, so a change of the system time does not
        // disturb the measured wait.
        const auto start = Clock::now();
        EXPECT_EQ(n.call(rq.get(), buf, kTimeoutUs), -8);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, std::chrono::microseconds(kTimeoutUs));
        EXPECT_LT(waited, std::chrono::microseconds(kTimeoutUs) + 1s);
        // A call that timed out must leave the queue as it was: the full ring still holds 2, the
        // empty one 0.
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), joins ? 2 : 0);
    }
}

TEST_P(RingTimed, ZeroTimeoutTestsOnceAndNegativeWaitsUntilTheElementOrRoomComes) {
    Watchdog watchdog;
    for (const Named &n : kTimedTakers) {
        SCOPED_TRACE(n.name);
        // Each form gets a new ring, since timed_read leaves its element behind and the next form
        // would not find the queue empty.
        Ring rq = WaitingRoom(GetParam(), false);
        Bytes buf;
        EXPECT_EQ(n.call(rq.get(), buf, 0), -8);
        // The call writes to buf through a reference, so buf must not be looked at until Wait has
        // returned.
        Caller taker([&] { return n.call(rq.get(), buf, -1); });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(taker.Returned());
        // 20 bytes exceed the 8 that fit inside a slot, so the waiting taker receives an element
        // stored as a heap copy.
        ASSERT_EQ(join(rq.get(), element(5, 20)), 0);
        EXPECT_EQ(taker.Wait(), 0);
        EXPECT_EQ(buf, element(5, 20));
    }
    Ring rq = WaitingRoom(GetParam(), true);
    Bytes unused;
    EXPECT_EQ(kTimedJoin.call(rq.get(), unused, 0), -8);
    Caller joiner([&] { return kTimedJoin.call(rq.get(), unused, -1); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(joiner.Returned());
    // Taking the oldest element frees the slot the joiner waits for.
    EXPECT_EQ(try_get(rq.get()).second, element(0, 8));
    EXPECT_EQ(joiner.Wait(), 0);
    // Two stored, one taken, one joined by the woken caller: the count is back at 2.
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 2);
}

// Timeout 0 waits for the mutex as the waiting forms do: a held mutex delays
// the call instead of giving -7.
TEST(RingTimedThreadSafe, ZeroTimeoutWaitsForTheMutex) {
    Watchdog watchdog;
    Ring rq = make_ring(Mode::thread_safe, 2);
    ASSERT_EQ(join(rq.get(), element(1, 4)), 0);
    // The element has to be stored before this lock is taken, because the join needs the same
    // mutex.
    ASSERT_EQ(__TARN_rq_test_lock(rq.get()), 0);
    Caller zero([&] {
        Bytes buf;
        return kTimedTakers[0].call(rq.get(), buf, 0);
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(zero.Returned());
    // Unlocking must come before Wait, or the caller and this thread would wait for each other.
    ASSERT_EQ(__TARN_rq_test_unlock(rq.get()), 0);
    // The result is 0 and not -8: the single test happens once the mutex is held, and the element
    // is there by then.
    EXPECT_EQ(zero.Wait(), 0);
}

// A timed call tests again after every wake-up: woken with nothing there (a
// stray wake-up), it goes on waiting, where the waiting forms report -5 or -3,
// and it succeeds when the element or room comes.
TEST(RingTimedThreadSafe, WokenWithNothingThereKeepsWaitingAndSucceedsLater) {
    Watchdog watchdog;
    Ring empty = WaitingRoom(Mode::thread_safe, false), full = WaitingRoom(Mode::thread_safe, true);
    Caller taker([&] {
        Bytes buf;
        // 10000000 microseconds are 10 s, longer than the 5 s that the 500 sleeps of 10 ms below
        // add up to, so the deadline should not end the call during the stray wake-ups.
        return kTimedTakers[0].call(empty.get(), buf, 10000000);
    });
    Caller joiner([&] {
        Bytes buf;
        return kTimedJoin.call(full.get(), buf, 10000000);
    });
    // This waiter is the marker: its return shows that a stray wake-up reached the callers waiting
    // on the empty ring, which the timed taker shares.
    Caller once([&] {
        Bytes buf;
        return kWaitingTakers[0].call(empty.get(), buf, 0);
    });
    // Stray wake-ups until the waiting form, which waits once, gives up.
    for (int i = 0; i < 500 && !once.Returned(); ++i) {
        // Sleeping first gives the callers time to begin waiting, and repeating covers a wake-up
        // sent too early to find them.
        std::this_thread::sleep_for(10ms);
        __TARN_rq_test_wake_all(empty.get());
        __TARN_rq_test_wake_all(full.get());
    }
    EXPECT_EQ(once.Wait(), -5);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(taker.Returned());
    EXPECT_FALSE(joiner.Returned());
    const Bytes e = element(7, 8);
    // The marker has already returned, so the timed taker is the one caller left to receive this
    // element. The waiting form of join is used because it waits for a mutex that a woken caller
    // may hold.
    ASSERT_EQ(TARN_ring_queue_join(empty.get(), e.data(), 8), 0);
    EXPECT_EQ(try_get(full.get()).first, 0);
    EXPECT_EQ(taker.Wait(), 0);
    EXPECT_EQ(joiner.Wait(), 0);
}

// A timed get woken by a join whose element another taker takes first keeps
// waiting (the waiting form would report -5) and takes the next element. The
// thief wins only some rounds (a race it usually wins in an optimised build);
// every round checks that the timed get ends with an element.
TEST(RingTimedThreadSafe, WokenGetThatLosesTheElementKeepsWaitingAndSucceedsLater) {
    Watchdog watchdog;
    int lost_rounds = 0;
    for (int round = 0; round < 20; ++round) {
        Ring rq = make_ring(Mode::thread_safe, 4);
        Caller timed([&] {
            Bytes buf;
            return kTimedTakers[0].call(rq.get(), buf, 10000000);
        });
        // Gives the timed get time to start waiting. A round in which it starts later is still
        // valid, since it ends with an element either way.
        std::this_thread::sleep_for(5ms);
        std::atomic<bool> stolen{false};
        std::thread thief([&] { // takes at once whenever it can: it beats a sleeper to the mutex
            // Without the check on timed, the thief would spin for ever in a round where the timed
            // get takes the one element.
            while (try_get(rq.get()).first != 0) {
                if (timed.Returned()) return;
            }
            stolen.store(true, std::memory_order_release);
        });
        const Bytes first = element(1, 8), second = element(2, 8);
        // EXPECT and not ASSERT: leaving the test here would destroy a thief that is still
        // joinable, and std::thread then terminates the program.
        EXPECT_EQ(TARN_ring_queue_join(rq.get(), first.data(), 8), 0); // waits for the mutex the thief takes
        // The thief must have ended before the second element is joined, or it could still be
        // looping and take that one as well.
        thief.join();
        if (stolen.load(std::memory_order_acquire)) {
            ++lost_rounds;
            // Leaves the woken timed get time to find the queue empty before its state is checked.
            std::this_thread::sleep_for(2ms);
            EXPECT_FALSE(timed.Returned()) << "round " << round;
            ASSERT_EQ(TARN_ring_queue_join(rq.get(), second.data(), 8), 0);
        }
        EXPECT_EQ(timed.Wait(), 0) << "round " << round;
    }
    // The number goes into the test report and is not asserted, because a run where the thief
    // never wins is still correct.
    RecordProperty("rounds_the_thief_won", lost_rounds);
}

TEST(RingTimedUnsynchronised, ActsAsTheTryFormAtOnce) {
    Ring rq = make_ring(Mode::unsync, 1);
    Bytes buf;
    // The result is -5, not the -8 of an expired deadline, although a full second is allowed.
    for (const Named &n : kTimedTakers) EXPECT_EQ(n.call(rq.get(), buf, 1000000), -5) << n.name;
    ASSERT_EQ(join(rq.get(), element(0, 1)), 0);
    // The single slot is taken, so a negative timeout, which waits without limit in the other
    // modes, gives -3 here.
    EXPECT_EQ(kTimedJoin.call(rq.get(), buf, -1), -3);
}

// ---- closing ------------------------------------------------------------------

TEST(RingClose, WakesEveryBlockedJoinerGetterAndReaderOfAThreadSafeQueue) {
    Watchdog watchdog;
    Ring empty = WaitingRoom(Mode::thread_safe, false), full = WaitingRoom(Mode::thread_safe, true);
    std::vector<Named> takers(std::begin(kWaitingTakers), std::end(kWaitingTakers));
    takers.insert(takers.end(), std::begin(kTimedTakers), std::end(kTimedTakers));
    std::vector<std::unique_ptr<Caller>> waiters;
    // Four taking forms with two copies each make eight waiters on one queue, so waking a single
    // waiter would not be enough. n is captured by value because the loop variable ends while the
    // callers still run.
    for (const Named &n : takers)
        for (int copies = 0; copies < 2; ++copies)
            waiters.push_back(std::make_unique<Caller>([&empty, n] {
                Bytes buf;
                return n.call(empty.get(), buf, -1);
            }));
    // Three joiners block on the full ring; the plain join appears twice so that the same form
    // also waits more than once.
    for (const Named &n : {kWaitingJoin, kTimedJoin, kWaitingJoin})
        waiters.push_back(std::make_unique<Caller>([&full, n] {
            Bytes buf;
            return n.call(full.get(), buf, -1);
        }));
    std::this_thread::sleep_for(kSettle);
    // A caller that had returned before the close would say nothing about being woken by it.
    for (const auto &w : waiters) ASSERT_FALSE(w->Returned());
    TARN_ring_queue_close(empty.get());
    TARN_ring_queue_close(full.get());
    for (const auto &w : waiters) EXPECT_EQ(w->WaitFor(5s), -9);
    EXPECT_EQ(try_get(full.get()).second, element(0, 8)); // what was stored is still taken
}

// One joining and one taking thread: each waiting form, on its own queue, is
// ended by close within a poll.
TEST(RingClose, EndsThePollingWaitsOfALockFreeQueue) {
    Watchdog watchdog;
    std::vector<Named> calls(std::begin(kWaitingTakers), std::end(kWaitingTakers));
    calls.insert(calls.end(), std::begin(kTimedTakers), std::end(kTimedTakers));
    calls.push_back(kWaitingJoin);
    calls.push_back(kTimedJoin);
    for (const Named &n : calls) {
        SCOPED_TRACE(n.name);
        // Both joining forms need a full ring to block; the other four need an empty one.
        const bool joins = n.call == kWaitingJoin.call || n.call == kTimedJoin.call;
        Ring rq = WaitingRoom(Mode::lock_free, joins);
        Caller waiter([&] {
            Bytes buf;
            return n.call(rq.get(), buf, -1);
        });
        std::this_thread::sleep_for(kSettle);
        EXPECT_FALSE(waiter.Returned());
        TARN_ring_queue_close(rq.get());
        EXPECT_EQ(waiter.WaitFor(5s), -9);
    }
}

class RingClosed : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(AllModes, RingClosed, testing::Values(Mode::thread_safe, Mode::lock_free, Mode::unsync),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

TEST_P(RingClosed, JoinsStoreNothingAndTakersDrainThenGetMinus9AtOnce) {
    Watchdog watchdog;
    // Three elements in a ring of four leave a slot free, so the joins below are refused because
    // of the close and not for lack of room.
    Ring rq = make_ring(GetParam(), 4);
    // Elements 0, 1 and 2 are 8, 1 and 9 bytes long: two fit inside their slots and the third is a
    // heap copy.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(join(rq.get(), element(i, mixed_length(i))), 0);
    EXPECT_EQ(TARN_ring_queue_is_closed(rq.get()), 0);
    TARN_ring_queue_close(rq.get());
    TARN_ring_queue_close(rq.get()); // idempotent
    EXPECT_EQ(TARN_ring_queue_is_closed(rq.get()), 1);

    const Named joins[] = {
        kWaitingJoin,
        kTimedJoin,
        {"try_join", [](TARN_ring_queue_head *x, Bytes &, int64_t) { return TARN_ring_queue_try_join(x, "n", 1); }},
    };
    Bytes buf;
    for (const Named &n : joins) EXPECT_EQ(n.call(rq.get(), buf, 0), -9) << n.name;
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 3);

    // What is stored still comes out, in order, through every taking form.
    EXPECT_EQ(Untimed(TARN_ring_queue_read, rq.get(), buf), 0);
    EXPECT_EQ(buf, element(0, mixed_length(0)));
    EXPECT_EQ(Untimed(TARN_ring_queue_get, rq.get(), buf), 0);
    // The same element again, since the read before it left it at the head.
    EXPECT_EQ(buf, element(0, mixed_length(0)));
    EXPECT_EQ(try_get(rq.get()).second, element(1, mixed_length(1)));
    // A negative timeout does not block here because an element is still stored; the close is
    // reported once the queue is empty.
    EXPECT_EQ(kTimedTakers[0].call(rq.get(), buf, -1), 0);
    EXPECT_EQ(buf, element(2, mixed_length(2)));

    const Named takers[] = {
        kWaitingTakers[0],
        kWaitingTakers[1],
        kTimedTakers[0],
        kTimedTakers[1],
        {"try_get", [](TARN_ring_queue_head *x, Bytes &b, int64_t) { return Untimed(TARN_ring_queue_try_get, x, b); }},
        {"try_read",
         [](TARN_ring_queue_head *x, Bytes &b, int64_t) { return Untimed(TARN_ring_queue_try_read, x, b); }},
    };
    // The queue is now both empty and closed. With -1 the timed forms would wait for ever if they
    // did not test for the close.
    for (const Named &n : takers) EXPECT_EQ(n.call(rq.get(), buf, -1), -9) << n.name;
}

TEST_P(RingClosed, DestroyAfterCloseReleasesWhatRemainsExactlyOnce) {
    Ring rq = make_ring(GetParam(), 4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(join(rq.get(), element(i, mixed_length(i))), 0);
    TARN_ring_queue_close(rq.get());
    std::vector<Bytes> released;
    // release gives up the unique_ptr's ownership; otherwise RingDeleter would destroy the same
    // queue a second time at the end of the test.
    TARN_ring_queue_destroy(
        rq.release(),
        [](void *data, int64_t len, void *arg) {
            auto *bytes = static_cast<unsigned char *>(data);
            // Copies the bytes into the vector passed as arg, so they can be compared after
            // destroy has finished.
            static_cast<std::vector<Bytes> *>(arg)->emplace_back(bytes, bytes + len);
        },
        &released);
    // ASSERT protects the indexing below. Exactly 3 means no element was skipped or handed over
    // twice.
    ASSERT_EQ(released.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(released[static_cast<size_t>(i)], element(i, mixed_length(i)));
}

TEST(RingClose, NullHandleIsIgnoredAndTimedFormsCheckTheirArguments) {
    TARN_ring_queue_close(nullptr);
    EXPECT_EQ(TARN_ring_queue_is_closed(nullptr), 0);
    char buf[4];
    int len = 4;
    // The refused calls write their message to stderr, so the capture has to start before the
    // first of them.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TARN_ring_queue_timed_get(nullptr, buf, &len, 0), -2);
    EXPECT_EQ(TARN_ring_queue_timed_join(nullptr, "x", 1, 0), -2);
    Ring rq = make_ring(Mode::thread_safe, 2);
    // The handle and data are valid here, so the zero length alone causes the -2; the next call
    // does the same with a null length pointer.
    EXPECT_EQ(TARN_ring_queue_timed_join(rq.get(), "x", 0, 0), -2);
    EXPECT_EQ(TARN_ring_queue_timed_read(rq.get(), buf, nullptr, 0), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    // Matches the function name and the condition text, so rewording either precondition in the
    // library also means changing this test.
    EXPECT_NE(err.find("TARN_ring_queue_timed_get: precondition failed: rq_head && data && data_len"),
              std::string::npos);
    EXPECT_NE(err.find("TARN_ring_queue_timed_join: precondition failed: rq_head && data && (data_len > 0)"),
              std::string::npos);
}

} // namespace
