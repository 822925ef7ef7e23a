// tarn::ring_queue: what the C++ owner adds over the C ring: the options builder for
// every mode and its errors, the throwing constructor, ownership and moves, and the
// release callable of destroy.
#include <tarn/ring_queue.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tarn::status;

enum class Mode { thread_safe, lock_free, unsynchronised };

// The setters change o in place, so their results can be dropped here and the finished options
// returned by value.
tarn::ring_queue_options options_for(Mode mode) {
    tarn::ring_queue_options o = tarn::ring_queue::options();
    switch (mode) {
        case Mode::thread_safe:
            o.thread_safe();
            break;
        case Mode::lock_free:
            o.lock_free();
            break;
        case Mode::unsynchronised:
            o.unsynchronised();
            break;
    }
    return o;
}

class CxxRingModes : public ::testing::TestWithParam<Mode> {};

TEST_P(CxxRingModes, BuilderSetsCapacityAndFixedSize) {
    // options_for returns a temporary that lives to the end of this full expression, so it still
    // exists when the chained build() uses it.
    tarn::result<tarn::ring_queue> rq = std::move(options_for(GetParam()).capacity(2).fixed_element_size(16)).build();
    ASSERT_TRUE(rq) << tarn::to_string(rq.status());
    // One byte over the fixed size of 16 is refused and takes no place: the next two joins still
    // fit in a capacity of 2.
    EXPECT_EQ(rq->try_join(std::string(17, 'x')), status::length_error);
    ASSERT_EQ(rq->try_join("one"), status::ok);
    ASSERT_EQ(rq->try_join(std::string(16, 'y')), status::ok);
    EXPECT_EQ(rq->try_join("three"), status::full);
    EXPECT_EQ(rq->size(), 2u);
    // A read leaves the element in the ring: the try_get into buf still finds the three bytes of
    // "one".
    EXPECT_EQ(rq->try_read(8).value_or(""), "one");
    char buf[32];
    EXPECT_EQ(rq->try_get(buf).value_or(0), 3u);
    EXPECT_EQ(rq->try_get(16).value_or(""), std::string(16, 'y'));
    EXPECT_EQ(rq->try_get(buf).status(), status::empty);
}

INSTANTIATE_TEST_SUITE_P(AllModes, CxxRingModes,
                         ::testing::Values(Mode::thread_safe, Mode::lock_free, Mode::unsynchronised),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             switch (info.param) {
                                 case Mode::thread_safe:
                                     return "ThreadSafe";
                                 case Mode::lock_free:
                                     return "LockFree";
                                 case Mode::unsynchronised:
                                     return "Unsynchronised";
                             }
                             // Not reached for the three modes; it gives the lambda a result for a
                             // value outside the enum.
                             return "Unknown";
                         });

TEST(CxxRingBuilder, RefusesValuesThatCannotMakeARing) {
    EXPECT_EQ(tarn::ring_queue::options().capacity(0).build().status(), status::invalid_argument);
    EXPECT_EQ(tarn::ring_queue::options().capacity(-1).build().status(), status::invalid_argument);
    EXPECT_EQ(tarn::ring_queue::options().fixed_element_size(-1).build().status(), status::invalid_argument);
    // Options serve for one build: the second call gets invalid_argument although the same
    // capacity was accepted just before.
    tarn::ring_queue_options once = tarn::ring_queue::options();
    ASSERT_TRUE(once.capacity(1).build());
    EXPECT_EQ(once.build().status(), status::invalid_argument);
}

TEST(CxxRingBuilder, ThrowingConstructorThrowsTheBuildStatus) {
    try {
        tarn::ring_queue rq(tarn::ring_queue::options().capacity(0));
        FAIL() << "no exception";
    } catch (const tarn::error &e) {
        EXPECT_EQ(e.code(), status::invalid_argument);
    }
}

TEST(CxxRingOwnership, DestroyHandsWhatRemainsOldestFirstThenDropsTheCallable) {
    std::vector<std::string> seen;
    // The use count shows whether the callable is alive: this owner and the one in its capture
    // make 2 while the ring lives, and 1 again once the callable is dropped.
    auto alive = std::make_shared<int>(0);
    {
        tarn::ring_queue rq(tarn::ring_queue::options().capacity(4).on_destroy(
            [&seen, alive](std::string_view e) { seen.emplace_back(e); }));
        EXPECT_EQ(alive.use_count(), 2);
        for (const char *e : {"a", "bb", "a longer element"}) ASSERT_EQ(rq.join(e), status::ok);
        // "a" leaves the ring through get, so the release sees just the two elements that remain.
        EXPECT_EQ(rq.get(8).value_or(""), "a");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"bb", "a longer element"}));
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(CxxRingOwnership, MovesCarryTheQueueAndItsRelease) {
    // Declared before the queues so that they outlive them: the callables hold references and run
    // when a ring is destroyed.
    std::vector<std::string> first, second;
    tarn::ring_queue a(
        tarn::ring_queue::options().capacity(2).on_destroy([&](std::string_view e) { first.emplace_back(e); }));
    tarn::ring_queue b(
        tarn::ring_queue::options().capacity(2).on_destroy([&](std::string_view e) { second.emplace_back(e); }));
    ASSERT_EQ(a.join("a"), status::ok);
    ASSERT_EQ(b.join("b"), status::ok);
    tarn::ring_queue moved(std::move(a));
    // The moved-from owner is empty: it tests false and answers calls with invalid_argument.
    EXPECT_FALSE(a);
    EXPECT_EQ(a.join("x"), status::invalid_argument);
    EXPECT_EQ(a.try_get(4).status(), status::invalid_argument);
    // Assigning over an owner destroys the ring it held, which still has "a", so first fills here;
    // the ring of b and its callable now belong to moved.
    moved = std::move(b);
    EXPECT_EQ(first, std::vector<std::string>{"a"});
    // reset() destroys at once, so second can be checked while moved is still in scope.
    moved.reset();
    EXPECT_EQ(second, std::vector<std::string>{"b"});
}

TEST(CxxRingOwnership, ThrowingReleaseIsDroppedAndDestroyGoesOn) {
    int calls = 0;
    {
        tarn::ring_queue rq(tarn::ring_queue::options().capacity(4).on_destroy([&](std::string_view) {
            ++calls;
            // A throw ends just this one call: the count of 3 shows that the later elements were
            // still handed over.
            throw std::runtime_error("release");
        }));
        for (const char *e : {"1", "2", "3"}) ASSERT_EQ(rq.join(e), status::ok);
    }
    EXPECT_EQ(calls, 3);
}

} // namespace
