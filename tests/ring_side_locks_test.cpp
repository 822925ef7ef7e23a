// The pieces a thread-safe ring is built from, under threads that race: the
// lock of each side (one holder at a time, sleepers woken by the unlock), the
// sleep word its waiters register on (no wake-up lost, however waiters and
// wakers interleave), and the ring itself with joins and gets of mixed lengths
// on both sides at once, heap copies included, that must keep every producer's
// order, every byte and the totals; and the hand-over of a slot between a get
// that still copies out of it with no lock held and the join that claims it for
// its next lap. Run under ThreadSanitizer by the suite; a lost wake-up hangs,
// and the watchdog turns that into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "TARN_ring_queue.h"
#include "queue_sync.h"
#include "queue_waits.h"
#include "ring_test_hooks.h"
#include "ring_test_support.h"

namespace {

using namespace std::chrono_literals;
using queue_test::Watchdog;
using ring_test::make_ring;
using ring_test::Mode;
using ring_test::Ring;

constexpr int kScale = queue_test::kRaceScale;

// Four threads add to a plain counter under the lock, one of them only through
// try_lock; a long hold in the middle sends the others to sleep on the lock's
// word, and its unlock must wake them.
TEST(SideLock, OneHolderAtATimeAndSleepersWokenByTheUnlock) {
    Watchdog watchdog;
    tarn_queue::SideLock lock;
    long counter = 0; // guarded by lock: a second holder would be a data race
    constexpr int kThreads = 4, kAdds = 20000 * kScale;
    std::atomic<int> tries_refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                if (t == 0) {
                    while (!lock.try_lock()) tries_refused.fetch_add(1, std::memory_order_relaxed);
                } else {
                    lock.lock();
                }
                ++counter;
                if (t == 1 && i == kAdds / 2) std::this_thread::sleep_for(20ms); // the others sleep meanwhile
                lock.unlock();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kAdds);
    EXPECT_TRUE(lock.try_lock()) << "free once every holder is gone";
    lock.unlock();
    RecordProperty("try_lock_refusals", tries_refused.load(std::memory_order_relaxed));
}

// Tokens handed from one waker to several waiters, one wake_one per token; the
// waiters take tokens when there are some and otherwise register, test again
// and sleep. A wake-up lost between a waiter's test and its sleep leaves it
// asleep beside a token, and the token count never reaches its end.
TEST(SleepWord, EveryTokenReachesAWaiterWithOneWakeUpEach) {
    Watchdog watchdog(60s);
    tarn_queue::SleepWord word;
    std::atomic<int> tokens{0};
    constexpr int kWaiters = 4, kPerWaiter = 5000 * kScale;
    std::atomic<int> sleeps{0};
    auto take_token = [&] {
        int n = tokens.load(std::memory_order_relaxed); // relaxed: the count carries no data
        while (n > 0 && !tokens.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {}
        return n > 0;
    };
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w)
        waiters.emplace_back([&] {
            for (int taken = 0; taken < kPerWaiter;) {
                if (take_token()) {
                    ++taken;
                    continue;
                }
                uint32_t seen;
                ASSERT_TRUE(word.enter(&seen));
                tarn_queue::store_load_fence();
                if (tokens.load(std::memory_order_relaxed) == 0) { // relaxed: ordered by the fence
                    sleeps.fetch_add(1, std::memory_order_relaxed);
                    word.sleep(seen, nullptr);
                }
                word.leave();
            }
        });
    for (int i = 0; i < kWaiters * kPerWaiter; ++i) {
        tokens.fetch_add(1, std::memory_order_relaxed); // relaxed: wake_one fences after it
        word.wake_one();
        if (i % 64 == 0) std::this_thread::yield(); // let the waiters run dry and sleep
    }
    for (auto &t : waiters) t.join();
    EXPECT_EQ(tokens.load(std::memory_order_relaxed), 0);
    EXPECT_EQ(word.waiters(), 0u);
    RecordProperty("sleeps", sleeps.load(std::memory_order_relaxed));
}

