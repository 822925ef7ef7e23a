// List queue under many waiting producers and consumers: joins at both ends,
// gets at both ends, reads and test-and-take, with limits 1 and 2 (and a few
// roomier ones), bursts and idle gaps. Every element must be taken exactly once
// and whole, takes from the end opposite a producer's joining end must see that
// producer's elements in joining order, and no thread may sleep while what it
// waits for is there: the watchdog prints every thread's stack and aborts when
// the run stops making progress. TARN_STRESS_SECONDS runs each case longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TARN_lqueue.h"
#include "wait_fuzz_support.h"

namespace {

using namespace wait_fuzz;

enum class End { head, tail, mixed };
enum class Role { get_head, get_tail, read, detect, mixed };

struct Case {
    const char *name;
    int64_t limit;
    std::vector<End> producers;
    std::vector<Role> consumers;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Per-producer element budget: enough for minutes of soak, bounded in memory.
constexpr size_t kPerProducer = size_t{1} << 22;
constexpr int64_t kShortBuffer = 9; // shorter than most elements: such a get meets -6

class FuzzRun {
  public:
    FuzzRun(const Case &c, uint64_t seed)
        : c_(c), seed_(seed), books_(static_cast<int>(c.producers.size()), kPerProducer) {
        q_ = TARN_lqueue_create(1, c.limit);
    }
    ~FuzzRun() { TARN_lqueue_destroy(q_, nullptr, nullptr); }

    // Destroys the queue; the number of elements other than sentinels left in it.
    int64_t destroy() {
        int64_t leftover = 0;
        TARN_lqueue_destroy(q_, count_leftover, &leftover);
        q_ = nullptr;
        return leftover;
    }

    void go() {
        ASSERT_NE(q_, nullptr);
        Watchdog dog(std::string("list queue wait fuzz, case ") + c_.name + ", seed " + std::to_string(seed_));
        std::vector<std::thread> producers, consumers;
        for (size_t p = 0; p < c_.producers.size(); ++p)
            producers.emplace_back([this, p] { produce(static_cast<int>(p)); });
        for (size_t k = 0; k < c_.consumers.size(); ++k) consumers.emplace_back([this, k] { consume(k); });
        std::this_thread::sleep_for(run_length());
        stop_.store(true, std::memory_order_relaxed); // relaxed: a flag polled by producers, orders nothing
        for (auto &t : producers) t.join();
        while (books_.taken() < books_.total_made() && live_.load(std::memory_order_acquire) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the watchdog bounds this wait
        }
        end_consumers();
        for (auto &t : consumers) t.join();
        books_.check_totals();
        std::printf("lqueue wait fuzz %s: seed %llu, %zu threads, ops=%llu (taken %llu, reads %llu)\n", c_.name,
                    static_cast<unsigned long long>(seed_), c_.producers.size() + c_.consumers.size(),
                    static_cast<unsigned long long>(books_.taken() + reads_.load(std::memory_order_relaxed)),
                    static_cast<unsigned long long>(books_.taken()),
                    static_cast<unsigned long long>(reads_.load(std::memory_order_relaxed)));
        EXPECT_EQ(books_.fault_count(), 0u) << books_.faults();
    }

  private:
    static void count_leftover(void *data, int64_t len, void *arg) {
        Element e;
        if (!decode(static_cast<unsigned char *>(data), static_cast<size_t>(len), &e) || e.producer != kSentinel) {
            ++*static_cast<int64_t *>(arg);
        }
    }

    void produce(int p) {
        std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(p));
        unsigned char buf[kMaxElement];
        for (uint64_t seq = 0; seq < kPerProducer && !stop_.load(std::memory_order_relaxed); ++seq) {
            books_.made(p, seq + 1);
            size_t len = encode(buf, static_cast<uint16_t>(p), seq, rng() % (kMaxExtra + 1));
            bool head = c_.producers[static_cast<size_t>(p)] == End::head ||
                        (c_.producers[static_cast<size_t>(p)] == End::mixed && (rng() & 1));
            if (!join_until_done(rng, buf, static_cast<int64_t>(len), head)) return;
            note_progress();
            maybe_pause(rng);
        }
    }

    // Joins until it succeeds: -3 is a wait that found no room, -7 a try_ that met the mutex.
    bool join_until_done(std::mt19937_64 &rng, const unsigned char *buf, int64_t len, bool head) {
        for (;;) {
            bool try_form = rng() % 8 == 0;
            int rc = head ? (try_form ? TARN_lqueue_try_join_head(q_, buf, len) : TARN_lqueue_join_head(q_, buf, len))
                          : (try_form ? TARN_lqueue_try_join_tail(q_, buf, len) : TARN_lqueue_join_tail(q_, buf, len));
            if (rc == 0) return true;
            if (rc == -3 || (try_form && rc == -7)) {
                if (try_form) std::this_thread::yield();
                continue;
            }
            books_.fault(("join returned " + std::to_string(rc)).c_str());
            return false;
        }
    }

    Role pick(std::mt19937_64 &rng, Role role) {
        if (role != Role::mixed) return role;
        static constexpr Role kRoles[] = {Role::get_head, Role::get_tail, Role::get_head, Role::read, Role::detect};
        return kRoles[rng() % 5];
    }

