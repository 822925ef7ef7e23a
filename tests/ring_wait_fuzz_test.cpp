// Ring queue under waiting producers and consumers. Thread-safe mode: many
// threads join, read and get with the waiting and try_ forms at capacities 1, 2
// and more, with bursts and idle gaps; every element is taken exactly once and
// whole, and each consumer sees each producer's elements in joining order.
// Lock-free mode: one joiner and one taker that reads and gets, which must see
// exactly the joined sequence. The watchdog prints every thread's stack and
// aborts when the run stops making progress. TARN_STRESS_SECONDS runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TARN_ring_queue.h"
#include "ring_test_support.h"
#include "wait_fuzz_support.h"

namespace {

using namespace wait_fuzz;
using ring_test::Mode;

enum class Role { get, read, mixed };

struct Case {
    const char *name;
    Mode mode;
    int capacity;
    int fixed_size; // RQO_FIXED_ELEMENT_SIZE: above 8, slots own buffers of this size
    int producers;
    std::vector<Role> consumers;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr size_t kPerProducer = size_t{1} << 22;
constexpr int kShortBuffer = 9;

class FuzzRun {
  public:
    FuzzRun(const Case &c, uint64_t seed)
        : c_(c),
          seed_(seed),
          books_(c.producers, kPerProducer),
          rq_(ring_test::make_ring(c.mode, c.capacity, c.fixed_size)) {}

    void go() {
        ASSERT_TRUE(rq_);
        Watchdog dog(std::string("ring queue wait fuzz, case ") + c_.name + ", seed " + std::to_string(seed_));
        std::vector<std::thread> producers, consumers;
        for (int p = 0; p < c_.producers; ++p) producers.emplace_back([this, p] { produce(p); });
        for (size_t k = 0; k < c_.consumers.size(); ++k) consumers.emplace_back([this, k] { consume(k); });
        std::this_thread::sleep_for(run_length());
        stop_.store(true, std::memory_order_relaxed); // relaxed: a flag polled by producers, orders nothing
        for (auto &t : producers) t.join();
        if (c_.mode == Mode::thread_safe) end_consumers();
        for (auto &t : consumers) t.join();
        books_.check_totals();
        std::printf("ring wait fuzz %s: seed %llu, %zu threads, ops=%llu (taken %llu, reads %llu)\n", c_.name,
                    static_cast<unsigned long long>(seed_), c_.producers + c_.consumers.size(),
                    static_cast<unsigned long long>(books_.taken() + reads_.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(books_.taken()),
                    static_cast<unsigned long long>(reads_.load(std::memory_order_relaxed)));
        EXPECT_EQ(books_.fault_count(), 0u) << books_.faults();
        EXPECT_EQ(TARN_ring_queue_get_count(rq_.get()), c_.mode == Mode::thread_safe ? 1 : 0); // the sentinel
    }

  private:
    size_t max_extra() const {
        return c_.fixed_size > 8 ? std::min(kMaxExtra, static_cast<size_t>(c_.fixed_size) - 8) : kMaxExtra;
    }

    void produce(int p) {
        std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(p));
        unsigned char buf[kMaxElement];
        uint64_t seq = 0;
        for (; seq < kPerProducer && !stop_.load(std::memory_order_relaxed); ++seq) {
            books_.made(p, seq + 1);
            size_t len = encode(buf, static_cast<uint16_t>(p), seq, rng() % (max_extra() + 1));
            if (!join_until_done(rng, buf, static_cast<int>(len))) return;
            note_progress();
            maybe_pause(rng);
        }
        if (c_.mode == Mode::lock_free) { // the one taker stops at the sentinel, after every element
            size_t len = encode(buf, kSentinel, 0, 0);
            join_until_done(rng, buf, static_cast<int>(len));
        }
    }

    bool join_until_done(std::mt19937_64 &rng, const unsigned char *buf, int len) {
        for (;;) {
            bool try_form = rng() % 8 == 0;
            int rc =
                try_form ? TARN_ring_queue_try_join(rq_.get(), buf, len) : TARN_ring_queue_join(rq_.get(), buf, len);
            if (rc == 0) return true;
            if (rc == -3 || (try_form && rc == -7)) {
                if (try_form || c_.mode == Mode::lock_free) std::this_thread::yield();
                continue;
            }
            books_.fault(("join returned " + std::to_string(rc)).c_str());
            return false;
        }
    }