// wake_all ends the sleep of every registered waiter, however many.
TEST(SleepWord, WakeAllEndsEverySleep) {
    Watchdog watchdog;
    tarn_queue::SleepWord word;
    std::atomic<bool> open{false};
    constexpr int kWaiters = 6;
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w)
        waiters.emplace_back([&] {
            while (!open.load(std::memory_order_acquire)) { // acquire: pairs with the release store below
                uint32_t seen;
                ASSERT_TRUE(word.enter(&seen));
                tarn_queue::store_load_fence();
                if (!open.load(std::memory_order_acquire)) word.sleep(seen, nullptr);
                word.leave();
            }
        });
    while (word.waiters() < kWaiters) std::this_thread::sleep_for(1ms);
    open.store(true, std::memory_order_release);
    word.wake_all();
    for (auto &t : waiters) t.join();
    EXPECT_EQ(word.waiters(), 0u);
}

// Element of producer p, number seq: a header, then bytes that follow from it;
// lengths cycle from 8 (in the slot) to 40 (a heap copy, or the fixed slot).
struct Header {
    uint32_t producer, seq;
};
int element_length(uint32_t seq) { return 8 + static_cast<int>(seq % 33); }
void fill_element(unsigned char *buf, uint32_t producer, uint32_t seq) {
    const Header h{producer, seq};
    std::memcpy(buf, &h, sizeof h);
    for (int i = sizeof h; i < element_length(seq); ++i) buf[i] = static_cast<unsigned char>(producer * 31 + seq + i);
}
bool element_intact(const unsigned char *buf, int len, Header *h) {
    std::memcpy(h, buf, sizeof *h);
    if (len != element_length(h->seq)) return false;
    unsigned char want[64];
    fill_element(want, h->producer, h->seq);
    return std::memcmp(buf, want, static_cast<size_t>(len)) == 0;
}

// A race of producers and consumers on one ring: the last producer to finish
// closes it, and the consumers' takes are checked: each element intact and
// after the last one its consumer took from the same producer, and in the end
// every element taken once.
class RaceTally {
  public:
    explicit RaceTally(uint32_t producers)
        : producers_(producers), producers_left_(static_cast<int>(producers)), taken_from_(producers),
          seq_sum_from_(producers) {}
    // Producer p's elements 0 to count - 1, each through join(bytes, length, seq),
    // retried while it returns -3 or -8; then, if it is the last, the close.
    template <class Join>
    void produce(TARN_ring_queue_head *rq, uint32_t p, uint32_t count, Join join) {
        unsigned char buf[64];
        for (uint32_t seq = 0; seq < count;) {
            fill_element(buf, p, seq);
            const int rc = join(buf, element_length(seq), seq);
            if (rc == -3 || rc == -8) continue; // woken and beaten to the room, or the deadline
            ASSERT_EQ(rc, 0);
            ++seq;
        }
        // acq_rel: the last producer's close comes after every producer's joins
        if (producers_left_.fetch_sub(1, std::memory_order_acq_rel) == 1) TARN_ring_queue_close(rq);
    }
    // A consumer's last sequence number taken from each producer.
    std::vector<int64_t> consumer() const { return std::vector<int64_t>(producers_, -1); }
    void take(const unsigned char *buf, int len, std::vector<int64_t> &last) {
        Header h;
        if (!element_intact(buf, len, &h) || h.producer >= producers_ ||
            static_cast<int64_t>(h.seq) <= last[h.producer]) {
            fault();
            return;
        }
        last[h.producer] = h.seq;
        seq_sum_.fetch_add(h.seq, std::memory_order_relaxed); // relaxed: read after the threads are joined
        taken_.fetch_add(1, std::memory_order_relaxed);       // relaxed: as above
        taken_from_[h.producer].fetch_add(1, std::memory_order_relaxed);        // relaxed: as above
        seq_sum_from_[h.producer].fetch_add(h.seq, std::memory_order_relaxed); // relaxed: as above
    }
    // Producer p's elements 0 to joined - 1 were each taken once (and no other).
    void expect_taken_from(uint32_t p, uint64_t joined) const {
        EXPECT_EQ(taken_from_[p].load(std::memory_order_relaxed), joined) << "producer " << p;
        EXPECT_EQ(seq_sum_from_[p].load(std::memory_order_relaxed), joined * (joined - 1) / 2) << "producer " << p;
    }
    int faults() const { return faults_.load(std::memory_order_relaxed); }
    // A consumer that takes with the waiting get until the ring is closed and empty.
    void consume_with_get(TARN_ring_queue_head *rq) {
        std::vector<int64_t> last = consumer();
        unsigned char buf[64];
        for (;;) {
            int len = sizeof buf;
            const int rc = TARN_ring_queue_get(rq, buf, &len);
            if (rc == -9) return;
            if (rc == -5) continue;
            ASSERT_EQ(rc, 0);
            take(buf, len, last);
        }
    }
    void fault() { faults_.fetch_add(1, std::memory_order_relaxed); } // relaxed: as above
    void expect_all_taken_once(uint32_t per_producer) const {
        EXPECT_EQ(faults_.load(std::memory_order_relaxed), 0);
        EXPECT_EQ(taken_.load(std::memory_order_relaxed), uint64_t{producers_} * per_producer);
        EXPECT_EQ(seq_sum_.load(std::memory_order_relaxed),
                  uint64_t{producers_} * per_producer * (per_producer - 1) / 2);
    }

