// tarn/detail/timeout.hpp - a std::chrono duration as the microsecond timeout of the
// C timed forms.
//
// Rounded up, so that a timed form never gives up before the time asked for. A
// duration of zero or less tests once without sleeping, as std::condition_variable's
// wait_for does; one too long to count in 63-bit microseconds (tarn::no_time_limit,
// std::chrono::microseconds::max(), hours::max()) waits without limit.
#ifndef TARN_DETAIL_TIMEOUT_HPP
#define TARN_DETAIL_TIMEOUT_HPP

#include <chrono>
#include <cstdint>

namespace tarn::detail {

// The C forms' "wait without limit".
inline constexpr std::int64_t kNoTimeLimitUs = -1;

// A C timed form with its timeout bound: called with the other arguments of the C
// function, it passes the timeout last.
template <auto TimedFn>
struct timed_call {
    std::int64_t timeout_us;
    template <class... Args>
    int operator()(Args... args) const noexcept {
        return TimedFn(args..., timeout_us);
    }
};

template <class Rep, class Period>
constexpr std::int64_t timeout_us(std::chrono::duration<Rep, Period> d) noexcept {
    using std::chrono::microseconds;
    if (d <= d.zero()) return 0;
    // Compared in floating point so that no integer conversion can overflow first.
    const std::chrono::duration<long double, std::micro> as_us = d;
    if (as_us.count() >= static_cast<long double>(microseconds::max().count())) return kNoTimeLimitUs;
    // Rounded up from the same value: std::chrono::ceil would convert a count of a
    // period such as 1/3 s by multiplying first, which can overflow although the
    // result fits. The long double holds every 64-bit count exactly.
    const auto whole = static_cast<std::int64_t>(as_us.count());
    return whole < as_us.count() ? whole + 1 : whole;
}

} // namespace tarn::detail

namespace tarn {

// A timeout that the timed forms wait without limit for (any longer one does too).
inline constexpr std::chrono::microseconds no_time_limit = std::chrono::microseconds::max();

} // namespace tarn

#endif // TARN_DETAIL_TIMEOUT_HPP
