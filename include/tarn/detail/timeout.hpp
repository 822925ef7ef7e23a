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
#include <ratio>
#include <type_traits>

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
    const std::int64_t limit = microseconds::max().count();
    if constexpr (std::is_integral_v<Rep>) {
        // Whole ticks: microseconds = ticks * num / den, rounded up, in 128 bits, so that
        // no step can overflow (std::chrono::ceil would multiply a count of a period such
        // as 1/3 s first, in the count's own type) and no step rounds (a long double
        // need not hold every 64-bit count).
        __extension__ typedef unsigned __int128 wide;
        using per_tick = std::ratio_divide<Period, std::micro>; // reduced, num > 0
        const wide ticks = static_cast<wide>(d.count());        // positive: < 2^64
        const wide us = (ticks * static_cast<wide>(per_tick::num) + static_cast<wide>(per_tick::den) - 1) /
                        static_cast<wide>(per_tick::den); // below 2^64 * 2^63 + 2^63
        return us >= static_cast<wide>(limit) ? kNoTimeLimitUs : static_cast<std::int64_t>(us);
    } else {
        // A floating count: compared in floating point, so that no integer conversion
        // can overflow first, and rounded up from the same value.
        const std::chrono::duration<long double, std::micro> as_us = d;
        if (as_us.count() >= static_cast<long double>(limit)) return kNoTimeLimitUs;
        const auto whole = static_cast<std::int64_t>(as_us.count());
        return whole < as_us.count() ? whole + 1 : whole;
    }
}

} // namespace tarn::detail

namespace tarn {

// A timeout that the timed forms wait without limit for (any longer one does too).
inline constexpr std::chrono::microseconds no_time_limit = std::chrono::microseconds::max();

} // namespace tarn

#endif // TARN_DETAIL_TIMEOUT_HPP
