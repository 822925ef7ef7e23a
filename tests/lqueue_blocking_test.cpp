// List queue across threads: waits woken by another thread, the single wait,
// try_ forms refused while another thread holds a lock they need, and many producers
// and consumers that must neither lose, duplicate nor corrupt an element.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TARN_lqueue.h"
#include "lqueue_records.h"
#include "lqueue_test_hooks.h"
#include "lqueue_test_support.h"
#include "queue_waits.h"

// A join of an impossible size must come back as a null malloc, not a sanitizer
// abort, so that the library's -4 path is what gets tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace std::chrono_literals;
using lqueue_test::Queue;
using queue_test::Caller;
using queue_test::kSettle;
using queue_test::Watchdog;

TEST(LqueueWait, WaitingGetSleepsUntilAnotherThreadJoins) {
    Queue q;
    char buf[8];
    int64_t len = sizeof buf;
    Caller getter([&] { return TARN_lqueue_get_head(q.q, buf, &len); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(getter.Returned());
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "hello", 5), 0);
    EXPECT_EQ(getter.Wait(), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "hello");
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 0);
}

TEST(LqueueWait, WaitingJoinSleepsUntilAnotherThreadGets) {
    Queue q(1);
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "a", 1), 0);
    Caller joiner([&] { return TARN_lqueue_join_tail(q.q, "b", 1); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(joiner.Returned());
    char c;
    int64_t len = 1;
    ASSERT_EQ(TARN_lqueue_get_head(q.q, &c, &len), 0);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(joiner.Wait(), 0);
    ASSERT_EQ(TARN_lqueue_try_get_head(q.q, &c, &len), 0);
    EXPECT_EQ(c, 'b');
}

TEST(LqueueWait, WaitingReadSleepsUntilAJoinAndLeavesTheElement) {
    Queue q;
    char buf[4];
    int64_t len = sizeof buf;
    Caller reader([&] { return TARN_lqueue_read_head(q.q, buf, &len); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(reader.Returned());
    ASSERT_EQ(TARN_lqueue_join_head(q.q, "xyz", 3), 0);
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "xyz");
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 1);
}

// Every waiter is woken by one join or removal of its own: with two getters
// asleep on an empty queue, two joins return both; with two joiners asleep on a
// full one, two gets let both in. A wake-up that is skipped, or spent where
// nobody waits, leaves a caller asleep here. (A caller may still report -5 or -3
// if the other one wakes without a signal and takes its element or room.)
TEST(LqueueWait, EachJoinOrRemovalWakesOneOfSeveralWaiters) {
    auto taken = [](int rc_a, int rc_b, int refusal) {
        EXPECT_TRUE(rc_a == 0 || rc_a == refusal);
        EXPECT_TRUE(rc_b == 0 || rc_b == refusal);
        return (rc_a == 0) + (rc_b == 0);
    };
    {
        Queue q;
        char buf[2][4];
        int64_t len[2] = {4, 4};
        Caller first([&] { return TARN_lqueue_get_head(q.q, buf[0], &len[0]); });
        Caller second([&] { return TARN_lqueue_get_head(q.q, buf[1], &len[1]); });
        std::this_thread::sleep_for(kSettle);
        ASSERT_FALSE(first.Returned() || second.Returned());
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "a", 1), 0);
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "b", 1), 0);
        int got = taken(first.Wait(), second.Wait(), -5);
        EXPECT_EQ(got, 2 - TARN_lqueue_get_count_exactly(q.q));
    }
    {
        Queue q(1);
        ASSERT_EQ(TARN_lqueue_join_tail(q.q, "x", 1), 0);
        Caller first([&] { return TARN_lqueue_join_tail(q.q, "1", 1); });
        Caller second([&] { return TARN_lqueue_join_tail(q.q, "2", 1); });
        std::this_thread::sleep_for(kSettle);
        ASSERT_FALSE(first.Returned() || second.Returned());
        char c;
        int64_t len = 1;
        ASSERT_EQ(TARN_lqueue_get_head(q.q, &c, &len), 0);
        while (TARN_lqueue_get_count(q.q) == 0) std::this_thread::yield(); // one joiner is in
        ASSERT_EQ(TARN_lqueue_get_head(q.q, &c, &(len = 1)), 0);
        int joined = taken(first.Wait(), second.Wait(), -3);
        EXPECT_EQ(joined, 1 + TARN_lqueue_get_count_exactly(q.q));
    }
}

