// The C++ interface's shared pieces: status mapping and texts, result, byte views,
// timeout conversion and the owner of a kept callable.
#include <tarn/tarn.hpp>
#include <tarn/detail/timeout.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

using tarn::status;

// Checks the small types and conversions under the C++ interface without creating a queue or a
// table. C return codes become status values, durations become whole microseconds, and results and
// callables pass ownership on by move. The tests share no state and can run in any order.
TEST(CxxStatus, QueueCodesMapToTheirStatus) {
    struct Case {
        int code;
        status expected;
    };
    // The last two rows lie outside the known codes: an unknown negative and a positive number
    // both fall back to error.
    const Case cases[] = {{0, status::ok},
                          {-1, status::error},
                          {-2, status::invalid_argument},
                          {-3, status::full},
                          {-4, status::out_of_memory},
                          {-5, status::empty},
                          {-6, status::length_error},
                          {-7, status::lock_error},
                          {-8, status::timeout},
                          {-9, status::closed},
                          {-10, status::error},
                          {1, status::error}};
    for (const Case &c : cases) EXPECT_EQ(tarn::detail::queue_status(c.code), c.expected) << c.code;
}

// The two families use the same numbers differently, so each has its own mapping: -5 is empty for
// a queue but key_exists here, and -9 is closed there but a plain error here.
TEST(CxxStatus, HashTableCodesMapToTheirStatus) {
    struct Case {
        int code;
        status expected;
    };
    // A positive code such as 7 counts as ok, because a successful add returns 1 or more.
    const Case cases[] = {{0, status::ok},          {7, status::ok},
                          {-1, status::error},      {-2, status::invalid_argument},
                          {-3, status::full},       {-4, status::out_of_memory},
                          {-5, status::key_exists}, {-6, status::key_not_found},
                          {-7, status::empty_key},  {-8, status::lock_error},
                          {-9, status::error}};
    for (const Case &c : cases) EXPECT_EQ(tarn::detail::htable_status(c.code), c.expected) << c.code;
}

TEST(CxxStatus, EveryStatusHasItsOwnText) {
    std::set<std::string> texts;
    // The walk needs consecutive enumerators with stopped as the last; a status placed after it
    // would go unchecked.
    for (int s = static_cast<int>(status::ok); s <= static_cast<int>(status::stopped); ++s) {
        const char *text = tarn::to_string(static_cast<status>(s));
        // An assertion that ends the test, since building a std::string from null is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text), "unknown status") << s;
        texts.insert(text);
    }
    // The set drops repeated texts, so the size matches only if all differ.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(status::stopped) + 1);
    EXPECT_STREQ(tarn::to_string(status::closed), "queue closed");
    EXPECT_STREQ(tarn::error(status::timeout).what(), "timeout");
    EXPECT_EQ(tarn::error(status::full).code(), status::full);
}

TEST(CxxResult, HoldsAMoveOnlyValueOrAStatus) {
    tarn::result<std::unique_ptr<int>> value(std::make_unique<int>(7));
    ASSERT_TRUE(value);
    EXPECT_EQ(value.status(), status::ok);
    EXPECT_EQ(**value, 7);
    // The move turns the result into an rvalue, so the pointer is moved out; a unique_ptr cannot
    // be copied.
    std::unique_ptr<int> taken = *std::move(value);
    EXPECT_EQ(*taken, 7);

    tarn::result<int> none(status::empty);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none.status(), status::empty);
    EXPECT_EQ(none.value_or(-1), -1);
}

TEST(CxxBytes, ViewsCoverStringsPointersAndSpans) {
    // The explicit length keeps the zero byte; without it the string would end after "a".
    const std::string s("a\0b", 3);
    EXPECT_EQ(tarn::bytes_view(s).size(), 3u);     // embedded zero bytes count
    EXPECT_EQ(tarn::bytes_view("abc").size(), 3u); // no terminator
    const int word = 5;
    const tarn::bytes_view raw(&word, sizeof word);
    // The view refers to the caller's object and copies nothing, so that object must outlive it.
    EXPECT_EQ(raw.data(), &word);
    EXPECT_EQ(raw.size(), sizeof word);
    char array[24];
    EXPECT_EQ(tarn::buffer(array).size(), sizeof array);
#ifdef TARN_CXX_HAS_SPAN
    std::byte bytes[6] = {};
    EXPECT_EQ(tarn::bytes_view(std::span<const std::byte>(bytes)).size(), 6u);
    EXPECT_EQ(tarn::bytes_view(std::span<std::byte>(bytes)).size(), 6u);
    EXPECT_EQ(tarn::buffer(std::span<std::byte>(bytes)).data(), bytes);
#endif
}