    void consume(size_t k) {
        std::mt19937_64 rng(seed_ * 7919 + 17 + k);
        OrderCheck order(c_.producers);
        uint64_t next = 0; // lock-free: the one producer's next sequence number
        unsigned char buf[kMaxElement];
        for (;;) {
            Role role = c_.consumers[k];
            bool read = role == Role::read || (role == Role::mixed && rng() % 3 == 0);
            bool try_form = rng() % 8 == 0;
            int len = !read && rng() % 8 == 0 ? kShortBuffer : static_cast<int>(kMaxElement);
            int rc = read ? (try_form ? TARN_ring_queue_try_read(rq_.get(), buf, &len)
                                      : TARN_ring_queue_read(rq_.get(), buf, &len))
                          : (try_form ? TARN_ring_queue_try_get(rq_.get(), buf, &len)
                                      : TARN_ring_queue_get(rq_.get(), buf, &len));
            if (rc == -5 || (try_form && rc == -7) || (rc == -6 && len == kShortBuffer)) {
                if (try_form || c_.mode == Mode::lock_free) std::this_thread::yield();
                continue;
            }
            if (rc != 0) {
                books_.fault(("consumer op returned " + std::to_string(rc)).c_str());
                break;
            }
            Element e;
            if (!decode(buf, static_cast<size_t>(len), &e)) {
                books_.fault("an element came out torn");
                break;
            }
            if (e.producer == kSentinel) {
                // the lone lock-free taker takes a sentinel it only read, leaving the ring empty
                if (c_.mode == Mode::lock_free && read) TARN_ring_queue_try_get(rq_.get(), buf, &len);
                break;
            }
            if (c_.mode == Mode::lock_free && e.seq != next) books_.fault("the lock-free taker missed or reordered");
            if (read) {
                books_.saw(e);
                reads_.fetch_add(1, std::memory_order_relaxed); // relaxed: a counter
            } else {
                books_.take(e);
                if (!order.in_order(e)) books_.fault("a producer's elements came out of joining order");
                ++next;
            }
            maybe_pause(rng);
        }
        live_.fetch_sub(1, std::memory_order_release); // pairs with the acquire load in end_consumers
        note_progress();
    }

    // Thread-safe mode, after every producer ended: once every element is taken,
    // keep one sentinel queued until every consumer has met one.
    void end_consumers() {
        while (books_.taken() < books_.total_made() && live_.load(std::memory_order_acquire) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the watchdog bounds this wait
        }
        unsigned char buf[kMaxElement];
        int len = static_cast<int>(encode(buf, kSentinel, 0, 0));
        while (live_.load(std::memory_order_acquire) > 0) { // pairs with the release in consume
            if (TARN_ring_queue_get_count(rq_.get()) == 0) TARN_ring_queue_try_join(rq_.get(), buf, len);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (TARN_ring_queue_get_count(rq_.get()) == 0) TARN_ring_queue_try_join(rq_.get(), buf, len);
    }

    const Case &c_;
    uint64_t seed_;
    Books books_;
    ring_test::Ring rq_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{static_cast<int>(c_.consumers.size())};
    std::atomic<uint64_t> reads_{0};
};

class RingWaitFuzz : public ::testing::TestWithParam<Case> {};

TEST_P(RingWaitFuzz, EveryElementTakenOnceInOrderAndNoWaiterSleepsThroughIt) {
    FuzzRun run(GetParam(), run_seed());
    run.go();
}

const Case kCases[] = {
    {"locked_cap1", Mode::thread_safe, 1, 0, 3, {Role::get, Role::get, Role::get}},
    {"locked_cap1_reads", Mode::thread_safe, 1, 0, 3, {Role::get, Role::read, Role::mixed, Role::read}},
    {"locked_cap2_mixed", Mode::thread_safe, 2, 0, 4, {Role::mixed, Role::mixed, Role::get, Role::read}},
    {"locked_cap2_fixed_slots", Mode::thread_safe, 2, 32, 3, {Role::get, Role::mixed, Role::get}},
    {"locked_cap16_many", Mode::thread_safe, 16, 0, 6, {Role::get, Role::get, Role::mixed, Role::read, Role::get}},
    {"lockfree_cap1", Mode::lock_free, 1, 0, 1, {Role::mixed}},
    {"lockfree_cap2", Mode::lock_free, 2, 0, 1, {Role::mixed}},
    {"lockfree_cap64_fixed_slots", Mode::lock_free, 64, 24, 1, {Role::mixed}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RingWaitFuzz, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
