// tarn/detail/timeout.hpp - a std::chrono duration as the microsecond timeout of the
// C timed forms.
//
// Rounded up, so that a timed form never gives up before the time asked for. A
// duration of zero or less tests once without sleeping, as std::condition_variable's
// wait_for does; one too long to count in 63-bit microseconds (such as
// std::chrono::microseconds::max() or hours::max()) waits without limit.
#ifndef TARN_DETAIL_TIMEOUT_HPP
#define TARN_DETAIL_TIMEOUT_HPP

#include <chrono>
#include <cstdint>

namespace tarn::detail {

// The C forms' "wait without limit".
inline constexpr std::int64_t kNoTimeLimitUs = -1;

template <class Rep, class Period>
constexpr std::int64_t timeout_us(std::chrono::duration<Rep, Period> d) noexcept {
    using std::chrono::microseconds;
    if (d <= d.zero()) return 0;
    // Compared in floating point so that no integer conversion can overflow first.
    const std::chrono::duration<long double, std::micro> as_us = d;
    if (as_us.count() >= static_cast<long double>(microseconds::max().count())) return kNoTimeLimitUs;
    return std::chrono::ceil<microseconds>(d).count();
}

} // namespace tarn::detail

#endif // TARN_DETAIL_TIMEOUT_HPP