// A woken call that returns without taking the element (a getter whose buffer
// is too short, a read) or without using the room (a join whose copy could not
// be allocated) hands the wake-up on. Two callers wait, the first being the one
// that leaves what woke it; one join or get follows, so one wake-up: the second
// caller must return with it, not sleep beside the element or the room.
TEST(LqueueWait, WokenCallThatLeavesTheElementOrRoomPassesTheWakeUpOn) {
    using Op = int (*)(TARN_lqueue_handle *);
    struct Case {
        const char *name;
        int64_t max; // the queue's limit; full cases hold one element first
        Op first;    // leaves what woke it
        Op second;   // must return 0
        Op trigger;  // one join or one get: one wake-up
        Op release;  // ends the first caller if the wake-up went to the second
    };
    static const char kLong[] = "sixteen bytes!!!";
    static char small[4], large[64];
    static int64_t small_len, large_len;
    const Case cases[] = {
        {"getter with a short buffer", 0,
         [](TARN_lqueue_handle *q) { return TARN_lqueue_get_head(q, small, &(small_len = sizeof small)); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_get_head(q, large, &(large_len = sizeof large)); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_tail(q, kLong, 16); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_head(q, "s", 1); }},
        {"read", 0, [](TARN_lqueue_handle *q) { return TARN_lqueue_read_head(q, small, &(small_len = sizeof small)); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_get_tail(q, large, &(large_len = sizeof large)); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_tail(q, "abc", 3); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_tail(q, "abc", 3); }},
        {"join whose copy cannot be allocated", 1,
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_tail(q, kLong, INT64_MAX / 2); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_join_head(q, "b", 1); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_get_head(q, large, &(large_len = sizeof large)); },
         [](TARN_lqueue_handle *q) { return TARN_lqueue_get_head(q, large, &(large_len = sizeof large)); }},
    };
    Watchdog watchdog;
    for (const Case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            Queue q(c.max);
            if (c.max == 1) {
                ASSERT_EQ(TARN_lqueue_join_tail(q.q, "x", 1), 0);
            }
            Caller first([&] { return c.first(q.q); });
            std::this_thread::sleep_for(kSettle);
            Caller second([&] { return c.second(q.q); });
            std::this_thread::sleep_for(kSettle);
            ASSERT_FALSE(first.Returned() || second.Returned());
            ASSERT_EQ(c.trigger(q.q), 0);
            EXPECT_EQ(second.WaitFor(5s), 0);
            while (!first.Returned()) {
                c.release(q.q);
                first.WaitFor(kSettle);
            }
        }
    }
}

// A wake-up without the awaited element or room ends the operation: it does not
// wait a second time. The wake-up is sent by hand.
TEST(LqueueWait, WakingWithoutElementOrRoomFailsInsteadOfWaitingAgain) {
    struct Case {
        const char *name;
        int64_t max;
        int (*op)(TARN_lqueue_handle *);
        tarn_queue::Side side;
        int expected;
    };
    static char buf[4];
    static int64_t len;
    const Case cases[] = {
        {"get", 0, [](TARN_lqueue_handle *q) { return TARN_lqueue_get_tail(q, buf, &(len = 4)); },
         tarn_queue::Side::take, -5},
        {"read", 0, [](TARN_lqueue_handle *q) { return TARN_lqueue_read_head(q, buf, &(len = 4)); },
         tarn_queue::Side::take, -5},
        {"join", -1, [](TARN_lqueue_handle *q) { return TARN_lqueue_join_head(q, "j", 1); }, tarn_queue::Side::join,
         -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.max);
        Caller waiter([&] { return c.op(q.q); });
        std::this_thread::sleep_for(kSettle);
        ASSERT_FALSE(waiter.Returned());
        (c.side == tarn_queue::Side::take ? q.q->not_empty : q.q->not_full).wake_all();
        EXPECT_EQ(waiter.Wait(), c.expected);
        EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 0);
    }
}