  private:
    uint32_t producers_;
    std::atomic<int> producers_left_;
    std::atomic<uint64_t> seq_sum_{0}, taken_{0};
    std::vector<std::atomic<uint64_t>> taken_from_, seq_sum_from_;
    std::atomic<int> faults_{0};
};

class RingSidesRace : public testing::TestWithParam<int> {}; // fixed slot size, or 0

// Four producers (waiting and timed joins) and four consumers (waiting gets,
// timed gets, and reads followed by try_gets) on a small ring, so that both
// sides keep finding it full or empty and sleeping: every element must arrive
// intact, once, in its producer's order, and the ring must end empty.
TEST_P(RingSidesRace, MixedLengthsKeepOrderBytesAndTotals) {
    Watchdog watchdog(120s);
    constexpr uint32_t kProducers = 4, kConsumers = 4, kPerProducer = 4000 * kScale;
    Ring rq = make_ring(Mode::thread_safe, 8, GetParam());
    ASSERT_NE(rq, nullptr);
    RaceTally tally(kProducers);

    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            tally.produce(rq.get(), p, kPerProducer, [&](const unsigned char *buf, int len, uint32_t) {
                return (p % 2) ? TARN_ring_queue_join(rq.get(), buf, len)
                               : TARN_ring_queue_timed_join(rq.get(), buf, len, 100000);
            });
        });
    for (uint32_t c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            std::vector<int64_t> last = tally.consumer();
            unsigned char buf[64];
            for (;;) {
                int len = sizeof buf;
                int rc;
                if (c == 0) {
                    rc = TARN_ring_queue_get(rq.get(), buf, &len);
                } else if (c == 1) {
                    rc = TARN_ring_queue_timed_get(rq.get(), buf, &len, 100000);
                } else { // read the oldest, then take whatever is oldest by then
                    rc = TARN_ring_queue_read(rq.get(), buf, &len);
                    if (rc == 0) {
                        Header peeked;
                        if (!element_intact(buf, len, &peeked)) tally.fault();
                        len = sizeof buf;
                        rc = TARN_ring_queue_try_get(rq.get(), buf, &len);
                    }
                }
                if (rc == -9) return; // closed and drained
                if (rc == -5 || rc == -7 || rc == -8) continue;
                ASSERT_EQ(rc, 0);
                tally.take(buf, len, last);
            }
        });
    for (auto &t : threads) t.join();
    tally.expect_all_taken_once(kPerProducer);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

// Producers join (try_, waiting and timed forms) until close refuses them,
// while consumers take, and the main thread closes the ring in mid-stream.
// A join either claims before the close or gets -9: no element may be joined
// after a taker saw the ring closed and empty, and every element joined must
// be taken once, intact and in its producer's order.
TEST_P(RingSidesRace, CloseDuringJoinsKeepsEveryJoinedElementAndAdmitsNoLaterOne) {
    Watchdog watchdog(120s);
    constexpr uint32_t kProducers = 4, kConsumers = 3;
    for (int round = 0; round < 4 * kScale; ++round) {
        Ring rq = make_ring(Mode::thread_safe, 4, GetParam());
        ASSERT_NE(rq, nullptr);
        std::vector<uint32_t> joined(kProducers, 0); // each written by its producer only
        RaceTally tally(kProducers);
        std::atomic<uint64_t> total_joined{0};
        std::vector<std::thread> threads;
        for (uint32_t p = 0; p < kProducers; ++p)
            threads.emplace_back([&, p] {
                unsigned char buf[64];
                for (uint32_t seq = 0;;) {
                    fill_element(buf, p, seq);
                    const int len = element_length(seq);
                    const int rc = p % 3 == 0   ? TARN_ring_queue_try_join(rq.get(), buf, len)
                                   : p % 3 == 1 ? TARN_ring_queue_join(rq.get(), buf, len)
                                                : TARN_ring_queue_timed_join(rq.get(), buf, len, 1000);
                    if (rc == -9) break;
                    if (rc == -3 || rc == -8) continue;
                    ASSERT_EQ(rc, 0);
                    joined[p] = ++seq;
                    total_joined.fetch_add(1, std::memory_order_relaxed); // relaxed: a progress count
                }
                EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), buf, 8), -9) << "closed stays closed";
            });
        for (uint32_t c = 0; c < kConsumers; ++c)
            threads.emplace_back([&] { tally.consume_with_get(rq.get()); });
        // relaxed: only a moment to close at, somewhere in the stream
        while (total_joined.load(std::memory_order_relaxed) < 200u * (round + 1)) std::this_thread::yield();
        TARN_ring_queue_close(rq.get());
        for (auto &t : threads) t.join();
        EXPECT_EQ(tally.faults(), 0) << "round " << round;
        for (uint32_t p = 0; p < kProducers; ++p) tally.expect_taken_from(p, joined[p]);
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0) << "the takers left nothing behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, RingSidesRace, testing::Values(0, 48), [](const testing::TestParamInfo<int> &info) {
    return info.param ? std::string("FixedSlots") : std::string("VariableLengths");
});

