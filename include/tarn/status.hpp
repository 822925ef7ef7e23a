// tarn/status.hpp - status codes, a value-or-status result, and the exception of the
// throwing constructors, shared by every owner in namespace tarn.
//
// The C functions answer with int codes whose meaning depends on the family (-5 is
// "queue empty" for a queue but "key already present" for the hash table). The C++
// interface turns each into one tarn::status, so a caller compares against names
// that mean one thing. Nothing here allocates or throws, except the constructor of
// tarn::error, which only the throwing constructors of the owners create.
#ifndef TARN_STATUS_HPP
#define TARN_STATUS_HPP

#include <cassert>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarn {

// Result of an operation. The comment gives the C code each value comes from.
enum class [[nodiscard]] status : int{
    ok = 0,           // 0 (or a positive chain length from a hash-table add)
    error,            // -1: general error, refused option or mature, failed wait
    invalid_argument, // -2: null or oversized argument, or a handle not ready
    full,             // -3: queue or table holds as many elements as it may
    out_of_memory,    // -4: the copy could not be allocated; nothing changed
    empty,            // queue -5: nothing to take
    length_error,     // queue -6: element longer than the buffer or the fixed slot size
    lock_error,       // queue -7, hash table -8: the lock could not be taken
    timeout,          // queue -8: the deadline of a timed form passed
    closed,           // queue -9: the queue is closed (and, for takers, empty)
    key_exists,       // hash table -5: the key is already present, its data kept
    key_not_found,    // hash table -6: the key is not present
    empty_key,        // hash table -7: a key of length 0
    stopped,          // hash table -1 from iterate_bytime: the callback stopped the walk
};

// Constant text of a status; never null.
constexpr const char *to_string(status s) noexcept {
    switch (s) {
        case status::ok:
            return "success";
        case status::error:
            return "general error";
        case status::invalid_argument:
            return "invalid argument";
        case status::full:
            return "full";
        case status::out_of_memory:
            return "out of memory";
        case status::empty:
            return "queue empty";
        case status::length_error:
            return "length error";
        case status::lock_error:
            return "lock error";
        case status::timeout:
            return "timeout";
        case status::closed:
            return "queue closed";
        case status::key_exists:
            return "key already present";
        case status::key_not_found:
            return "key not found";
        case status::empty_key:
            return "empty key";
        case status::stopped:
            return "stopped by the callback";
    }
    return "unknown status";
}

// Thrown by the throwing constructors only (e.g. tarn::lqueue(true, 0)); the
// factories (create, build) return a tarn::result instead.
class error : public std::runtime_error {
  public:
    explicit error(tarn::status s) : std::runtime_error(to_string(s)), status_(s) {}
    tarn::status code() const noexcept { return status_; }

  private:
    tarn::status status_;
};

// A value, or the status that says why there is none (never status::ok then).
// Dereferencing an empty result is a precondition violation, as for std::optional;
// nothing here throws.
template <class T>
class [[nodiscard]] result {
  public:
    result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
    result(tarn::status s) noexcept : status_(s) { assert(s != tarn::status::ok); }

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return value_.has_value(); }
    // status::ok when a value is held.
    tarn::status status() const noexcept { return status_; }

    T &operator*() &noexcept {
        assert(has_value());
        return *value_;
    }
    const T &operator*() const &noexcept {
        assert(has_value());
        return *value_;
    }
    T &&operator*() &&noexcept {
        assert(has_value());
        return std::move(*value_);
    }
    T *operator->() noexcept {
        assert(has_value());
        return &*value_;
    }
    const T *operator->() const noexcept {
        assert(has_value());
        return &*value_;
    }

    template <class U>
    T value_or(U &&fallback) const & {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U &&fallback) && {
        return value_ ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::optional<T> value_;
    tarn::status status_ = tarn::status::ok;
};

namespace detail {

// Code of a list-queue or ring-queue call (both queues share their table of codes).
constexpr status queue_status(int code) noexcept {
    switch (code) {
        case 0:
            return status::ok;
        case -2:
            return status::invalid_argument;
        case -3:
            return status::full;
        case -4:
            return status::out_of_memory;
        case -5:
            return status::empty;
        case -6:
            return status::length_error;
        case -7:
            return status::lock_error;
        case -8:
            return status::timeout;
        case -9:
            return status::closed;
        default:
            return status::error;
    }
}

// Code of a hash-table call; a positive code (an add's chain length) is success.
constexpr status htable_status(int code) noexcept {
    if (code >= 0) return status::ok;
    switch (code) {
        case -2:
            return status::invalid_argument;
        case -3:
            return status::full;
        case -4:
            return status::out_of_memory;
        case -5:
            return status::key_exists;
        case -6:
            return status::key_not_found;
        case -7:
            return status::empty_key;
        case -8:
            return status::lock_error;
        default:
            return status::error;
    }
}

} // namespace detail
} // namespace tarn

#endif // TARN_STATUS_HPP
