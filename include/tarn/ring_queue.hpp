// tarn/ring_queue.hpp - C++ owner of a fixed-capacity ring queue of byte strings
// (TARN_ring_queue.h).
//
//   tarn::result<tarn::ring_queue> rq = tarn::ring_queue::options().capacity(4096).lock_free().build();
//   (void)rq->join("hello");                    // producer thread
//   char buf[64];
//   if (tarn::result<std::size_t> n = rq->get(buf)) use(buf, *n);   // consumer thread
//
// tarn::ring_queue owns one matured TARN_ring_queue_head and destroys it in its
// destructor, handing every element still stored to the on_destroy callable of its
// options. It is move-only; an empty owner (default-constructed, moved from or reset)
// holds no queue and its operations return status::invalid_argument. The owner may be
// used by threads exactly as its mode allows (thread-safe: any number; lock-free: one
// joining thread and one other taking thread; unsynchronised: one thread); moving,
// assigning or destroying it must wait until no other thread uses or waits on it.
//
// The plain forms wait as the C functions do (thread-safe: once; lock-free: polling),
// the try_ forms never wait, the timed_ forms wait until they succeed or a std::chrono
// timeout passes; close() shuts the queue down and wakes every waiter. Nothing here
// throws except the throwing constructor (tarn::error); an exception from on_destroy is
// dropped and destroy goes on.
#ifndef TARN_RING_QUEUE_HPP
#define TARN_RING_QUEUE_HPP

#include <TARN_ring_queue.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bytes.hpp"
#include "detail/queue_common.hpp"
#include "detail/timeout.hpp"
#include "detail/unique_handle.hpp"
#include "status.hpp"

namespace tarn {

namespace detail {
// Destroys a ring queue, handing what remains to on_destroy when there is one.
inline void destroy_ring_queue(TARN_ring_queue_head *h, queue_release &on_destroy) noexcept {
    TARN_ring_queue_destroy(h, on_destroy ? &release_trampoline : nullptr, &on_destroy);
}
} // namespace detail

class ring_queue;

// Options of a ring queue; ring_queue::options() makes one. An option not set keeps
// the library's default (thread-safe, 10000 elements, no fixed element size). build()
// moves on_destroy into the queue, so one options object builds one queue.
class ring_queue_options {
  public:
    ring_queue_options() noexcept = default;
    ring_queue_options(ring_queue_options &&) noexcept = default;
    ring_queue_options &operator=(ring_queue_options &&) noexcept = default;

    // Most elements the ring holds; below 1 is refused (a ring that holds nothing would
    // keep every waiting join waiting).
    ring_queue_options &capacity(int n) noexcept { return n < 1 ? fail(status::invalid_argument) : set(capacity_, n); }
    // Above 8: every slot owns a buffer of this many bytes and longer elements are
    // refused; 0 to 8 means no fixed size, below 0 is refused.
    ring_queue_options &fixed_element_size(int n) noexcept {
        return n < 0 ? fail(status::invalid_argument) : set(fixed_size_, n);
    }
    // Any number of threads (the default): joins claim their slots without a lock, takers
    // share one.
    ring_queue_options &thread_safe() noexcept { return mode(1, 0); }
    // One joining thread and one other taking thread, no lock.
    ring_queue_options &lock_free() noexcept { return mode(0, 1); }
    // One thread; the waiting forms never wait.
    ring_queue_options &unsynchronised() noexcept { return mode(0, 0); }
    // Called as on_destroy(std::string_view element) for every element still stored when
    // the queue is destroyed, oldest first.
    template <class F>
    ring_queue_options &on_destroy(F &&fn) {
        on_destroy_ = detail::queue_release::make(std::forward<F>(fn));
        return on_destroy_ ? *this : fail(status::out_of_memory);
    }

    // The matured queue, or why not: invalid_argument for a value the setters refused (or
    // options already built), error when the library refused an option or the mature,
    // out_of_memory when memory ran out.
    result<ring_queue> build() noexcept;

