// Timed forms and closing through the C++ owners: std::chrono timeouts reach the C
// timed forms (status::timeout no earlier than the deadline), close() wakes a blocked
// taker, and a closed queue drains, refuses joins and hands what remains to on_destroy.
// Each case runs on the thread-safe list queue and on the ring in its waiting modes.
#include <tarn/lqueue.hpp>
#include <tarn/ring_queue.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_support.h"

namespace {

using namespace std::chrono_literals;
using tarn::status;
using Clock = std::chrono::steady_clock;
// The adapters' timeout: floating, so that no timeout (not even tarn::no_time_limit)
// overflows on its way to the owner.
using Timeout = std::chrono::duration<long double, std::nano>;

// One queue owner seen through the operations these tests use.
struct Queue {
    std::function<status(const std::string &)> join;
    std::function<status(Timeout)> timed_join;
    std::function<tarn::result<std::string>(Timeout)> timed_get;
    std::function<tarn::result<std::string>()> get; // the plain, waiting form
    std::function<void()> close;
    std::function<bool()> is_closed;
    std::function<void()> reset;
};

Queue adapt_lqueue(std::shared_ptr<tarn::lqueue> q) {
    return Queue{
        [q](const std::string &e) { return q->join_tail(e); },
        [q](Timeout t) { return q->timed_join_tail("x", t); },
        [q](Timeout t) { return q->timed_get_head(64, t); },
        [q] { return q->get_head(64); },
        [q] { q->close(); },
        [q] { return q->is_closed(); },
        [q] { q->reset(); },
    };
}

Queue adapt_ring(std::shared_ptr<tarn::ring_queue> q) {
    return Queue{
        [q](const std::string &e) { return q->join(e); },
        [q](Timeout t) { return q->timed_join("x", t); },
        [q](Timeout t) { return q->timed_get(64, t); },
        [q] { return q->get(64); },
        [q] { q->close(); },
        [q] { return q->is_closed(); },
        [q] { q->reset(); },
    };
}

enum class Kind { lqueue, ring_thread_safe, ring_lock_free };

// A queue of capacity 2 whose destroy appends what remains to *released.
Queue make(Kind kind, std::vector<std::string> *released) {
    auto on_destroy = [released](std::string_view e) { released->emplace_back(e); };
    if (kind == Kind::lqueue) return adapt_lqueue(std::make_shared<tarn::lqueue>(true, 2, on_destroy));
    tarn::ring_queue_options o = tarn::ring_queue::options();
    o.capacity(2).on_destroy(on_destroy);
    if (kind == Kind::ring_lock_free) o.lock_free();
    else o.thread_safe();
    return adapt_ring(std::make_shared<tarn::ring_queue>(o));
}

class CxxTimedClose : public ::testing::TestWithParam<Kind> {
  protected:
    std::vector<std::string> released_;
    Queue q_ = make(GetParam(), &released_);
};

TEST_P(CxxTimedClose, TimedTakeGivesUpNoEarlierThanItsDeadline) {
    const auto t0 = Clock::now();
    EXPECT_EQ(q_.timed_get(50ms).status(), status::timeout);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 50ms + 1s);
    EXPECT_EQ(q_.timed_get(0ns).status(), status::timeout); // zero tests once
    EXPECT_EQ(q_.timed_get(-5s).status(), status::timeout); // so does a negative timeout
}

TEST_P(CxxTimedClose, TimedJoinRoundsASubMicrosecondTimeoutUp) {
    ASSERT_EQ(q_.join("a"), status::ok);
    ASSERT_EQ(q_.join("b"), status::ok);
    EXPECT_EQ(q_.timed_join(1ns), status::timeout); // full: 1 ns waits 1 us, never "no limit"
}

TEST_P(CxxTimedClose, TimedTakeSucceedsWhenAnElementArrivesInTime) {
    cxx_test::Watchdog watchdog("a timed take waiting for a join");
    std::thread producer([this] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(q_.join("late"), status::ok);
    });
    EXPECT_EQ(q_.timed_get(tarn::no_time_limit).value_or(""), "late");
    producer.join();
}

TEST_P(CxxTimedClose, CloseWakesABlockedTaker) {
    cxx_test::Watchdog watchdog("a blocked take after close");
    status got = status::ok;
    std::thread taker([&] { got = q_.get().status(); });
    std::this_thread::sleep_for(20ms);
    q_.close();
    taker.join();
    EXPECT_EQ(got, status::closed);
    EXPECT_TRUE(q_.is_closed());
}

TEST_P(CxxTimedClose, ClosedQueueDrainsRefusesJoinsAndReleasesTheRest) {
    ASSERT_EQ(q_.join("first"), status::ok);
    ASSERT_EQ(q_.join("second"), status::ok);
    q_.close();
    q_.close(); // idempotent
    EXPECT_EQ(q_.join("late"), status::closed);
    EXPECT_EQ(q_.timed_join(1s), status::closed);
    EXPECT_EQ(q_.timed_get(1s).value_or(""), "first");
    q_.reset();
    EXPECT_EQ(released_, std::vector<std::string>{"second"}); // once, and "late" was never stored
}

INSTANTIATE_TEST_SUITE_P(WaitingQueues, CxxTimedClose,
                         ::testing::Values(Kind::lqueue, Kind::ring_thread_safe, Kind::ring_lock_free),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             switch (info.param) {
                                 case Kind::lqueue:
                                     return "ListQueue";
                                 case Kind::ring_thread_safe:
                                     return "RingThreadSafe";
                                 case Kind::ring_lock_free:
                                     return "RingLockFree";
                             }
                             return "Unknown";
                         });

TEST(CxxTimedCloseUnlocked, TimedFormsOfQueuesThatCannotWaitAnswerAtOnce) {
    tarn::lqueue q(false, 0);
    tarn::ring_queue rq(tarn::ring_queue::options().capacity(1).unsynchronised());
    const auto t0 = Clock::now();
    EXPECT_EQ(q.timed_get_head(8, 10s).status(), status::empty);
    EXPECT_EQ(rq.timed_get(8, 10s).status(), status::empty);
    EXPECT_LT(Clock::now() - t0, 5s);
    q.close();
    EXPECT_EQ(q.timed_join_head("x", 10s), status::closed);
}

TEST(CxxTimedCloseOwners, EmptyOwnersAreNeitherClosedNorWaiting) {
    tarn::lqueue q;
    tarn::ring_queue rq;
    q.close();
    rq.close();
    EXPECT_FALSE(q.is_closed());
    EXPECT_FALSE(rq.is_closed());
    EXPECT_EQ(q.timed_get_head(8, 1s).status(), status::invalid_argument);
    EXPECT_EQ(rq.timed_join("x", 1s), status::invalid_argument);
}

} // namespace
