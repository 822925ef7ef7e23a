// tarn/bytes.hpp - the byte strings that go in (tarn::bytes_view) and the caller's
// buffers that come back filled (tarn::buffer).
//
// Keys and elements are bytes with a length, never text with a terminator: a
// bytes_view is made from anything that converts to std::string_view, from a
// pointer and a size, and under C++20 from a std::span of bytes. A buffer is
// writable memory with its size, made from a pointer and a size, a byte-sized
// array, or under C++20 a std::span<std::byte>. Neither owns what it points to.
#ifndef TARN_BYTES_HPP
#define TARN_BYTES_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_span)
#include <span>
#define TARN_CXX_HAS_SPAN 1
#endif

#include "status.hpp"

namespace tarn {

class bytes_view {
  public:
    constexpr bytes_view() noexcept = default;
    constexpr bytes_view(const void *data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class S, std::enable_if_t<std::is_convertible_v<const S &, std::string_view>, int> = 0>
    constexpr bytes_view(const S &s) noexcept : bytes_view(std::string_view(s)) {}
    constexpr bytes_view(std::string_view s) noexcept : data_(s.data()), size_(s.size()) {}
#ifdef TARN_CXX_HAS_SPAN
    template <std::size_t N>
    constexpr bytes_view(std::span<const std::byte, N> s) noexcept : data_(s.data()), size_(s.size()) {}
    template <std::size_t N>
    constexpr bytes_view(std::span<std::byte, N> s) noexcept : data_(s.data()), size_(s.size()) {}
#endif

    constexpr const void *data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }

  private:
    const void *data_ = nullptr;
    std::size_t size_ = 0;
};

class buffer {
    template <class T>
    static constexpr bool is_byte_like = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                                         std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;

  public:
    constexpr buffer(void *data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class T, std::size_t N, std::enable_if_t<is_byte_like<T>, int> = 0>
    constexpr buffer(T (&array)[N]) noexcept : data_(array), size_(N) {}
#ifdef TARN_CXX_HAS_SPAN
    template <std::size_t N>
    constexpr buffer(std::span<std::byte, N> s) noexcept : data_(s.data()), size_(s.size()) {}
#endif

    constexpr void *data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }

  private:
    void *data_;
    std::size_t size_;
};

namespace detail {

// Runs take(buffer) -> result<size_t> on a string of max_len bytes and returns the
// string cut to the length taken. An allocation failure is status::out_of_memory,
// reported before anything is taken.
template <class Take>
result<std::string> take_string(std::size_t max_len, Take &&take) noexcept {
    std::string s;
    try {
        s.resize(max_len);
    } catch (...) {
        return status::out_of_memory;
    }
    result<std::size_t> got = take(buffer(s.data(), s.size()));
    if (!got) return got.status();
    s.resize(*got);
    return result<std::string>(std::move(s));
}

} // namespace detail
} // namespace tarn

#endif // TARN_BYTES_HPP