// A try_ join that claims room at its end alone, finds none and cannot take the
// other end's lock (-7) gives its claim back. A joiner that registered its wait
// while the claim stood counted it and went to sleep; the room that a get made
// before that joiner registered must still reach it. The pauses make the
// interleaving: the waiter between its full test and its registration, the
// try_ join between its failed claim and giving it back.
TEST(LqueueWait, JoinerThatCountedAClaimGivenBackIsWokenForTheRoom) {
    Watchdog watchdog;
    Queue q(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TARN_lqueue_join_tail(q.q, "e", 1), 0);
    __TARN_lq_test_pause_at(kPauseBeforeWaitRegisters, 1, 300000);
    Caller waiter([&] { return TARN_lqueue_join_head(q.q, "w", 1); });
    while (__TARN_lq_test_pauses_left(kPauseBeforeWaitRegisters) > 0) std::this_thread::yield();
    __TARN_lq_test_pause_at(kPauseBeforeJoinClaimGivenBack, 1, 600000);
    Caller trier([&] { return TARN_lqueue_try_join_tail(q.q, "t", 1); });
    while (__TARN_lq_test_pauses_left(kPauseBeforeJoinClaimGivenBack) > 0) std::this_thread::yield();
    char buf[4];
    int64_t len = sizeof buf;
    ASSERT_EQ(TARN_lqueue_try_get_head(q.q, buf, &len), 0); // room, with no joiner registered for it
    q.q->front.lock.lock();                                 // the try_ join cannot have it
    EXPECT_EQ(trier.Wait(), -7);
    q.q->front.lock.unlock();
    EXPECT_EQ(waiter.WaitFor(5s), 0) << "the joiner sleeps beside free room";
    if (!waiter.Returned()) TARN_lqueue_close(q.q);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 3);
}

// The admission test treats every op other than joining (2) as taking: it waits
// for an element, where a join's wake-up reaches it.
TEST(LqueueWait, AdmissionOfAnyOtherOpWaitsForAnElement) {
    Queue q;
    Caller waiter([&] {
        int rc = __can_i_do_it(q.q, static_cast<tarn_lqueue::lq_op>(3), tarn_lqueue::kModeWait);
        if (rc == 0) TARN_q_unlock_v3(q.q);
        return rc;
    });
    for (bool asleep = false; !asleep;) {
        asleep = q.q->not_empty.waiters() + q.q->not_full.waiters() == 1;
        bool on_not_empty = q.q->not_empty.waiters() == 1;
        if (asleep && !on_not_empty) q.q->not_full.wake_all(); // do not leave it asleep
        if (asleep) {
            EXPECT_TRUE(on_not_empty);
        }
        std::this_thread::yield();
    }
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "e", 1), 0);
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 1);
}

// Holds both of the queue's locks from inside a detect_cb until released.
struct MutexHolder {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    static int Hold(const void *, int64_t, void *arg) {
        auto *self = static_cast<MutexHolder *>(arg);
        self->inside.store(true, std::memory_order_release);
        while (!self->release.load(std::memory_order_acquire)) std::this_thread::yield();
        return 0;
    }
};

TEST(LqueueTry, TryFormsGiveLockErrorWhileAnotherThreadHoldsTheMutex) {
    Queue q;
    ASSERT_EQ(TARN_lqueue_join_tail(q.q, "held", 4), 0);
    MutexHolder holder;
    Caller detect([&] {
        char buf[8];
        int64_t len = sizeof buf;
        return TARN_lqueue_detect_get_head(q.q, MutexHolder::Hold, buf, &len, &holder);
    });
    while (!holder.inside.load(std::memory_order_acquire)) std::this_thread::yield();

    char buf[8];
    int64_t len = sizeof buf;
    EXPECT_EQ(TARN_lqueue_try_join_head(q.q, "x", 1), -7);
    EXPECT_EQ(TARN_lqueue_try_join_tail(q.q, "x", 1), -7);
    EXPECT_EQ(TARN_lqueue_try_get_head(q.q, buf, &len), -7);
    EXPECT_EQ(TARN_lqueue_try_get_tail(q.q, buf, &len), -7);
    EXPECT_EQ(TARN_lqueue_try_read_head(q.q, buf, &len), -7);
    EXPECT_EQ(TARN_lqueue_try_read_head(q.q, nullptr, nullptr), -7); // a read locks before testing pointers
    EXPECT_EQ(TARN_lqueue_try_get_head(q.q, buf, nullptr), -2);      // a get tests them before locking
    EXPECT_EQ(TARN_lqueue_try_join_tail(q.q, "x", 0), -2);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(TARN_lqueue_get_count(q.q), 1); // the unlocked queries never wait
    EXPECT_EQ(TARN_lqueue_get_mem_used(q.q), 4);

    holder.release.store(true, std::memory_order_release);
    EXPECT_EQ(detect.Wait(), 0);
    EXPECT_EQ(TARN_lqueue_try_get_head(q.q, buf, &len), 0);
}

