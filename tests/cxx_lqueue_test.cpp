// tarn::lqueue: what the C++ owner adds over the C queue: creation without and with
// exceptions, ownership and moves, the release callable of destroy, the buffer, string
// and span forms, and the test callable of detect_get_head with its exceptions.
#include <tarn/lqueue.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarn::status;

// A release callable that records what it is given and how many copies of it live.
struct Recorder {
    std::vector<std::string> *seen;
    std::shared_ptr<int> alive;
    void operator()(std::string_view element) const { seen->emplace_back(element); }
};

TEST(CxxLqueueOwnership, DestructorHandsWhatRemainsToOnDestroyFrontToBack) {
    std::vector<std::string> seen;
    auto alive = std::make_shared<int>(0);
    {
        tarn::lqueue q(true, 0, Recorder{&seen, alive});
        ASSERT_EQ(q.join_tail("b"), status::ok);
        ASSERT_EQ(q.join_tail(std::string("c\0d", 3)), status::ok);
        ASSERT_EQ(q.join_head("a"), status::ok);
        EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", std::string("c\0d", 3)}));
    EXPECT_EQ(alive.use_count(), 1); // the owner's copy went with the queue
}

TEST(CxxLqueueOwnership, MovesCarryTheQueueAndItsRelease) {
    std::vector<std::string> first, second;
    tarn::result<tarn::lqueue> a = tarn::lqueue::create(true, 0, Recorder{&first, nullptr});
    tarn::result<tarn::lqueue> b = tarn::lqueue::create(false, 0, Recorder{&second, nullptr});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->join_tail("from a"), status::ok);
    ASSERT_EQ(b->join_tail("from b"), status::ok);

    tarn::lqueue moved(std::move(*a));
    EXPECT_FALSE(*a);
    EXPECT_EQ(a->join_tail("x"), status::invalid_argument);
    EXPECT_EQ(a->try_get_head(8).status(), status::invalid_argument);
    EXPECT_EQ(a->size(), 0u);
    EXPECT_EQ(moved.size(), 1u);

    moved = std::move(*b); // destroys the queue it held, through that queue's release
    EXPECT_EQ(first, std::vector<std::string>{"from a"});
    EXPECT_TRUE(second.empty());
    moved.reset();
    EXPECT_EQ(second, std::vector<std::string>{"from b"});
    EXPECT_FALSE(moved);
}

TEST(CxxLqueueOwnership, CreateReportsAndConstructorThrowsNothingOnSuccess) {
    tarn::result<tarn::lqueue> made = tarn::lqueue::create();
    ASSERT_TRUE(made);
    EXPECT_NE(made->native_handle(), nullptr);
    EXPECT_NO_THROW(tarn::lqueue(false, 4));
}

TEST(CxxLqueueElements, BufferStringAndSpanFormsCopyOut) {
    tarn::lqueue q(true, 0);
    ASSERT_EQ(q.join_tail("hello"), status::ok);
    ASSERT_EQ(q.join_tail("world!"), status::ok);

    char small[3];
    EXPECT_EQ(q.try_get_head(small).status(), status::length_error);  // stays queued
    EXPECT_EQ(q.try_read_head(4).status(), status::invalid_argument); // a read says -2 for a short buffer
    EXPECT_EQ(q.size(), 2u);

    char buf[16];
    tarn::result<std::size_t> n = q.read_head(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello");
    EXPECT_EQ(q.get_head(5).value_or(""), "hello"); // a string exactly as long as the element
    EXPECT_EQ(q.mem_used_exactly().value_or(0), 6u);
#ifdef TARN_CXX_HAS_SPAN
    std::byte bytes[8];
    tarn::result<std::size_t> m = q.get_tail(std::span<std::byte>(bytes));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), *m), "world!");
    const std::byte raw[2] = {std::byte{0}, std::byte{0xFF}};
    ASSERT_EQ(q.join_tail(std::span<const std::byte>(raw)), status::ok);
    EXPECT_EQ(q.get_head(2).value_or(""), std::string("\0\xFF", 2));
#else
    EXPECT_EQ(q.get_tail(64).value_or(""), "world!");
#endif
    EXPECT_EQ(q.try_get_head(buf).status(), status::empty);
    EXPECT_EQ(q.size_exactly().value_or(99), 0u);
}

TEST(CxxLqueueElements, StatusesOfFullAndBadInput) {
    tarn::lqueue q(true, 1);
    EXPECT_EQ(q.try_join_tail(""), status::invalid_argument);
    ASSERT_EQ(q.try_join_tail("x"), status::ok);
    EXPECT_EQ(q.try_join_head("y"), status::full);
    const char byte = 'z';
    const tarn::bytes_view huge(&byte, static_cast<std::size_t>(INT64_MAX) + 1); // refused by length, never read
    EXPECT_EQ(q.try_join_tail(huge), status::invalid_argument);
}

TEST(CxxLqueueDetect, TakesWhatTheTestAcceptsAndLeavesTheRest) {
    tarn::lqueue q(true, 0);
    ASSERT_EQ(q.join_tail("keep"), status::ok);
    char buf[8];
    std::string shown;
    auto left = q.detect_get_head(
        [&](std::string_view e) {
            shown = std::string(e);
            return false;
        },
        buf);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_EQ(shown, "keep");
    EXPECT_EQ(q.size(), 1u);

    char tiny[2];
    EXPECT_EQ(q.detect_get_head([](std::string_view) { return true; }, tiny).status(), status::length_error);
    auto taken = q.detect_get_head([](std::string_view e) { return e == "keep"; }, buf);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, std::optional<std::size_t>(4));
    EXPECT_EQ(std::string(buf, 4), "keep");
    EXPECT_EQ(q.detect_get_head([](std::string_view) { return true; }, buf).status(), status::empty);
}

TEST(CxxLqueueDetect, ThrowingTestLeavesTheElementAndRethrows) {
    tarn::lqueue q(true, 0);
    ASSERT_EQ(q.join_tail("x"), status::ok);
    char buf[4];
    EXPECT_THROW((void)q.detect_get_head([](std::string_view) -> bool { throw std::runtime_error("test"); }, buf),
                 std::runtime_error);
    // The mutex was released and the element left: a try form gets it at once.
    EXPECT_EQ(q.try_get_head(buf).value_or(0), 1u);
}

} // namespace
