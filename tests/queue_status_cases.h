// One table of every queue status code and its text, checked against the
// strerror function of each queue: each queue's test program instantiates
// QueueStatusText with its own function.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <tuple>

namespace queue_test {

using StrerrorFn = const char *(*)(int);

struct StatusCase {
    int code;
    const char *text;
};
inline void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.code; }

inline constexpr StatusCase kStatusCases[] = {
    {0, "success"},
    {-1, "general error"},
    {-2, "arguments error"},
    {-3, "queue number full"},
    {-4, "queue memory full"},
    {-5, "queue empty"},
    {-6, "length error"},
    {-7, "get lock error"},
    {-8, "get lock timeout"},
    {-9, "queue closed"},
    {1, "Invalid error num"},
    {-10, "Invalid error num"},
    {INT_MIN, "Invalid error num"},
    {INT_MAX, "Invalid error num"},
};

using StatusParam = std::tuple<StrerrorFn, StatusCase>;
class QueueStatusText : public ::testing::TestWithParam<StatusParam> {};

// Test names by code: Code0, CodeMinus9, ...
inline std::string StatusCaseName(const ::testing::TestParamInfo<StatusParam> &info) {
    const int code = std::get<1>(info.param).code;
    if (code == INT_MIN) return "CodeIntMin";
    return code < 0 ? "CodeMinus" + std::to_string(-code) : "Code" + std::to_string(code);
}

TEST_P(QueueStatusText, CodeHasItsText) {
    const auto [strerror_fn, c] = GetParam();
    EXPECT_STREQ(strerror_fn(c.code), c.text);
}

} // namespace queue_test