  private:
    ring_queue_options &set(std::optional<int> &field, int value) noexcept {
        field = value;
        return *this;
    }
    ring_queue_options &fail(status s) noexcept {
        if (error_ == status::ok) error_ = s;
        return *this;
    }
    ring_queue_options &mode(int thread_safe, int lock_free) noexcept {
        thread_safe_ = thread_safe;
        lock_free_ = lock_free;
        return *this;
    }

    std::optional<int> capacity_, fixed_size_, thread_safe_, lock_free_;
    detail::queue_release on_destroy_;
    status error_ = status::ok;
    bool built_ = false;
};

class ring_queue {
  public:
    ring_queue() noexcept = default;
    // Builds the queue or throws tarn::error with the status build() would return.
    explicit ring_queue(ring_queue_options &opts) : ring_queue(built_or_throw(opts.build())) {}
    explicit ring_queue(ring_queue_options &&opts) : ring_queue(opts) {}

    ring_queue(ring_queue &&) noexcept = default;
    ring_queue &operator=(ring_queue &&) noexcept = default; // destroys the queue it held first

    static ring_queue_options options() noexcept { return ring_queue_options(); }

    explicit operator bool() const noexcept { return h() != nullptr; }
    TARN_ring_queue_head *native_handle() const noexcept { return h(); }

    // Destroys the queue now, handing what remains to on_destroy; the owner is empty after.
    void reset() noexcept { own_.reset(); }

    // Appends a copy of element: ok, full, out_of_memory, length_error (longer than the
    // fixed element size), invalid_argument (no queue, an empty element or one of 2 GiB
    // or more). A join takes no lock, so it never gives lock_error.
    status join(bytes_view element) noexcept { return join_with(element, TARN_ring_queue_join); }
    status try_join(bytes_view element) noexcept { return join_with(element, TARN_ring_queue_try_join); }

    // Copies the oldest element into out; get removes it, read leaves it. The value is
    // its length. empty, length_error (out is too short: the element stays), lock_error,
    // invalid_argument. With a length instead of a buffer, the element comes back as a
    // string of at most that many bytes.
    result<std::size_t> get(buffer out) noexcept { return take_with(out, TARN_ring_queue_get); }
    result<std::size_t> try_get(buffer out) noexcept { return take_with(out, TARN_ring_queue_try_get); }
    result<std::size_t> read(buffer out) noexcept { return take_with(out, TARN_ring_queue_read); }
    result<std::size_t> try_read(buffer out) noexcept { return take_with(out, TARN_ring_queue_try_read); }
    result<std::string> get(std::size_t max_len) noexcept { return as_string(max_len, &ring_queue::get); }
    result<std::string> try_get(std::size_t max_len) noexcept { return as_string(max_len, &ring_queue::try_get); }
    result<std::string> read(std::size_t max_len) noexcept { return as_string(max_len, &ring_queue::read); }
    result<std::string> try_read(std::size_t max_len) noexcept { return as_string(max_len, &ring_queue::try_read); }