// A call holding one end's lock keeps out only the calls that need that lock:
// those at its end, and those at the other end that find too few elements
// between the ends to go alone (a join needs one, a get two, a read one). The
// test thread holds the lock itself, so a try_ call that needs it returns -7.
TEST(LqueueTry, TryFormsGiveLockErrorOnlyWhenTheyNeedTheHeldEndsLock) {
    struct Case {
        const char *name;
        int queued;     // elements in the queue when the call is made
        bool hold_back; // the back's lock held, else the front's
        int (*op)(TARN_lqueue_handle *);
        int expected;
    };
    static char buf[8];
    static int64_t len;
    auto join_head = [](TARN_lqueue_handle *q) { return TARN_lqueue_try_join_head(q, "j", 1); };
    auto join_tail = [](TARN_lqueue_handle *q) { return TARN_lqueue_try_join_tail(q, "j", 1); };
    auto get_head = [](TARN_lqueue_handle *q) { return TARN_lqueue_try_get_head(q, buf, &(len = 8)); };
    auto get_tail = [](TARN_lqueue_handle *q) { return TARN_lqueue_try_get_tail(q, buf, &(len = 8)); };
    auto read_head = [](TARN_lqueue_handle *q) { return TARN_lqueue_try_read_head(q, buf, &(len = 8)); };
    const Case cases[] = {
        {"join at the back, front held, one queued", 1, false, join_tail, 0},
        {"join at the back, front held, empty", 0, false, join_tail, -7},
        {"get at the back, front held, two queued", 2, false, get_tail, 0},
        {"get at the back, front held, one queued", 1, false, get_tail, -7},
        {"join at the front, front held", 3, false, join_head, -7},
        {"get at the front, front held", 3, false, get_head, -7},
        {"join at the front, back held, one queued", 1, true, join_head, 0},
        {"join at the front, back held, empty", 0, true, join_head, -7},
        {"get at the front, back held, two queued", 2, true, get_head, 0},
        {"get at the front, back held, one queued", 1, true, get_head, -7},
        {"read at the front, back held, one queued", 1, true, read_head, 0},
        {"read at the front, back held, empty", 0, true, read_head, -7},
        {"get at the back, back held", 3, true, get_tail, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        for (int i = 0; i < c.queued; ++i) ASSERT_EQ(TARN_lqueue_join_tail(q.q, "e", 1), 0);
        tarn_queue::EndLock &held = c.hold_back ? q.q->back.lock : q.q->front.lock;
        held.lock();
        const int rc = c.op(q.q);
        held.unlock();
        EXPECT_EQ(rc, c.expected);
        const int64_t change = c.op == join_head || c.op == join_tail ? 1 : c.op == read_head ? 0 : -1;
        EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), c.queued + (rc == 0 ? change : 0));
    }
}

// ---- many producers, many consumers ---------------------------------------

// An element: producer id and sequence number, then a pattern derived from both.
struct Tag {
    uint32_t producer;
    uint32_t seq;
};
constexpr uint32_t kStopProducer = 0xFFFFFFFFu;
constexpr size_t kMaxElem = sizeof(Tag) + 40;

size_t Encode(uint32_t producer, uint32_t seq, unsigned char *out) {
    Tag tag{producer, seq};
    std::memcpy(out, &tag, sizeof tag);
    size_t extra = (producer * 7 + seq) % 41;
    for (size_t i = 0; i < extra; ++i) out[sizeof tag + i] = static_cast<unsigned char>(producer * 31 + seq + i);
    return sizeof tag + extra;
}

// Writes the element of (producer, seq) to out (room for kLongestElem bytes); its length.
using Encoder = size_t (*)(uint32_t producer, uint32_t seq, unsigned char *out);
constexpr size_t kLongestElem = 200;

// The tag of an element, after checking that its length and pattern are what
// encode makes of it.
Tag Decode(const unsigned char *data, int64_t len, Encoder encode = Encode) {
    Tag tag;
    EXPECT_GE(len, static_cast<int64_t>(sizeof tag));
    std::memcpy(&tag, data, sizeof tag);
    if (tag.producer == kStopProducer) return tag;
    unsigned char expected[kLongestElem];
    EXPECT_EQ(static_cast<size_t>(len), encode(tag.producer, tag.seq, expected)) << "length of element " << tag.seq;
    EXPECT_EQ(std::memcmp(data, expected, static_cast<size_t>(len)), 0) << "bytes of element " << tag.seq;
    return tag;
}