    // Takes from the end opposite the producer's joining end come in joining order.
    bool order_checked(const Element &e, bool from_head) const {
        End end = c_.producers[e.producer];
        return from_head ? end == End::tail : end == End::head;
    }

    struct Detect {
        bool accepted = false;
    };
    static int detect_cb(const void *data, int64_t len, void *arg) {
        Element e;
        bool ok = decode(static_cast<const unsigned char *>(data), static_cast<size_t>(len), &e);
        auto *d = static_cast<Detect *>(arg);
        d->accepted = !ok || e.producer == kSentinel || e.seq % 5 != 3; // leaves one element in five
        return d->accepted;
    }

    void consume(size_t k) {
        std::mt19937_64 rng(seed_ * 7919 + 17 + k);
        OrderCheck order(static_cast<int>(c_.producers.size()));
        unsigned char buf[kMaxElement];
        for (;;) {
            Role op = pick(rng, c_.consumers[k]);
            int64_t len =
                (op == Role::get_head || op == Role::get_tail) && rng() % 8 == 0 ? kShortBuffer : int64_t{kMaxElement};
            bool try_form = rng() % 8 == 0;
            Detect d;
            int rc;
            switch (op) {
                case Role::get_head:
                    rc = try_form ? TARN_lqueue_try_get_head(q_, buf, &len) : TARN_lqueue_get_head(q_, buf, &len);
                    break;
                case Role::get_tail:
                    rc = try_form ? TARN_lqueue_try_get_tail(q_, buf, &len) : TARN_lqueue_get_tail(q_, buf, &len);
                    break;
                case Role::read:
                    rc = try_form ? TARN_lqueue_try_read_head(q_, buf, &len) : TARN_lqueue_read_head(q_, buf, &len);
                    break;
                default:
                    rc = TARN_lqueue_detect_get_head(q_, detect_cb, buf, &len, &d);
                    break;
            }
            if (rc == -5 || (try_form && rc == -7) || (rc == -6 && len == kShortBuffer)) {
                if (op == Role::detect || try_form) std::this_thread::yield();
                continue;
            }
            if (rc != 0) {
                books_.fault(("consumer op returned " + std::to_string(rc)).c_str());
                break;
            }
            if (op == Role::detect && !d.accepted) continue;
            Element e;
            if (!decode(buf, static_cast<size_t>(len), &e)) {
                books_.fault("an element came out torn");
                break;
            }
            if (e.producer == kSentinel) break;
            if (op == Role::read) {
                books_.saw(e);
                reads_.fetch_add(1, std::memory_order_relaxed); // relaxed: a counter
                maybe_pause(rng);
                continue;
            }
            books_.take(e);
            if (order_checked(e, op != Role::get_tail) && !order.in_order(e)) {
                books_.fault("a producer's elements came out of joining order");
            }
            maybe_pause(rng);
        }
        live_.fetch_sub(1, std::memory_order_release); // pairs with the acquire load in end_consumers
        note_progress();
    }

    // Every element is taken: keep one sentinel queued until every consumer has
    // met one (getters take it, readers see it), waking whoever still waits.
    void end_consumers() {
        unsigned char buf[kMaxElement];
        size_t len = encode(buf, kSentinel, 0, 0);
        while (live_.load(std::memory_order_acquire) > 0) { // pairs with the release in consume
            if (TARN_lqueue_get_count_exactly(q_) == 0) TARN_lqueue_try_join_tail(q_, buf, static_cast<int64_t>(len));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    const Case &c_;
    uint64_t seed_;
    Books books_;
    TARN_lqueue_handle *q_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{static_cast<int>(c_.consumers.size())};
    std::atomic<uint64_t> reads_{0};
};

class LqueueWaitFuzz : public ::testing::TestWithParam<Case> {};

TEST_P(LqueueWaitFuzz, EveryElementTakenOnceInOrderAndNoWaiterSleepsThroughIt) {
    FuzzRun run(GetParam(), run_seed());
    run.go();
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.destroy(), 0);
}

const Case kCases[] = {
    {"limit1_tail_to_head", 1, {End::tail, End::tail, End::tail}, {Role::get_head, Role::get_head, Role::get_head}},
    {"limit1_both_ends", 1, {End::head, End::tail, End::tail}, {Role::get_head, Role::get_tail, Role::get_head}},
    {"limit1_reads_and_detect", 1, {End::tail, End::tail}, {Role::get_head, Role::read, Role::detect, Role::read}},
    {"limit2_reads", 2, {End::tail, End::head}, {Role::get_head, Role::get_tail, Role::read, Role::read}},
    {"limit2_mixed",
     2,
     {End::mixed, End::mixed, End::tail, End::head},
     {Role::mixed, Role::mixed, Role::mixed, Role::get_tail}},
    {"limit8_many",
     8,
     {End::tail, End::tail, End::head, End::mixed, End::tail, End::head},
     {Role::get_head, Role::get_tail, Role::mixed, Role::mixed, Role::detect, Role::read}},
    {"unlimited_mixed",
     0,
     {End::tail, End::head, End::mixed},
     {Role::get_head, Role::get_tail, Role::read, Role::detect, Role::mixed}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LqueueWaitFuzz, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
