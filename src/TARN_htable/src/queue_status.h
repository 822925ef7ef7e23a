// Status codes of the two queues (list queue and ring queue) and their texts.
// Each queue's source includes this header and gets its own copy of the table.
#pragma once

#include <array>

namespace tarn_queue {

// The codes every queue operation returns: 0 or one of the negatives below.
enum Status : int {
    kSuccess = 0,
    kGeneralError = -1,
    kArgumentsError = -2,
    kNumberFull = -3,
    kMemoryFull = -4,
    kEmpty = -5,
    kLengthError = -6,
    kLockError = -7,
    kLockTimeout = -8, // a timed wait reached its deadline
    kClosed = -9,      // the queue was closed: nothing joins, and nothing is left to take
};

// Text of code -i at index i.
inline constexpr std::array<const char *, 10> kStatusTexts = {
    "success",     "general error", "arguments error", "queue number full", "queue memory full",
    "queue empty", "length error",  "get lock error",  "get lock timeout",  "queue closed",
};
inline constexpr const char *kInvalidStatusText = "Invalid error num";

// The constant text for code; "Invalid error num" for anything outside 0..-9.
constexpr const char *status_text(int code) {
    if (code > 0 || code < -static_cast<int>(kStatusTexts.size() - 1)) return kInvalidStatusText;
    return kStatusTexts[static_cast<size_t>(-code)];
}

static_assert(status_text(-3)[6] == 'n' && status_text(-9)[6] == 'c' && status_text(1) == kInvalidStatusText &&
              status_text(-10) == kInvalidStatusText);

} // namespace tarn_queue