TEST(CxxTimeout, DurationsBecomeMicrosecondsRoundedUp) {
    using namespace std::chrono;
    using tarn::detail::timeout_us;
    EXPECT_EQ(timeout_us(nanoseconds(0)), 0);
    EXPECT_EQ(timeout_us(milliseconds(-5)), 0); // never "no limit" by accident
    EXPECT_EQ(timeout_us(nanoseconds(1)), 1);
    // 1.5 us becomes 2: rounding up keeps a wait from being shorter than asked.
    EXPECT_EQ(timeout_us(nanoseconds(1500)), 2);
    EXPECT_EQ(timeout_us(microseconds(7)), 7);
    EXPECT_EQ(timeout_us(seconds(3)), 3'000'000);
    EXPECT_EQ(timeout_us(duration<double, std::milli>(0.0005)), 1);
    // Values too large to represent are capped at the no-limit value instead of wrapping round.
    EXPECT_EQ(timeout_us(microseconds::max()), tarn::detail::kNoTimeLimitUs);
    EXPECT_EQ(timeout_us(hours::max()), tarn::detail::kNoTimeLimitUs); // no overflow on the way
    EXPECT_EQ(timeout_us(hours(24 * 365)), 24LL * 365 * 3600 * 1'000'000);
}

TEST(CxxTimeout, PeriodsThatAreNoWholeMicrosecondsRoundUpWithoutOverflow) {
    using namespace std::chrono;
    using tarn::detail::timeout_us;
    using thirds = duration<long long, std::ratio<1, 3>>;
    using frames = duration<long long, std::ratio<1001, 30000>>; // NTSC video frames
    // A third of a second is 333333.33 us, hence 333334.
    EXPECT_EQ(timeout_us(thirds(1)), 333'334);
    EXPECT_EQ(timeout_us(thirds(3)), 1'000'000);
    EXPECT_EQ(timeout_us(frames(30)), 1'001'000);
    // Far below the 63-bit limit, but the integer steps of a conversion would overflow.
    EXPECT_EQ(timeout_us(thirds(10'000'000'000'000LL)), 3'333'333'333'333'333'334LL);
    // Even with the factor reduced to 100100/3, the product is about 1.0e19, above the signed
    // 64-bit maximum of about 9.2e18, although the quotient fits.
    EXPECT_EQ(timeout_us(frames(100'000'000'000'000LL)), 3'336'666'666'666'666'667LL);
    // 5536880307650142857.14 us: more digits than a long double's 64-bit mantissa keeps
    using sevenths = duration<long long, std::ratio<1, 7>>;
    // Between 2^62 and 2^63 such a long double moves in steps of 0.5, so the .14 would vanish and
    // the result end in 857.
    EXPECT_EQ(timeout_us(sevenths(38'758'162'153'551LL)), 5'536'880'307'650'142'858LL);
    EXPECT_EQ(timeout_us(thirds::max()), tarn::detail::kNoTimeLimitUs);
}

TEST(CxxCallable, OwnsItsCopyAndReleasesItOnce) {
    // The use count tells how many copies of the lambda are alive, each holding one reference
    // beside this one.
    auto token = std::make_shared<int>(0);
    {
        auto fn = tarn::detail::unique_callable<int(int)>::make([token](int x) { return x + ++*token; });
        ASSERT_TRUE(fn);
        EXPECT_EQ(token.use_count(), 2);
        tarn::detail::unique_callable<int(int)> moved(std::move(fn));
        EXPECT_FALSE(fn);
        // The call raises the shared number from 0 to 1, giving 10 + 1; the next call, through
        // other, gives 10 + 2.
        EXPECT_EQ(moved(10), 11);
        // Still 2: the move handed the callable over without leaving a second copy.
        EXPECT_EQ(token.use_count(), 2);
        tarn::detail::unique_callable<int(int)> other;
        other = std::move(moved);
        EXPECT_EQ(other(10), 12);
    }
    // Leaving the scope destroyed the last owner, so only the test's own reference remains.
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
