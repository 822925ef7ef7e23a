// tarn/lqueue.hpp - C++ owner of a double-ended list queue of byte strings (TARN_lqueue.h).
//
//   tarn::lqueue q(true, 1024);                // thread-safe, at most 1024 elements; throws on failure
//   (void)q.join_tail("hello");
//   char buf[64];
//   if (tarn::result<std::size_t> n = q.get_head(buf)) use(buf, *n);
//   if (tarn::result<std::string> s = q.try_get_head(64)) use(*s);
//
// tarn::lqueue owns one TARN_lqueue_handle and destroys it in its destructor, handing
// every element still queued to the release callable it was created with. It is
// move-only; an empty owner (default-constructed, moved from or reset) holds no queue and
// its operations return status::invalid_argument. A thread-safe queue's owner may be used
// by many threads at once; moving, assigning or destroying it must wait until no other
// thread uses or waits on it.
//
// Every operation copies: a join copies the caller's bytes in, a get or read copies the
// element out into the caller's buffer (or into a string of at most the given length).
// The plain forms wait as the C functions do (once; see TARN_lqueue.h), the try_ forms
// never wait, the timed_ forms wait until they succeed or a std::chrono timeout passes;
// close() shuts the queue down and wakes every waiter.
//
// Nothing here throws except the throwing constructors (tarn::error) and a
// detect_get_head test callable, whose exception is caught before it reaches the library
// (the element is left queued) and rethrown once the library has returned.
#ifndef TARN_LQUEUE_HPP
#define TARN_LQUEUE_HPP

#include <TARN_lqueue.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bytes.hpp"
#include "detail/queue_common.hpp"
#include "detail/timeout.hpp"
#include "detail/unique_handle.hpp"
#include "status.hpp"

namespace tarn {

namespace detail {
// Destroys a list queue, handing what remains to on_destroy when there is one.
inline void destroy_lqueue(TARN_lqueue_handle *h, queue_release &on_destroy) noexcept {
    TARN_lqueue_destroy(h, on_destroy ? &release_trampoline : nullptr, &on_destroy);
}
} // namespace detail

class lqueue {
  public:
    lqueue() noexcept = default;
    // A new queue, or throws tarn::error(status::out_of_memory). max_elem_num 0 means no
    // limit. on_destroy, when given, is called as on_destroy(std::string_view element) for
    // every element still queued when the queue is destroyed.
    explicit lqueue(bool thread_safe, std::int64_t max_elem_num = 0)
        : lqueue(made_or_throw(create(thread_safe, max_elem_num))) {}
    template <class F>
    lqueue(bool thread_safe, std::int64_t max_elem_num, F &&on_destroy)
        : lqueue(made_or_throw(create(thread_safe, max_elem_num, std::forward<F>(on_destroy)))) {}

    // The same without exceptions: the queue, or status::out_of_memory.
    static result<lqueue> create(bool thread_safe = true, std::int64_t max_elem_num = 0) noexcept {
        TARN_lqueue_handle *h = TARN_lqueue_create(thread_safe ? 1 : 0, max_elem_num);
        if (!h) return status::out_of_memory;
        return lqueue(h, detail::queue_release());
    }
    template <class F>
    static result<lqueue> create(bool thread_safe, std::int64_t max_elem_num, F &&on_destroy) {
        detail::queue_release release = detail::queue_release::make(std::forward<F>(on_destroy));
        if (!release) return status::out_of_memory;
        TARN_lqueue_handle *h = TARN_lqueue_create(thread_safe ? 1 : 0, max_elem_num);
        if (!h) return status::out_of_memory;
        return lqueue(h, std::move(release));
    }

    lqueue(lqueue &&) noexcept = default;
    lqueue &operator=(lqueue &&) noexcept = default; // destroys the queue it held first

    explicit operator bool() const noexcept { return h() != nullptr; }
    TARN_lqueue_handle *native_handle() const noexcept { return h(); }

    // Destroys the queue now, handing what remains to on_destroy; the owner is empty after.
    void reset() noexcept { own_.reset(); }