// Every (producer, seq) must have been taken exactly once.
void ExpectEachTakenOnce(const std::vector<std::vector<Tag>> &taken, int producers, uint32_t per_producer) {
    std::vector<std::vector<int>> times(static_cast<size_t>(producers), std::vector<int>(per_producer, 0));
    size_t total = 0;
    for (const auto &list : taken) {
        for (Tag t : list) {
            ASSERT_LT(t.producer, static_cast<uint32_t>(producers));
            ASSERT_LT(t.seq, per_producer);
            ++times[t.producer][t.seq];
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(producers) * per_producer);
    for (int p = 0; p < producers; ++p) {
        for (uint32_t s = 0; s < per_producer; ++s) ASSERT_EQ(times[p][s], 1) << "producer " << p << " seq " << s;
    }
}

// Producers join at the back with the waiting join, consumers take from the
// front with the waiting get (or, reversed, join at the front and take from
// the back); a wait that ends without its element or room is retried by the
// caller. Every element taken is checked against encode, and each consumer
// must see every producer's elements in the order they were joined. Once the
// producers are done, one stop per consumer ends the takers; every element
// must have been taken once and the queue be empty again.
void RunFifo(Queue &q, int producers, int consumers, uint32_t per_producer, Encoder encode, bool reversed = false) {
    const auto get = reversed ? TARN_lqueue_get_tail : TARN_lqueue_get_head;
    const auto join = reversed ? TARN_lqueue_join_head : TARN_lqueue_join_tail;
    std::vector<std::vector<Tag>> taken(static_cast<size_t>(consumers));
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<int64_t> last(static_cast<size_t>(producers), -1);
            unsigned char buf[kLongestElem];
            for (;;) {
                int64_t len = sizeof buf;
                int rc = get(q.q, buf, &len);
                if (rc == -5) continue;
                ASSERT_EQ(rc, 0);
                Tag t = Decode(buf, len, encode);
                if (t.producer == kStopProducer) return;
                ASSERT_LT(t.producer, static_cast<uint32_t>(producers));
                EXPECT_GT(static_cast<int64_t>(t.seq), last[t.producer]) << "order of producer " << t.producer;
                last[t.producer] = t.seq;
                taken[static_cast<size_t>(c)].push_back(t);
            }
        });
    }
    auto join_retrying = [&](const unsigned char *data, size_t len) {
        int rc;
        while ((rc = join(q.q, data, static_cast<int64_t>(len))) == -3) {}
        ASSERT_EQ(rc, 0);
    };
    std::vector<std::thread> joiners;
    for (int p = 0; p < producers; ++p) {
        joiners.emplace_back([&, p] {
            unsigned char buf[kLongestElem];
            for (uint32_t s = 0; s < per_producer; ++s) join_retrying(buf, encode(static_cast<uint32_t>(p), s, buf));
        });
    }
    for (auto &t : joiners) t.join();
    // Everything real is queued ahead of the stops, one stop per consumer.
    const Tag stop{kStopProducer, 0};
    for (int c = 0; c < consumers; ++c) join_retrying(reinterpret_cast<const unsigned char *>(&stop), sizeof stop);
    for (auto &t : threads) t.join();
    ExpectEachTakenOnce(taken, producers, per_producer);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 0);
    EXPECT_EQ(TARN_lqueue_get_mem_used_exactly(q.q), 0);
}

// Through a short limit, so that both sides wait.
TEST(LqueueManyThreads, WaitingFifoLosesDuplicatesAndCorruptsNothing) {
    Queue q(16);
    RunFifo(q, 4, 4, 10000, Encode);
}