// Elements of the claim tests: up to 64 bytes (a fixed slot), seq in the first bytes.
struct ClaimCase {
    const char *name;
    int elem_size; // fixed slot size, or 0
    int len;       // element length: 8 in the slot, 64 a heap copy or a fixed slot
};
const ClaimCase kClaimCases[] = {{"FixedSlots", 64, 64}, {"HeapCopies", 0, 64}, {"InSlot", 0, 8}};

struct PausesOff {
    ~PausesOff() {
        __TARN_rq_test_pause_after_claim(0, 0, 0);
        __TARN_rq_test_pause_before_claim(0, 0);
    }
};

// A thread-safe ring of four elements with the case's storage, its pauses
// switched off at the end.
class RingClaimsOfJoins : public testing::TestWithParam<ClaimCase> {
  protected:
    void SetUp() override { ASSERT_NE(rq, nullptr); }
    Watchdog watchdog;
    PausesOff pauses_off;
    const ClaimCase c = GetParam();
    Ring rq = make_ring(Mode::thread_safe, 4, c.elem_size);
};
INSTANTIATE_TEST_SUITE_P(Storage, RingClaimsOfJoins, testing::ValuesIn(kClaimCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A join admitted while the ring was open, and preempted before its claim
// while the ring is closed and drained: its claim must fail and it returns -9,
// so that no element arrives after the takers were told the ring is closed
// and empty.
TEST(RingClaims, JoinAdmittedBeforeACloseButClaimingAfterItReturnsMinus9) {
    Watchdog watchdog;
    PausesOff pauses_off;
    Ring rq = make_ring(Mode::thread_safe, 4);
    ASSERT_NE(rq, nullptr);
    ASSERT_EQ(ring_test::join(rq.get(), ring_test::element(0, 8)), 0);
    __TARN_rq_test_pause_before_claim(1, 200000);
    queue_test::Caller late([&] {
        const std::vector<unsigned char> bytes = ring_test::element(1, 8);
        return TARN_ring_queue_join(rq.get(), bytes.data(), 8);
    });
    std::this_thread::sleep_for(50ms); // admitted, and pausing
    TARN_ring_queue_close(rq.get());
    EXPECT_EQ(ring_test::try_get(rq.get()).second, ring_test::element(0, 8));
    EXPECT_EQ(ring_test::try_get(rq.get()).first, -9);
    EXPECT_EQ(late.WaitFor(5s), -9);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

// Fixed-size storage: a get paused between its claim of element 0 and its copy
// out of slot 0, while the ring laps. Each further element is claimed by a get
// of its own (which then waits behind the paused one to hand its slot back), so
// the joins go on through every other slot of a ring of one (17 slots); the
// join that comes back to slot 0 must wait until the paused get has copied out,
// so that it still gets element 0 and every other get its own element.
TEST(RingClaims, JoinWaitsForAGetStillCopyingOutOfItsSlot) {
    Watchdog watchdog;
    PausesOff pauses_off;
    constexpr int kLen = 64, kSlots = 1 + 16; // capacity and the ring's slack
    Ring rq = make_ring(Mode::thread_safe, 1, kLen);
    ASSERT_NE(rq, nullptr);
    auto join_waiting = [&](int seq) {
        const std::vector<unsigned char> bytes = ring_test::element(seq, kLen);
        return TARN_ring_queue_timed_join(rq.get(), bytes.data(), kLen, -1);
    };
    ASSERT_EQ(join_waiting(0), 0);
    // long enough for the test's 16 joins and gets, also under valgrind
    constexpr auto kPause = queue_test::kUnderValgrind ? 6000ms : 300ms;
    __TARN_rq_test_pause_after_claim(1, 0, static_cast<int>(std::chrono::microseconds(kPause).count()));
    std::vector<std::vector<unsigned char>> out(kSlots, std::vector<unsigned char>(kLen));
    std::vector<int> out_len(kSlots, kLen);
    std::vector<std::unique_ptr<queue_test::Caller>> gets;
    auto start_get = [&](int seq) {
        gets.push_back(std::make_unique<queue_test::Caller>(
            [&, seq] { return TARN_ring_queue_timed_get(rq.get(), out[seq].data(), &out_len[seq], -1); }));
        while (TARN_ring_queue_get_count(rq.get()) != 0) std::this_thread::sleep_for(1ms); // claimed
    };
    const auto paused_from = std::chrono::steady_clock::now();
    start_get(0);                            // the paused one
    for (int seq = 1; seq < kSlots; ++seq) { // slots 1 to 16
        ASSERT_EQ(join_waiting(seq), 0);
        start_get(seq);
    }
    ASSERT_FALSE(gets[0]->Returned());
    ASSERT_EQ(join_waiting(kSlots), 0); // slot 0 again: waits for the paused get
    EXPECT_GE(std::chrono::steady_clock::now() - paused_from, kPause)
        << "the join into slot 0 returned before the paused get copied out of it";
    for (int seq = 0; seq < kSlots; ++seq) {
        EXPECT_EQ(gets[seq]->WaitFor(5s), 0);
        EXPECT_EQ(out_len[seq], kLen);
        EXPECT_EQ(out[seq], ring_test::element(seq, kLen)) << "get " << seq;
    }
    EXPECT_EQ(ring_test::try_get(rq.get()).second, ring_test::element(kSlots, kLen));
}

// A join paused between its claim and its publication, while later joins
// publish theirs: the element it claimed is counted, and takers wait for it
// rather than report the ring empty or take a later element first.
TEST_P(RingClaimsOfJoins, JoinsPublishingOutOfOrderStillLeaveInClaimOrder) {
    auto join_waiting = [&](int seq) { // waits for the lock that get_count below holds a moment
        const std::vector<unsigned char> bytes = ring_test::element(seq, c.len);
        return TARN_ring_queue_timed_join(rq.get(), bytes.data(), c.len, -1);
    };
    __TARN_rq_test_pause_after_claim(0, 1, 100000);
    queue_test::Caller paused([&] { return join_waiting(0); });
    while (TARN_ring_queue_get_count(rq.get()) != 1) std::this_thread::sleep_for(1ms); // claimed, now paused
    ASSERT_EQ(join_waiting(1), 0);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 2);
    EXPECT_EQ(ring_test::try_get(rq.get()).second, ring_test::element(0, c.len)) << "waited for the paused join";
    EXPECT_EQ(paused.WaitFor(5s), 0);
    EXPECT_EQ(ring_test::try_get(rq.get()).second, ring_test::element(1, c.len));
}

// A get sleeping on an empty ring is woken by a join that has claimed its slot
// but is paused before its copy: the get waits for the copy and returns the
// element, rather than report the ring empty after its one wait.
TEST_P(RingClaimsOfJoins, TakerWokenByAClaimWaitsForTheCopy) {
    std::vector<unsigned char> out(64);
    int out_len = 64;
    queue_test::Caller getter([&] { return TARN_ring_queue_get(rq.get(), out.data(), &out_len); });
    std::this_thread::sleep_for(50ms); // asleep by now, or about to be
    __TARN_rq_test_pause_after_claim(0, 1, 100000);
    const std::vector<unsigned char> bytes = ring_test::element(7, c.len);
    EXPECT_EQ(TARN_ring_queue_join(rq.get(), bytes.data(), c.len), 0);
    EXPECT_EQ(getter.WaitFor(5s), 0);
    out.resize(static_cast<size_t>(out_len));
    EXPECT_EQ(out, bytes);
}

// Destroy while joins are paused between their claims and their copies: it
// waits for them and hands their elements to the release callback, oldest
// first, after the one stored before. (Under AddressSanitizer, a join that
// touched the queue after destroy freed it fails the test.)
TEST_P(RingClaimsOfJoins, DestroyWaitsForJoinsStillCopyingAndReleasesTheirElements) {
    TARN_ring_queue_head *ring = rq.release();
    auto join_of = [&](int seq) {
        const std::vector<unsigned char> bytes = ring_test::element(seq, c.len);
        return TARN_ring_queue_join(ring, bytes.data(), c.len);
    };
    ASSERT_EQ(join_of(0), 0);
    __TARN_rq_test_pause_after_claim(0, 2, 100000);
    queue_test::Caller first([&] { return join_of(1); });
    queue_test::Caller second([&] { return join_of(2); });
    while (TARN_ring_queue_get_count(ring) != 3) std::this_thread::sleep_for(1ms); // both claimed, now paused
    std::vector<std::vector<unsigned char>> released;
    TARN_ring_queue_destroy(
        ring,
        [](void *data, int64_t len, void *arg) {
            const auto *bytes = static_cast<const unsigned char *>(data);
            static_cast<std::vector<std::vector<unsigned char>> *>(arg)->emplace_back(bytes, bytes + len);
        },
        &released);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0], ring_test::element(0, c.len));
    // The two paused joins claimed in either order.
    std::sort(released.begin() + 1, released.end());
    std::vector<std::vector<unsigned char>> later = {ring_test::element(1, c.len), ring_test::element(2, c.len)};
    std::sort(later.begin(), later.end());
    EXPECT_EQ(std::vector<std::vector<unsigned char>>(released.begin() + 1, released.end()), later);
}