    // Joins a copy of element at the front (head) or back (tail): ok, full, out_of_memory,
    // lock_error, invalid_argument (no queue or an empty element).
    status join_head(bytes_view element) noexcept { return join_with(element, TARN_lqueue_join_head); }
    status join_tail(bytes_view element) noexcept { return join_with(element, TARN_lqueue_join_tail); }
    status try_join_head(bytes_view element) noexcept { return join_with(element, TARN_lqueue_try_join_head); }
    status try_join_tail(bytes_view element) noexcept { return join_with(element, TARN_lqueue_try_join_tail); }

    // Takes the front (head) or back (tail) element into out; the value is its length.
    // empty, length_error (out is too short: the element stays), lock_error,
    // invalid_argument. With a length instead of a buffer, the element comes back as a
    // string of at most that many bytes.
    result<std::size_t> get_head(buffer out) noexcept { return take_with(out, TARN_lqueue_get_head); }
    result<std::size_t> get_tail(buffer out) noexcept { return take_with(out, TARN_lqueue_get_tail); }
    result<std::size_t> try_get_head(buffer out) noexcept { return take_with(out, TARN_lqueue_try_get_head); }
    result<std::size_t> try_get_tail(buffer out) noexcept { return take_with(out, TARN_lqueue_try_get_tail); }
    result<std::string> get_head(std::size_t max_len) noexcept { return as_string(max_len, &lqueue::get_head); }
    result<std::string> get_tail(std::size_t max_len) noexcept { return as_string(max_len, &lqueue::get_tail); }
    result<std::string> try_get_head(std::size_t max_len) noexcept { return as_string(max_len, &lqueue::try_get_head); }
    result<std::string> try_get_tail(std::size_t max_len) noexcept { return as_string(max_len, &lqueue::try_get_tail); }

    // Copies the front element into out and leaves it queued; results as for the C
    // functions (the waiting form reports a failed wait, or an empty queue without
    // locking, as error).
    result<std::size_t> read_head(buffer out) noexcept { return take_with(out, TARN_lqueue_read_head); }
    result<std::size_t> try_read_head(buffer out) noexcept { return take_with(out, TARN_lqueue_try_read_head); }
    result<std::string> read_head(std::size_t max_len) noexcept { return as_string(max_len, &lqueue::read_head); }
    result<std::string> try_read_head(std::size_t max_len) noexcept {
        return as_string(max_len, &lqueue::try_read_head);
    }

