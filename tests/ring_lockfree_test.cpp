// Lock-free ring queue: its full depth (every joined element can be taken at once,
// max_num elements fit), and one producer against one consumer over many mixed-
// length elements, checking order and content, with a third thread counting; the
// blocks of long elements that the taker hands back to the joiner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TARN_ring_queue.h"
#include "queue_waits.h"
#include "ring_test_hooks.h"
#include "ring_test_support.h"

using namespace ring_test;
using Bytes = std::vector<unsigned char>;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kStressElements = 2000000; // millions of mixed-length elements even here
#else
// valgrind runs one thread at a time, each many times slower
constexpr uint64_t kStressElements = queue_test::kUnderValgrind ? 200000 : 3000000;
#endif

class RingDepth : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(MaxNum, RingDepth, testing::Values(1, 2, 10));

TEST_P(RingDepth, ASingleJoinedElementCanBeTakenAtOnce) {
    Ring rq = make_ring(Mode::lock_free, GetParam());
    ASSERT_EQ(join(rq.get(), element(1, 8)), 0);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
    Bytes buf(8);
    int len = 8;
    EXPECT_EQ(TARN_ring_queue_try_read(rq.get(), buf.data(), &len), 0);
    EXPECT_EQ(buf, element(1, 8));
    EXPECT_EQ(try_get(rq.get()).second, element(1, 8));
    EXPECT_EQ(try_get(rq.get()).first, -5);
}

TEST_P(RingDepth, HoldsMaxNumElementsAndGivesThemAllBack) {
    const int max_num = GetParam();
    Ring rq = make_ring(Mode::lock_free, max_num);
    for (int round = 0; round < 3; ++round) { // the later rounds start mid-ring
        for (int i = 0; i < max_num; ++i) ASSERT_EQ(join(rq.get(), element(i, mixed_length(i))), 0);
        EXPECT_EQ(join(rq.get(), element(0, 1)), -3);
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), max_num);
        for (int i = 0; i < max_num; ++i) {
            Bytes buf(400);
            int len = 400;
            ASSERT_EQ(TARN_ring_queue_get(rq.get(), buf.data(), &len), 0); // never waits here
            buf.resize(static_cast<size_t>(len));
            EXPECT_EQ(buf, element(i, mixed_length(i)));
        }
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
        ASSERT_EQ(join(rq.get(), element(9, 1)), 0); // shift the start by one
        ASSERT_EQ(try_get(rq.get()).first, 0);
    }
}

// The producer joins kStressElements numbered elements of mixed lengths, with the
// waiting and the try_ forms; the consumer takes them with read then get, and
// checks each one byte for byte; an observer thread counts meanwhile.
struct StressCase {
    int max_num;
    int elem_size; // 0: variable storage
};
void PrintTo(const StressCase &shape, std::ostream *os) {
    *os << "max_num " << shape.max_num << ", elem_size " << shape.elem_size;
}

class RingSpsc : public testing::TestWithParam<StressCase> {};

INSTANTIATE_TEST_SUITE_P(Shapes, RingSpsc,
                         testing::Values(StressCase{1, 0}, StressCase{16, 0}, StressCase{1000, 0}, StressCase{64, 300}),
                         [](const auto &info) {
                             return "MaxNum" + std::to_string(info.param.max_num) + "ElemSize" +
                                    std::to_string(info.param.elem_size);
                         });