// Three producers join at both ends and three consumers take from both ends,
// all with the waiting forms, through a limit of one: every call that waits
// must be woken when its element or room appears, however the wake-ups of the
// many waiters of each side interleave. A wake-up that is lost or swallowed
// leaves every thread asleep beside an element, and the watchdog fails the test.
TEST(LqueueManyThreads, WaitingFormsAtBothEndsWithLimitOneNeverStall) {
    constexpr int kProducers = 3, kConsumers = 3;
    constexpr uint32_t kPerProducer = 3000 * queue_test::kRaceScale;
    Watchdog watchdog(120s);
    Queue q(1);
    std::vector<std::vector<Tag>> taken(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            unsigned char buf[kMaxElem];
            for (unsigned i = 0;; ++i) {
                int64_t len = sizeof buf;
                int rc = i % 2 ? TARN_lqueue_get_tail(q.q, buf, &len) : TARN_lqueue_get_head(q.q, buf, &len);
                if (rc == -5) continue;
                ASSERT_EQ(rc, 0);
                Tag t = Decode(buf, len);
                if (t.producer == kStopProducer) return;
                taken[c].push_back(t);
            }
        });
    }
    // With a limit of one, a stop is joined only once every element before it is taken.
    auto join_waiting = [&](const unsigned char *data, size_t len, bool head) {
        int rc;
        do {
            rc = head ? TARN_lqueue_join_head(q.q, data, static_cast<int64_t>(len))
                      : TARN_lqueue_join_tail(q.q, data, static_cast<int64_t>(len));
        } while (rc == -3);
        ASSERT_EQ(rc, 0);
    };
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            unsigned char buf[kMaxElem];
            for (uint32_t s = 0; s < kPerProducer; ++s)
                join_waiting(buf, Encode(static_cast<uint32_t>(p), s, buf), (s + static_cast<uint32_t>(p)) % 2);
        });
    }
    for (auto &t : producers) t.join();
    const Tag stop{kStopProducer, 0};
    for (int c = 0; c < kConsumers; ++c)
        join_waiting(reinterpret_cast<const unsigned char *>(&stop), sizeof stop, c % 2);
    for (auto &t : consumers) t.join();
    ExpectEachTakenOnce(taken, kProducers, kPerProducer);
}

// try_ forms at both ends, test-and-take and reads all race; a monitor reads the
// unlocked counters meanwhile. Only the totals and contents are knowable here.
TEST(LqueueManyThreads, TryFormsAtBothEndsLoseDuplicateAndCorruptNothing) {
    constexpr int kProducers = 3, kConsumers = 3;
    constexpr uint32_t kPerProducer = 8000;
    constexpr int64_t kLimit = 32;
    constexpr size_t kTotal = kProducers * kPerProducer;
    Queue q(kLimit);
    std::atomic<size_t> taken_total{0}; // relaxed: only a stop condition
    std::vector<std::vector<Tag>> taken(kConsumers);
    auto finished = [&] { return taken_total.load(std::memory_order_relaxed) == kTotal; };
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            unsigned char buf[kMaxElem];
            for (uint32_t s = 0; s < kPerProducer; ++s) {
                size_t len = Encode(static_cast<uint32_t>(p), s, buf);
                auto join = s % 2 ? TARN_lqueue_try_join_head : TARN_lqueue_try_join_tail;
                int rc;
                while ((rc = join(q.q, buf, static_cast<int64_t>(len))) == -3 || rc == -7) std::this_thread::yield();
                ASSERT_EQ(rc, 0);
            }
        });
    }
    auto accept_all = [](const void *, int64_t, void *) { return 1; };
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            unsigned char buf[kMaxElem];
            for (unsigned i = 0; !finished(); ++i) {
                int64_t len = sizeof buf;
                int rc = i % 3 == 0   ? TARN_lqueue_try_get_head(q.q, buf, &len)
                         : i % 3 == 1 ? TARN_lqueue_try_get_tail(q.q, buf, &len)
                                      : TARN_lqueue_detect_get_head(q.q, accept_all, buf, &(len = sizeof buf), nullptr);
                if (rc == -5 || rc == -7) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(rc, 0);
                taken[c].push_back(Decode(buf, len));
                taken_total.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    threads.emplace_back([&] { // reader: copies of the front element are intact too
        unsigned char buf[kMaxElem];
        while (!finished()) {
            int64_t len = sizeof buf;
            if (TARN_lqueue_try_read_head(q.q, buf, &len) == 0) Decode(buf, len);
        }
    });
    threads.emplace_back([&] { // monitor: the unlocked counters stay within bounds
        while (!finished()) {
            int64_t count = TARN_lqueue_get_count(q.q), mem = TARN_lqueue_get_mem_used(q.q);
            ASSERT_GE(count, 0);
            ASSERT_LE(count, kLimit);
            ASSERT_GE(mem, 0);
            ASSERT_LE(mem, kLimit * static_cast<int64_t>(kMaxElem));
        }
    });
    for (auto &t : threads) t.join();
    ExpectEachTakenOnce(taken, kProducers, kPerProducer);
    EXPECT_EQ(TARN_lqueue_get_count(q.q), 0);
}