    // Timed forms: as the plain forms, but they wait until they succeed or the timeout
    // passes (rounded up to microseconds, on the monotonic clock), testing again after
    // every wake-up (a lock-free ring polls), and then return status::timeout. A timeout
    // of zero or less tests once without sleeping; tarn::no_time_limit waits without
    // limit. An unsynchronised ring acts as the try_ forms at once.
    template <class Rep, class Period>
    status timed_join(bytes_view element, std::chrono::duration<Rep, Period> timeout) noexcept {
        return join_with(element, detail::timed_call<TARN_ring_queue_timed_join>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::size_t> timed_get(buffer out, std::chrono::duration<Rep, Period> timeout) noexcept {
        return take_with(out, detail::timed_call<TARN_ring_queue_timed_get>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::size_t> timed_read(buffer out, std::chrono::duration<Rep, Period> timeout) noexcept {
        return take_with(out, detail::timed_call<TARN_ring_queue_timed_read>{detail::timeout_us(timeout)});
    }
    template <class Rep, class Period>
    result<std::string> timed_get(std::size_t max_len, std::chrono::duration<Rep, Period> timeout) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return timed_get(b, timeout); });
    }
    template <class Rep, class Period>
    result<std::string> timed_read(std::size_t max_len, std::chrono::duration<Rep, Period> timeout) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return timed_read(b, timeout); });
    }

    // Closes the queue, from any thread: every waiter wakes (a lock-free ring's pollers
    // within one poll); joins return status::closed and store nothing; takers get what
    // is still stored, then status::closed at once. Idempotent; the owner still destroys
    // the queue (handing what remains to on_destroy).
    void close() noexcept {
        if (h()) TARN_ring_queue_close(h());
    }
    bool is_closed() const noexcept { return h() && TARN_ring_queue_is_closed(h()) == 1; }

    // Number of stored elements (thread-safe mode takes the takers' lock; lock-free mode
    // reads a snapshot that may be behind the operations running meanwhile).
    std::size_t size() const noexcept {
        const int n = h() ? TARN_ring_queue_get_count(h()) : 0;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }

  private:
    friend class ring_queue_options;
    ring_queue(TARN_ring_queue_head *h, detail::queue_release &&on_destroy) noexcept : own_(h, std::move(on_destroy)) {}

    static ring_queue built_or_throw(result<ring_queue> &&r) {
        if (!r) throw error(r.status());
        return std::move(*r);
    }

    template <class Join>
    status join_with(bytes_view e, Join join_fn) noexcept {
        if (!h() || e.size() > static_cast<std::size_t>(INT_MAX)) return status::invalid_argument;
        return detail::queue_status(join_fn(h(), e.data(), static_cast<int>(e.size())));
    }
    template <class Take>
    result<std::size_t> take_with(buffer out, Take take) noexcept {
        if (!h()) return status::invalid_argument;
        int len = out.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(out.size());
        const int rc = take(h(), out.data(), &len);
        if (rc != 0) return detail::queue_status(rc);
        return static_cast<std::size_t>(len);
    }
    result<std::string> as_string(std::size_t max_len, result<std::size_t> (ring_queue::*take)(buffer)) noexcept {
        return detail::take_string(max_len, [&](buffer b) { return (this->*take)(b); });
    }

    TARN_ring_queue_head *h() const noexcept { return own_.get(); }

    detail::unique_handle<TARN_ring_queue_head, detail::queue_release, &detail::destroy_ring_queue> own_;
};

inline result<ring_queue> ring_queue_options::build() noexcept {
    if (built_) return status::invalid_argument;
    if (error_ != status::ok) return error_;
    built_ = true;
    TARN_ring_queue_head *h = TARN_ring_queue_born();
    if (!h) return status::out_of_memory;
    const std::pair<int, const std::optional<int> *> opts[] = {
        {RQO_THREAD_SAFE, &thread_safe_},
        {RQO_MAX_ELEMENT_NUM, &capacity_},
        {RQO_FIXED_ELEMENT_SIZE, &fixed_size_},
        {RQO_MULTI_THREAD_LOCK_FREE, &lock_free_},
    };
    for (const auto &[id, value] : opts) {
        if (*value && TARN_ring_queue_set_opt(h, id, &**value, sizeof(int)) != 0) {
            TARN_ring_queue_destroy(h, nullptr, nullptr);
            return status::error;
        }
    }
    if (TARN_ring_queue_mature(h) != 0) { // the handle stays born: release it
        TARN_ring_queue_destroy(h, nullptr, nullptr);
        return status::error;
    }
    return ring_queue(h, std::move(on_destroy_));
}

} // namespace tarn

#endif // TARN_RING_QUEUE_HPP