    // Timed forms: as the plain forms, but they wait until they succeed or the timeout
    // passes (rounded up to microseconds, on the monotonic clock), testing again after
    // every wake-up, and then return status::timeout. A timeout of zero or less tests
    // once without sleeping; tarn::no_time_limit waits without limit. On a queue created
    // without locking they act as the try_ forms at once.
    template <class Rep, class Period>
    status timed_join_head(bytes_view element, std::chrono::duration<Rep, Period> timeout) noexcept {
        return join_with(element, detail::timed_call<TARN_lqueue_timed_join_head>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    status timed_join_tail(bytes_view element, std::chrono::duration<Rep, Period> timeout) noexcept {
        return join_with(element, detail::timed_call<TARN_lqueue_timed_join_tail>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::size_t> timed_get_head(buffer out, std::chrono::duration<Rep, Period> timeout) noexcept {
        return take_with(out, detail::timed_call<TARN_lqueue_timed_get_head>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::size_t> timed_get_tail(buffer out, std::chrono::duration<Rep, Period> timeout) noexcept {
        return take_with(out, detail::timed_call<TARN_lqueue_timed_get_tail>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::size_t> timed_read_head(buffer out, std::chrono::duration<Rep, Period> timeout) noexcept {
        return take_with(out, detail::timed_call<TARN_lqueue_timed_read_head>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::string> timed_get_head(std::size_t max_len, std::chrono::duration<Rep, Period> timeout) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return timed_get_head(b, timeout); });
    }
    template <class Rep, class Period>
    result<std::string> timed_get_tail(std::size_t max_len, std::chrono::duration<Rep, Period> timeout) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return timed_get_tail(b, timeout); });
    }
    template <class Rep, class Period>
    result<std::string> timed_read_head(std::size_t max_len, std::chrono::duration<Rep, Period> timeout) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return timed_read_head(b, timeout); });
    }

    // Closes the queue, from any thread: every waiter of every kind wakes; joins return
    // status::closed and store nothing; takers get what is still queued, then
    // status::closed at once. Idempotent; the owner still destroys the queue (handing
    // what remains to on_destroy).
    void close() noexcept {
        if (h()) TARN_lqueue_close(h());
    }
    bool is_closed() const noexcept { return h() && TARN_lqueue_is_closed(h()) == 1; }

    // Shows the front element to test(std::string_view) -> bool with the queue's locks held
    // and takes it into out when test says so. The value is the element's length when it
    // was taken, empty (std::nullopt) when test left it. empty, length_error (accepted but
    // longer than out: it stays), lock_error, invalid_argument. test must not call into
    // this queue.
    template <class F>
    result<std::optional<std::size_t>> detect_get_head(F &&test, buffer out) {
        struct frame {
            std::remove_reference_t<F> *test;
            bool accepted;
            std::exception_ptr pending;
        };
        if (!h()) return status::invalid_argument;
        frame fr{&test, false, nullptr};
        std::int64_t len = capacity_of(out);
        const int rc = TARN_lqueue_detect_get_head(h(), &detect_trampoline<frame>, out.data(), &len, &fr);
        if (fr.pending) std::rethrow_exception(fr.pending);
        if (rc != 0) return detail::queue_status(rc);
        if (!fr.accepted) return std::optional<std::size_t>();
        return std::optional<std::size_t>(static_cast<std::size_t>(len));
    }

    // Number of elements and their bytes, read without the locks (possibly out of date
    // while other threads work), or under both locks (lock_error when it cannot be taken).
    std::size_t size() const noexcept { return count_of(TARN_lqueue_get_count); }
    std::size_t mem_used() const noexcept { return count_of(TARN_lqueue_get_mem_used); }
    result<std::size_t> size_exactly() const noexcept { return exact_count_of(TARN_lqueue_get_count_exactly); }
    result<std::size_t> mem_used_exactly() const noexcept { return exact_count_of(TARN_lqueue_get_mem_used_exactly); }

  private:
    lqueue(TARN_lqueue_handle *h, detail::queue_release &&on_destroy) noexcept : own_(h, std::move(on_destroy)) {}

    static lqueue made_or_throw(result<lqueue> &&r) {
        if (!r) throw error(r.status());
        return std::move(*r);
    }

    static std::int64_t capacity_of(buffer b) noexcept {
        return b.size() > static_cast<std::size_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(b.size());
    }

    template <class Join>
    status join_with(bytes_view e, Join join) noexcept {
        if (!h() || e.size() > static_cast<std::size_t>(INT64_MAX)) return status::invalid_argument;
        return detail::queue_status(join(h(), e.data(), static_cast<std::int64_t>(e.size())));
    }
    template <class Take>
    result<std::size_t> take_with(buffer out, Take take) noexcept {
        if (!h()) return status::invalid_argument;
        std::int64_t len = capacity_of(out);
        const int rc = take(h(), out.data(), &len);
        if (rc != 0) return detail::queue_status(rc);
        return static_cast<std::size_t>(len);
    }
    result<std::string> as_string(std::size_t max_len, result<std::size_t> (lqueue::*take)(buffer)) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return (this->*take)(b); });
    }

    template <class Count>
    std::size_t count_of(Count count) const noexcept {
        const std::int64_t n = h() ? count(h()) : 0;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    template <class Count>
    result<std::size_t> exact_count_of(Count count) const noexcept {
        if (!h()) return status::invalid_argument;
        const std::int64_t n = count(h());
        if (n < 0) return status::lock_error;
        return static_cast<std::size_t>(n);
    }

    template <class Frame>
    static int detect_trampoline(const void *data, std::int64_t len, void *arg) noexcept {
        auto *fr = static_cast<Frame *>(arg);
        try {
            fr->accepted = static_cast<bool>((*fr->test)(detail::element_of(data, len)));
        } catch (...) {
            fr->pending = std::current_exception();
            fr->accepted = false;
        }
        return fr->accepted ? 1 : 0;
    }

    TARN_lqueue_handle *h() const noexcept { return own_.get(); }

    detail::unique_handle<TARN_lqueue_handle, detail::queue_release, &detail::destroy_lqueue> own_;
};

} // namespace tarn

#endif // TARN_LQUEUE_HPP