// Destroy while a get paused between its claim and its copy out (fixed-size
// storage: the copy runs with no lock held): destroy waits for the copy, and the
// get must touch the queue no more once it has copied out. (ThreadSanitizer
// reports a get that reaches the queue after the copy as a race with destroy's
// free.)
TEST(RingClaims, DestroyWaitsForAGetStillCopyingOut) {
    Watchdog watchdog;
    PausesOff pauses_off;
    constexpr int kLen = 64;
    TARN_ring_queue_head *rq = make_ring(Mode::thread_safe, 4, kLen).release();
    ASSERT_NE(rq, nullptr);
    const std::vector<unsigned char> bytes = ring_test::element(3, kLen);
    ASSERT_EQ(TARN_ring_queue_join(rq, bytes.data(), kLen), 0);
    __TARN_rq_test_pause_after_claim(1, 0, 100000);
    std::vector<unsigned char> out(kLen);
    int out_len = kLen;
    queue_test::Caller getter([&] { return TARN_ring_queue_get(rq, out.data(), &out_len); });
    while (TARN_ring_queue_get_count(rq) != 0) std::this_thread::sleep_for(1ms); // claimed, now paused
    TARN_ring_queue_destroy(rq, nullptr, nullptr);
    EXPECT_EQ(getter.Wait(), 0);
    EXPECT_EQ(out, bytes);
}

// Four producers and four consumers on a ring of two elements (18 slots), so
// that it wraps every few calls and joins keep claiming slots whose gets are
// still copying out, with some gets and joins paused after their claims so that
// the others overtake them. Every element, of mixed lengths, must arrive intact,
// once, in its producer's order; destroy then waits for nothing left running.
TEST_P(RingSidesRace, WrappingRingWithCallsOvertakingPausedClaims) {
    Watchdog watchdog(120s);
    PausesOff pauses_off;
    constexpr uint32_t kProducers = 4, kConsumers = 4, kPerProducer = 3000 * kScale;
    Ring rq = make_ring(Mode::thread_safe, 2, GetParam());
    ASSERT_NE(rq, nullptr);
    RaceTally tally(kProducers);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            tally.produce(rq.get(), p, kPerProducer, [&](const unsigned char *buf, int len, uint32_t seq) {
                if (p == 0 && seq % 500 == 0) __TARN_rq_test_pause_after_claim(2, 2, 300);
                return TARN_ring_queue_join(rq.get(), buf, len);
            });
        });
    for (uint32_t c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] { tally.consume_with_get(rq.get()); });
    for (auto &t : threads) t.join();
    tally.expect_all_taken_once(kPerProducer);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

} // namespace