TEST_P(RingSpsc, OneProducerAndOneConsumerKeepOrderAndContent) {
    const StressCase shape = GetParam();
    Ring rq = make_ring(Mode::lock_free, shape.max_num, shape.elem_size);
    // Small rings change hands on every element; scale them down to stay fast.
    const uint64_t total = shape.max_num < 16 ? kStressElements / 10 : kStressElements;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> count_faults{0};

    std::thread observer([&] {
        while (!done.load(std::memory_order_acquire)) {
            const int n = TARN_ring_queue_get_count(rq.get());
            if (n < 0 || n > shape.max_num) count_faults.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    std::thread producer([&] {
        for (uint64_t seq = 0; seq < total; ++seq) {
            const Bytes bytes = element(seq, mixed_length(seq));
            const int len = static_cast<int>(bytes.size());
            if (seq % 3 == 0) {
                ASSERT_EQ(TARN_ring_queue_join(rq.get(), bytes.data(), len), 0);
            } else {
                int rc;
                while ((rc = TARN_ring_queue_try_join(rq.get(), bytes.data(), len)) == -3) std::this_thread::yield();
                ASSERT_EQ(rc, 0);
            }
        }
    });

    Bytes buf(512), peek(512);
    uint64_t faults = 0;
    for (uint64_t seq = 0; seq < total; ++seq) {
        const Bytes expected = element(seq, mixed_length(seq));
        int len = static_cast<int>(peek.size());
        if (seq % 5 == 0) { // peek first: read must see what get then takes
            ASSERT_EQ(TARN_ring_queue_read(rq.get(), peek.data(), &len), 0);
            faults +=
                len != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), peek.begin());
            len = static_cast<int>(buf.size());
        }
        int rc;
        if (seq % 2 == 0) {
            rc = TARN_ring_queue_get(rq.get(), buf.data(), &len);
        } else {
            while ((rc = TARN_ring_queue_try_get(rq.get(), buf.data(), &len)) == -5) std::this_thread::yield();
        }
        ASSERT_EQ(rc, 0) << seq;
        faults +=
            len != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buf.begin());
        ASSERT_EQ(faults, 0u) << "element " << seq;
    }
    producer.join();
    done.store(true, std::memory_order_release);
    observer.join();
    EXPECT_EQ(count_faults.load(std::memory_order_relaxed), 0u);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
    EXPECT_EQ(try_get(rq.get()).first, -5);
}

// The consumer waits in get while the ring is empty, the producer in join while it
// is full; each must go on as soon as the other side moves, with the ring of one.
TEST(RingLockFree, WaitingFormsHandOverOneElementAtATime) {
    Ring rq = make_ring(Mode::lock_free, 1);
    constexpr uint64_t kRounds = 20000;
    std::thread producer([&] {
        for (uint64_t seq = 0; seq < kRounds; ++seq) ASSERT_EQ(TARN_ring_queue_join(rq.get(), &seq, sizeof seq), 0);
    });
    for (uint64_t seq = 0; seq < kRounds; ++seq) {
        uint64_t value = ~seq;
        int len = sizeof value;
        ASSERT_EQ(TARN_ring_queue_get(rq.get(), &value, &len), 0);
        ASSERT_EQ(value, seq);
    }
    producer.join();
}

// A long element's block goes back to the joiner once its get is done, and a
// later element of the same size class reuses it: after a warm-up, a stream of
// such elements needs no allocation (here every allocation fails), while an
// element of another size still needs one (-4, and the ring is unchanged).
// Destroying a ring that holds elements and handed-back blocks frees them all
// (the leak check of the sanitizer builds). Lock-free and thread-safe mode hand
// blocks back alike (one thread here, so the thread-safe hand-back never loses
// its one try to another thread).
class RingHandBack : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, RingHandBack, testing::Values(Mode::lock_free, Mode::thread_safe),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

TEST_P(RingHandBack, LongElementsReuseTheBlocksTheTakerHandsBack) {
    Ring rq = make_ring(GetParam(), 16);
    auto pass_through = [&](uint64_t first, uint64_t count, size_t len) {
        for (uint64_t seq = first; seq < first + count; ++seq) {
            ASSERT_EQ(join(rq.get(), element(seq, len)), 0) << seq;
            const auto [rc, bytes] = try_get(rq.get());
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(bytes, element(seq, len));
        }
    };
    pass_through(0, 100, 64);
    __TARN_rq_test_fail_next_allocs(1 << 30);
    pass_through(100, 100, 64);
    pass_through(200, 100, 57); // the same 64-byte blocks
    EXPECT_EQ(join(rq.get(), element(300, 200)), -4);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
    __TARN_rq_test_fail_next_allocs(0);

    for (uint64_t seq = 0; seq < 16; ++seq) ASSERT_EQ(join(rq.get(), element(seq, mixed_length(seq))), 0);
    for (uint64_t seq = 0; seq < 8; ++seq) ASSERT_EQ(try_get(rq.get()).second, element(seq, mixed_length(seq)));
}

} // namespace