// Elements on both sides of the length up to which blocks are kept for reuse
// (64 bytes): short ones go into kept blocks, long ones are allocated and freed,
// and joins look at the kept blocks before they lock. Producers and consumers
// race through a limit of 8, so both sides wait and the kept blocks run out and
// fill again; each producer's elements come out in order and intact, and the
// queue's counters come back to zero.
size_t EncodeAcrossBoundary(uint32_t producer, uint32_t seq, unsigned char *out) {
    static constexpr size_t kLengths[] = {8, 9, 63, 64, 65, 66, 120, 200};
    const size_t len = kLengths[(producer + seq) % std::size(kLengths)];
    const Tag tag{producer, seq};
    std::memcpy(out, &tag, sizeof tag);
    for (size_t i = sizeof tag; i < len; ++i) out[i] = static_cast<unsigned char>(producer * 13 + seq * 7 + i);
    return len;
}

// RunFifo with pairs producers and pairs consumers through a limit of 8, with
// EncodeAcrossBoundary's lengths, while a monitor reads the element count and
// the bytes with read and checks that they stay within the limit.
using CountsReader = std::pair<int64_t, int64_t> (*)(TARN_lqueue_handle *);
void RunFifoWatchingTheLimit(int pairs, uint32_t per_producer, CountsReader read) {
    Watchdog watchdog(120s);
    Queue q(8);
    std::atomic<bool> done{false}; // relaxed: only ends the monitor
    std::thread monitor([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const auto [count, mem] = read(q.q);
            ASSERT_GE(count, 0);
            ASSERT_LE(count, 8);
            ASSERT_GE(mem, 0);
            ASSERT_LE(mem, 8 * static_cast<int64_t>(kLongestElem));
        }
    });
    RunFifo(q, pairs, pairs, per_producer, EncodeAcrossBoundary);
    done.store(true, std::memory_order_relaxed);
    monitor.join();
}

constexpr uint32_t kPerProducerThroughLimit = 4000 * queue_test::kRaceScale;

// The unlocked counters stay within the limit meanwhile.
TEST(LqueueManyThreads, ShortAndLongElementsKeepOrderAndBytesThroughKeptBlocks) {
    RunFifoWatchingTheLimit(3, kPerProducerThroughLimit, [](TARN_lqueue_handle *q) {
        return std::pair{TARN_lqueue_get_count(q), TARN_lqueue_get_mem_used(q)};
    });
}

// Four producers and four consumers: the joins at the back claim room without
// the consumers' lock, and a monitor that holds both locks for each look must
// never see more than 8 elements, nor more bytes than 8 of the longest.
TEST(LqueueManyThreads, LimitHoldsUnderFourPlusFourObservedExactly) {
    RunFifoWatchingTheLimit(4, kPerProducerThroughLimit, [](TARN_lqueue_handle *q) {
        return std::pair{TARN_lqueue_get_count_exactly(q), TARN_lqueue_get_mem_used_exactly(q)};
    });
}

// Lengths 8 to 64 in turn, every sixth element longer: the short ones go
// into kept blocks, the long ones are allocated and freed.
size_t EncodeShortMostly(uint32_t producer, uint32_t seq, unsigned char *out) {
    const uint32_t step = producer * 5 + seq;
    const size_t len = step % 6 == 5 ? 65 + step % 100 : sizeof(Tag) + step % 57;
    const Tag tag{producer, seq};
    std::memcpy(out, &tag, sizeof tag);
    for (size_t i = sizeof tag; i < len; ++i) out[i] = static_cast<unsigned char>(producer * 29 + seq * 3 + i);
    return len;
}

// Four producers and four consumers through a limit that lets each end keep
// 32 blocks, so the blocks that the gets keep pass to the other end's joins in
// whole batches: first from the front to the back, then, reversed, from the
// back to the front. Order, bytes and totals hold both times. Under
// ThreadSanitizer a batch handed over without ordering the copies out of its
// blocks before their reuse (say a relaxed exchange in spare_take_batch) is a
// data race.
TEST(LqueueManyThreads, KeptBlocksPassBothWaysAndKeepOrderAndBytes) {
    Watchdog watchdog(120s);
    Queue q(96);
    constexpr uint32_t kPerProducer = 4000 * queue_test::kRaceScale;
    RunFifo(q, 4, 4, kPerProducer, EncodeShortMostly);
    RunFifo(q, 4, 4, kPerProducer, EncodeShortMostly, true);
}

// Four threads at both ends at once: each joins one element and then takes one,
// at ends that vary from call to call, with try_ and waiting forms mixed, so the
// queue swings between 0 and 4 elements and the calls at the two ends keep
// meeting on the same nodes, where they must take both locks. Nothing may be
// lost, taken twice or corrupted, and the queue must end empty; under
// ThreadSanitizer a call that went alone where it should not is a data race on
// the links.
TEST(LqueueManyThreads, BothEndsAtOnceThroughZeroToFourElements) {
    constexpr uint32_t kPerThread = 4000 * queue_test::kRaceScale;
    constexpr int kThreads = 4;
    Watchdog watchdog(120s);
    Queue q;
    std::vector<std::vector<Tag>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned char buf[kLongestElem];
            for (uint32_t s = 0; s < kPerThread; ++s) {
                const uint32_t pick = s * 2654435761u + static_cast<uint32_t>(t) * 40503u;
                const size_t n = EncodeAcrossBoundary(static_cast<uint32_t>(t), s, buf);
                const bool waiting = pick >> 20 & 1;
                int rc;
                do {
                    rc = pick & 1 ? (waiting ? TARN_lqueue_join_head : TARN_lqueue_try_join_head)(
                                        q.q, buf, static_cast<int64_t>(n))
                                  : (waiting ? TARN_lqueue_join_tail : TARN_lqueue_try_join_tail)(
                                        q.q, buf, static_cast<int64_t>(n));
                } while (rc == -7);
                ASSERT_EQ(rc, 0);
                if (pick & 4) {
                    int64_t len = sizeof buf;
                    if (TARN_lqueue_try_read_head(q.q, buf, &len) == 0) Decode(buf, len, EncodeAcrossBoundary);
                }
                for (;;) { // the queue holds at least the element this thread joined, or another's
                    int64_t len = sizeof buf;
                    rc = pick & 2 ? (waiting ? TARN_lqueue_get_head : TARN_lqueue_try_get_head)(q.q, buf, &len)
                                  : (waiting ? TARN_lqueue_get_tail : TARN_lqueue_try_get_tail)(q.q, buf, &len);
                    if (rc == 0) {
                        taken[static_cast<size_t>(t)].push_back(Decode(buf, len, EncodeAcrossBoundary));
                        break;
                    }
                    ASSERT_TRUE(rc == -5 || rc == -7) << rc;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    ExpectEachTakenOnce(taken, kThreads, kPerThread);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q.q), 0);
    EXPECT_EQ(TARN_lqueue_get_mem_used_exactly(q.q), 0);
    EXPECT_EQ(TARN_lqueue_get_count(q.q), 0);
}

// Close wakes waiters at both ends at once: getters at the front and the back
// and a waiting read on an empty queue, joiners at both ends on a full one, in
// waiting and timed forms; each returns -9 and nothing is stored.
TEST(LqueueClose, WakesWaitersAtBothEndsOfEmptyAndFullQueues) {
    Watchdog watchdog;
    Queue empty, full(1);
    ASSERT_EQ(TARN_lqueue_join_tail(full.q, "x", 1), 0);
    static char buf[8];
    static int64_t len[4];
    std::vector<std::unique_ptr<Caller>> takers, joiners;
    takers.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_get_head(empty.q, buf, &(len[0] = 8)); }));
    takers.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_get_tail(empty.q, buf, &(len[1] = 8)); }));
    takers.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_read_head(empty.q, buf, &(len[2] = 8)); }));
    takers.push_back(
        std::make_unique<Caller>([&] { return TARN_lqueue_timed_get_tail(empty.q, buf, &(len[3] = 8), -1); }));
    joiners.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_join_head(full.q, "h", 1); }));
    joiners.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_join_tail(full.q, "t", 1); }));
    joiners.push_back(std::make_unique<Caller>([&] { return TARN_lqueue_timed_join_head(full.q, "h", 1, -1); }));
    while (empty.q->not_empty.waiters() < takers.size() || full.q->not_full.waiters() < joiners.size())
        std::this_thread::sleep_for(1ms);
    TARN_lqueue_close(empty.q);
    TARN_lqueue_close(full.q);
    for (auto &c : takers) EXPECT_EQ(c->Wait(), -9);
    for (auto &c : joiners) EXPECT_EQ(c->Wait(), -9);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(empty.q), 0);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(full.q), 1);
}

} // namespace
