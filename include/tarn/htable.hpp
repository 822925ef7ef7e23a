// tarn/htable.hpp - C++ owner of a lock-striped hash table (TARN_htable.h).
//
//   tarn::result<tarn::htable> t = tarn::htable::options().slots(1 << 16).locks(64).lru().limit(100000)
//                                      .data_free([&](void *d) { pool.release(d); }).build();
//   if (!t->add("key", obj)) { /* t->add(...).status() says why */ }
//   t->with("key", [](void *data) { use(data); }); // runs under the key's stripe lock
//
// tarn::htable owns one TARN_htable_handle and destroys it in its destructor, handing the
// data still stored to the table's data-release callback. It is move-only; an empty owner
// (default-constructed, moved from, or reset) holds no table. One owner may be used by many
// threads at once exactly as the C table may (thread_safe tables); moving, assigning or
// destroying it must wait until no other thread uses it.
//
// Callbacks are any callables. Those the table keeps for its life (data_free,
// expire_notify) live in the owner and are released after the table is destroyed. The C
// table hands these callbacks nothing but the data pointer, so the owner's methods mark the
// calling thread with the table they run on (a thread-local pointer, saved and restored
// around every call, so callbacks may call into other tables); the C functions call the
// callbacks on the calling thread only. Calling C functions that can release or eliminate
// (add, del, the searches, del_oldest_manual, iterate_bytime, destroy) on native_handle()
// directly, outside a method of this owner (also from inside a callable of any table), runs
// no callable: data released there is not handed to data_free, and expire_notify answers
// "keep". The callables are called from every thread that uses the table, concurrently on
// different stripes. The thread-local pointer belongs to the program part (executable or
// shared object) that includes this header: where such parts are built with hidden
// visibility, a table with kept callables is to be used from the part that built it.
//
// Exceptions: no exception crosses the C library. A callable that throws is caught where the
// library called it; the library then finishes its work as if the callable had returned
// (data_free: the data counts as released; expire_notify: the item is kept; with: the
// result is dropped; iterate: the remaining items are skipped; iterate_bytime: the walk
// stops), and the method that called the library rethrows the first such exception to its
// caller once the library has returned and released its locks. The destructor and reset()
// drop such exceptions. The wrapper itself throws only from the throwing constructor
// htable(options&), with tarn::error.
#ifndef TARN_HTABLE_HPP
#define TARN_HTABLE_HPP

#include <TARN_htable.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bytes.hpp"
#include "detail/callable.hpp"
#include "detail/unique_handle.hpp"
#include "status.hpp"

namespace tarn {

// Why expire_notify is asked about an item.
enum class eviction_reason : int {
    full = TARN_HTABLE_REASON_FULL,       // the element limit is reached; true removes the item
    expired = TARN_HTABLE_REASON_EXPIRED, // the item outlived its lifetime; true removes it
    manual = TARN_HTABLE_REASON_MANUAL,   // del_oldest removes it whatever the answer
};

// What an iterate_bytime callable asks for; stop combines with one of the others.
enum class iter_action : int {
    keep = 0,
    stop = TARN_HTABLE_ITER_STOP,     // end the walk after this item
    remove = TARN_HTABLE_ITER_REMOVE, // remove the item, releasing its data through data_free
    move = TARN_HTABLE_ITER_MOVE,     // move it to the other end of its time list
    unlink = TARN_HTABLE_ITER_UNLINK, // remove it, leaving its data to the caller
};
constexpr iter_action operator|(iter_action a, iter_action b) noexcept {
    return static_cast<iter_action>(static_cast<int>(a) | static_cast<int>(b));
}

// Where iterate_bytime starts each stripe's walk.
enum class time_order : int {
    newest_first = TARN_HTABLE_ITER_FROM_NEWEST, // move makes an item the oldest
    oldest_first = TARN_HTABLE_ITER_FROM_OLDEST, // move makes an item the newest
};

// The library's hash functions, for htable_options::hash.
namespace hash {
inline constexpr TARN_htable_key2index_fn bkdr = &BKDR_hash_algo;
inline constexpr TARN_htable_key2index_fn ap = &APHash_algo;
inline constexpr TARN_htable_key2index_fn murmur3 = &murmur3_32_algo;
} // namespace hash

namespace detail {

// The callables a table keeps for its life.
struct htable_callbacks {
    unique_callable<void(void *)> data_free;
    unique_callable<bool(void *, eviction_reason)> expire_notify;

    bool any() const noexcept { return data_free || expire_notify; }
};

// The owner's method running on this thread: which table's callables the C callbacks
// reach, the release callable of this one call, and the first exception a callable threw.
// Scopes nest (a callable that calls into another table); each restores the one it hid.
class htable_scope {
  public:
    explicit htable_scope(const htable_callbacks *callbacks) noexcept : callbacks_(callbacks), outer_(current_) {
        current_ = this;
    }
    htable_scope(const htable_scope &) = delete;
    htable_scope &operator=(const htable_scope &) = delete;
    ~htable_scope() { current_ = outer_; }

    static htable_scope *current() noexcept { return current_; }
    const htable_callbacks *callbacks() const noexcept { return callbacks_; }

    // Held while a callable runs: a C call that the callable makes straight on a table's
    // handle finds no scope and runs no callable, as outside any method (a method of an
    // owner opens a scope of its own).
    class callable_running {
      public:
        callable_running() noexcept : hidden_(std::exchange(current_, nullptr)) {}
        callable_running(const callable_running &) = delete;
        callable_running &operator=(const callable_running &) = delete;
        ~callable_running() { current_ = hidden_; }

      private:
        htable_scope *hidden_;
    };

    // The release callable of this call (del and del_oldest with their own release).
    template <class F>
    void set_release(F &fn) noexcept {
        release_obj_ = &fn;
        release_ = [](const void *obj, void *data) { (*static_cast<F *>(const_cast<void *>(obj)))(data); };
    }
    void release(void *data) noexcept {
        try {
            callable_running running;
            if (release_) release_(release_obj_, data);
        } catch (...) {
            capture();
        }
    }

    void capture() noexcept {
        if (!pending_) pending_ = std::current_exception();
    }
    bool failed() const noexcept { return static_cast<bool>(pending_); }
    void rethrow() {
        if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    }

  private:
    const htable_callbacks *callbacks_;
    htable_scope *outer_;
    void (*release_)(const void *, void *) = nullptr;
    const void *release_obj_ = nullptr;
    std::exception_ptr pending_;
    static inline thread_local htable_scope *current_ = nullptr;
};

// The C callbacks installed for the kept callables and for a call's own release.
struct htable_trampolines {
    static void data_free(void *data) noexcept {
        htable_scope *s = htable_scope::current();
        if (!s || !s->callbacks() || !s->callbacks()->data_free) return;
        try {
            htable_scope::callable_running running;
            s->callbacks()->data_free(data);
        } catch (...) {
            s->capture();
        }
    }
    static int expire_notify(void *data, int reason) noexcept {
        htable_scope *s = htable_scope::current();
        if (!s || !s->callbacks() || !s->callbacks()->expire_notify) return 0;
        try {
            htable_scope::callable_running running;
            return s->callbacks()->expire_notify(data, static_cast<eviction_reason>(reason)) ? 1 : 0;
        } catch (...) {
            s->capture();
            return 0;
        }
    }
    static void call_release(void *data) noexcept {
        if (htable_scope *s = htable_scope::current()) s->release(data);
    }
};

// Destroys a table with its kept callables reachable; an exception from data_free is
// dropped here.
inline void destroy_htable(TARN_htable_handle *h, htable_callbacks &callbacks) noexcept {
    htable_scope scope(&callbacks);
    TARN_htable_destroy(h, nullptr);
}

inline bool fits_key_len(std::size_t n) noexcept { return n <= UINT32_MAX; }

// Stands for "no release of the call's own": the table's data_free is used.
struct no_release {
    void operator()(void *) const noexcept {}
};

// A null function pointer given as a call's release stands for none, as in C.
template <class F>
constexpr bool is_null_release(const F &release) noexcept {
    if constexpr (std::is_pointer_v<F>) return release == nullptr;
    else return false;
}

} // namespace detail

class htable;

// Options of a staged table; htable::options() makes one. Each setter records one
// option; build() applies them to a born table (in identifier order, screen printing
// first) and matures it. An option not set keeps the library's default (thread-safe with
// one recursive lock, 65536 slots, FIFO, no limit, no expiry). build() moves the
// callables into the table, so one options object builds one table.
class htable_options {
  public:
    htable_options() noexcept = default;
    htable_options(htable_options &&) noexcept = default;
    htable_options &operator=(htable_options &&) noexcept = default;

    htable_options &thread_safe(bool on = true) noexcept { return set(THO_THREAD_SAFE, on ? 1 : 0); }
    htable_options &locks(int n) noexcept { return set(THO_MUTEX_NUM, n); }
    htable_options &slots(std::uint32_t n) noexcept { return set_unsigned(THO_HASH_SLOT_SIZE, n); }
    htable_options &limit(std::uint32_t n) noexcept { return set_unsigned(THO_MAX_ELE_NUM, n); }
    // Item lifetime, rounded up to whole seconds; zero means items never expire.
    template <class Rep, class Period>
    htable_options &expire_after(std::chrono::duration<Rep, Period> d) noexcept {
        // Checked in floating point first, so that the rounding cannot overflow.
        const std::chrono::duration<long double> as_s = d;
        if (as_s.count() < 0 || as_s.count() > INT_MAX) return fail(status::invalid_argument);
        return set(THO_EXPIRE_TIME, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(d).count()));
    }
    htable_options &fifo() noexcept { return set(THO_EXPIRE_TYPE, TARN_HTABLE_FIFO); }
    htable_options &lru() noexcept { return set(THO_EXPIRE_TYPE, TARN_HTABLE_LRU); }
    htable_options &clock_thread(bool on = true) noexcept { return set(THO_AUTO_UPDATE_TIME, on ? 1 : 0); }
    htable_options &screen_print(bool on) noexcept { return set(THO_SCREEN_PRINT, on ? 1 : 0); }
    htable_options &collide_threshold(int n) noexcept { return set(THO_COLLIDE_THRESHOLD, n); }
    htable_options &auto_expand(int factor) noexcept { return set(THO_AUTO_EXPAND, factor); }
    // Path of the table's runtime log; one holding a zero byte is refused (the library
    // keeps a path as text and would cut it there).
    htable_options &runtime_log(std::string_view path) noexcept {
        if (path.size() > INT_MAX || path.find('\0') != std::string_view::npos) return fail(status::invalid_argument);
        try {
            log_path_ = std::string(path);
        } catch (...) {
            return fail(status::out_of_memory);
        }
        return *this;
    }

    // Plain functions, kept by the table as given, that must not throw. Hashing and
    // comparison run on every operation, so they take no callable: a function call is all
    // they cost.
    htable_options &key_compare(TARN_htable_key_comp_fn fn) noexcept { return set_fn(THO_KEY_COMPARE, fn); }
    htable_options &hash(TARN_htable_key2index_fn fn) noexcept { return set_fn(THO_KEY2INDEX, fn); }
    htable_options &key_dup(TARN_htable_key_dup_fn fn) noexcept { return set_fn(THO_KEY_DUP, fn); }
    htable_options &key_free(TARN_htable_key_free_fn fn) noexcept { return set_fn(THO_KEY_FREE, fn); }

    // How removed data is released: a plain function (kept by the table as given, so it
    // must not throw) or any other callable taking the data pointer (kept by the owner and
    // reached through a trampoline that catches what it throws; see the top of this file).
    htable_options &data_free(TARN_htable_data_free_fn fn) noexcept {
        callbacks_.data_free.reset();
        return set_fn(THO_DATA_FREE, fn);
    }
    template <class F>
    htable_options &data_free(F &&fn) {
        callbacks_.data_free = detail::unique_callable<void(void *)>::make(std::forward<F>(fn));
        if (!callbacks_.data_free) return fail(status::out_of_memory);
        return set_fn(THO_DATA_FREE, &detail::htable_trampolines::data_free);
    }

    // Whether an item may be eliminated: a plain function (non-zero consents; kept as
    // given, so it must not throw) or any other callable taking (void *data,
    // tarn::eviction_reason) and returning bool (true consents).
    htable_options &expire_notify(TARN_htable_expire_notify_fn fn) noexcept {
        callbacks_.expire_notify.reset();
        return set_fn(THO_EXPIRE_NOTIFY, fn);
    }
    template <class F>
    htable_options &expire_notify(F &&fn) {
        callbacks_.expire_notify = detail::unique_callable<bool(void *, eviction_reason)>::make(std::forward<F>(fn));
        if (!callbacks_.expire_notify) return fail(status::out_of_memory);
        return set_fn(THO_EXPIRE_NOTIFY, &detail::htable_trampolines::expire_notify);
    }

    // The table, or why it could not be made: invalid_argument for a value the setters
    // refused (or options already built), error when the library refused an option or
    // could not mature the table, out_of_memory when memory ran out.
    result<htable> build() noexcept;

  private:
    static constexpr int kOptionCount = THO_AUTO_EXPAND + 1;

    htable_options &set(int id, int value) noexcept {
        ints_[id] = value;
        return *this;
    }
    htable_options &set_unsigned(int id, std::uint32_t value) noexcept {
        if (value > INT_MAX) return fail(status::invalid_argument);
        return set(id, static_cast<int>(value));
    }
    template <class Fn>
    htable_options &set_fn(int id, Fn fn) noexcept {
        if (!fn) return fail(status::invalid_argument); // the library keeps no "none" once set
        fns_[id] = reinterpret_cast<const void *>(fn);
        return *this;
    }
    htable_options &fail(status s) noexcept {
        if (error_ == status::ok) error_ = s;
        return *this;
    }
    int apply(TARN_htable_handle *h) const noexcept;

    std::optional<int> ints_[kOptionCount];
    const void *fns_[kOptionCount] = {};
    std::optional<std::string> log_path_;
    detail::htable_callbacks callbacks_;
    status error_ = status::ok;
    bool built_ = false;
};

class htable {
  public:
    htable() noexcept = default;
    // Takes over a table made with the C functions (TARN_htable_create, or born and
    // matured); its callbacks are the plain functions it was given.
    explicit htable(TARN_htable_handle *adopted) noexcept : own_(adopted, detail::htable_callbacks()) {}
    // Builds the table or throws tarn::error with the status build() would return.
    explicit htable(htable_options &opts) : htable(built_or_throw(opts.build())) {}
    explicit htable(htable_options &&opts) : htable(opts) {}

    htable(htable &&) noexcept = default;
    htable &operator=(htable &&) noexcept = default; // destroys the table it held first

    static htable_options options() noexcept { return htable_options(); }

    explicit operator bool() const noexcept { return h() != nullptr; }
    TARN_htable_handle *native_handle() const noexcept { return h(); }

    // Destroys the table now (data still stored goes to data_free), then releases the
    // callables; the owner is empty afterwards.
    void reset() noexcept { own_.reset(); }

    // Inserts key (copied) with data (kept as given); the value is the key's chain length.
    // key_exists, full, out_of_memory, empty_key, invalid_argument (no table, not matured,
    // key over 4 GiB), lock_error.
    result<std::uint32_t> add(bytes_view key, void *data) {
        if (!h() || !detail::fits_key_len(key.size())) return status::invalid_argument;
        const int rc = with_kept_callables(
            [&] { return TARN_htable_add(h(), key.data(), static_cast<std::uint32_t>(key.size()), data); });
        if (rc < 0) return detail::htable_status(rc);
        return static_cast<std::uint32_t>(rc);
    }

    // Removes key, handing its data to data_free (or to release, a callable taking the data
    // pointer, for this call; a null function pointer stands for none). ok, key_not_found,
    // empty_key, invalid_argument, lock_error.
    status del(bytes_view key) { return del_impl(key, static_cast<const detail::no_release *>(nullptr)); }
    template <class F>
    status del(bytes_view key, F &&release) {
        if constexpr (std::is_function_v<std::remove_reference_t<F>>) {
            auto *fn = &release;
            return del_impl(key, &fn);
        } else {
            if (detail::is_null_release(release)) return del(key);
            return del_impl(key, &release);
        }
    }

    // The data stored for key, or null. In a thread-safe table another thread may release
    // it as soon as this returns: use with() to work on it under the lock.
    void *search(bytes_view key) {
        if (!h() || !detail::fits_key_len(key.size())) return nullptr;
        return with_kept_callables(
            [&] { return TARN_htable_search(h(), key.data(), static_cast<std::uint32_t>(key.size())); });
    }

    // Looks key up and calls fn(void *data) under its stripe lock, with null data when the
    // key is absent. Returns what fn returned (as std::optional, or a bool "called" when fn
    // returns void); empty when fn was not called (no table, bad key, lock failure). fn may
    // call into this table only when its locks are recursive (staged tables' are), and a key
    // of another stripe from inside it can deadlock against a thread doing the opposite.
    template <class F>
    auto with(bytes_view key, F &&fn) {
        using R = std::invoke_result_t<F &, void *>;
        using Value = std::remove_cv_t<std::remove_reference_t<R>>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<Value>>;
        struct frame {
            std::remove_reference_t<F> *fn;
            detail::htable_scope *scope;
            Out out;
        };
        if (!h() || !detail::fits_key_len(key.size())) return Out{};
        detail::htable_scope scope(&callbacks());
        frame fr{&fn, &scope, Out{}};
        TARN_htable_search_cb(h(), key.data(), static_cast<std::uint32_t>(key.size()), &with_trampoline<frame, R>, &fr,
                              nullptr);
        scope.rethrow();
        return std::move(fr.out);
    }

    // Removes the oldest item of every stripe, pass after pass, until at least
    // min(batch, size()) are gone; expire_notify is told (reason manual) and the data goes
    // to data_free or to release (as for del). The value is the number removed.
    result<int> del_oldest(std::uint32_t batch) {
        return del_oldest_impl(batch, static_cast<const detail::no_release *>(nullptr));
    }
    template <class F>
    result<int> del_oldest(std::uint32_t batch, F &&release) {
        if constexpr (std::is_function_v<std::remove_reference_t<F>>) {
            auto *fn = &release;
            return del_oldest_impl(batch, &fn);
        } else {
            if (detail::is_null_release(release)) return del_oldest(batch);
            return del_oldest_impl(batch, &release);
        }
    }

    // Calls fn(std::string_view key, void *data) for every item, bucket by bucket, under
    // the bucket's stripe lock. fn may delete the item it was given (through this owner)
    // and no other. ok, or invalid_argument (no table, not matured).
    template <class F>
    status iterate(F &&fn) {
        if (!h()) return status::invalid_argument;
        detail::htable_scope scope(&callbacks());
        visit_frame<F> fr{&fn, &scope};
        const int rc = TARN_htable_iterate(h(), &iterate_trampoline<F>, &fr);
        scope.rethrow();
        return detail::htable_status(rc);
    }

    // Walks each stripe's time list (stripe 0 first) in the given order, calling
    // fn(std::string_view key, void *data) -> tarn::iter_action under the stripe lock.
    // ok after a full walk, stopped when fn asked to stop, invalid_argument.
    template <class F>
    status iterate_bytime(time_order order, F &&fn) {
        if (!h()) return status::invalid_argument;
        detail::htable_scope scope(&callbacks());
        visit_frame<F> fr{&fn, &scope};
        const int rc = TARN_htable_iterate_bytime(h(), static_cast<int>(order), &bytime_trampoline<F>, &fr);
        scope.rethrow();
        return rc == -1 ? status::stopped : detail::htable_status(rc);
    }

    // Number of items, read without a lock (exact only while the table is quiet).
    std::size_t size() const noexcept { return h() ? static_cast<std::uint32_t>(TARN_htable_get_elem_num(h())) : 0; }
    // Search statistics (they may be a little behind running searches) and the growth
    // factor of automatic expansion.
    result<int> max_search_times() const noexcept { return get_opt<int>(THO_MAX_SEARCH_TIMES); }
    result<double> avg_search_times() const noexcept { return get_opt<double>(THO_AVG_SEARCH_TIMES); }
    result<int> auto_expand_factor() const noexcept { return get_opt<int>(THO_AUTO_EXPAND); }
    // Turns the table's diagnostics on standard error on or off.
    void screen_print(bool on) noexcept { TARN_htable_print_crtl(h(), on ? 1 : 0); }

  private:
    friend class htable_options;
    htable(TARN_htable_handle *h, detail::htable_callbacks &&callbacks) noexcept : own_(h, std::move(callbacks)) {}

    static htable built_or_throw(result<htable> &&r) {
        if (!r) throw error(r.status());
        return std::move(*r);
    }

    // Runs the C call c with the kept callables reachable from the C callbacks, and
    // rethrows what they threw. A table without kept callables needs no scope.
    template <class Call>
    std::invoke_result_t<Call &> with_kept_callables(Call &&c) {
        if (!callbacks().any()) return c();
        detail::htable_scope scope(&callbacks());
        auto r = c();
        scope.rethrow();
        return r;
    }

    // release points to the call's own release callable, or is null for data_free.
    template <class R>
    status del_impl(bytes_view key, R *release) {
        if (!h() || !detail::fits_key_len(key.size())) return status::invalid_argument;
        const auto len = static_cast<std::uint32_t>(key.size());
        if (!release) {
            const int rc = with_kept_callables([&] { return TARN_htable_del(h(), key.data(), len, nullptr); });
            return detail::htable_status(rc);
        }
        detail::htable_scope scope(&callbacks());
        scope.set_release(*release);
        const int rc = TARN_htable_del(h(), key.data(), len, &detail::htable_trampolines::call_release);
        scope.rethrow();
        return detail::htable_status(rc);
    }
    template <class R>
    result<int> del_oldest_impl(std::uint32_t batch, R *release) {
        if (!h()) return status::invalid_argument;
        if (!release) return with_kept_callables([&] { return TARN_htable_del_oldest_manual(h(), nullptr, batch); });
        detail::htable_scope scope(&callbacks());
        scope.set_release(*release);
        const int n = TARN_htable_del_oldest_manual(h(), &detail::htable_trampolines::call_release, batch);
        scope.rethrow();
        return n;
    }

    template <class T>
    result<T> get_opt(int id) const noexcept {
        T value{};
        int len = sizeof value;
        if (!h() || TARN_htable_get_opt(h(), id, &value, &len) != 0) return status::invalid_argument;
        return value;
    }

    template <class Frame, class R>
    static void *with_trampoline(void *data, const void *, std::uint32_t, void *arg) noexcept {
        auto *fr = static_cast<Frame *>(arg);
        try {
            detail::htable_scope::callable_running running;
            if constexpr (std::is_void_v<R>) {
                (*fr->fn)(data);
                fr->out = true;
            } else {
                fr->out.emplace((*fr->fn)(data));
            }
        } catch (...) {
            fr->scope->capture();
        }
        return nullptr;
    }

    template <class F>
    struct visit_frame {
        std::remove_reference_t<F> *fn;
        detail::htable_scope *scope;
    };
    static std::string_view key_of(const void *key, std::uint32_t len) noexcept {
        return std::string_view(static_cast<const char *>(key), len);
    }
    template <class F>
    static void iterate_trampoline(const void *key, std::uint32_t len, void *data, void *arg) noexcept {
        auto *fr = static_cast<visit_frame<F> *>(arg);
        if (fr->scope->failed()) return;
        try {
            detail::htable_scope::callable_running running;
            (*fr->fn)(key_of(key, len), data);
        } catch (...) {
            fr->scope->capture();
        }
    }
    template <class F>
    static int bytime_trampoline(const void *key, std::uint32_t len, void *data, void *arg) noexcept {
        auto *fr = static_cast<visit_frame<F> *>(arg);
        if (fr->scope->failed()) return TARN_HTABLE_ITER_STOP;
        try {
            detail::htable_scope::callable_running running;
            return static_cast<int>(static_cast<iter_action>((*fr->fn)(key_of(key, len), data)));
        } catch (...) {
            fr->scope->capture();
            return TARN_HTABLE_ITER_STOP;
        }
    }

    TARN_htable_handle *h() const noexcept { return own_.get(); }
    const detail::htable_callbacks &callbacks() const noexcept { return own_.state(); }

    detail::unique_handle<TARN_htable_handle, detail::htable_callbacks, &detail::destroy_htable> own_;
};

inline int htable_options::apply(TARN_htable_handle *h) const noexcept {
    // Screen printing first, so that turning it off also silences the other options.
    if (ints_[THO_SCREEN_PRINT] && TARN_htable_set_opt(h, THO_SCREEN_PRINT, &*ints_[THO_SCREEN_PRINT], sizeof(int)))
        return -1;
    for (int id = 0; id < kOptionCount; ++id) {
        int rc = 0;
        if (ints_[id] && id != THO_SCREEN_PRINT) rc = TARN_htable_set_opt(h, id, &*ints_[id], sizeof(int));
        else if (fns_[id]) rc = TARN_htable_set_opt(h, id, fns_[id], sizeof(void *));
        else if (id == THO_RUNTIME_LOG && log_path_)
            rc = TARN_htable_set_opt(h, id, log_path_->data(), static_cast<int>(log_path_->size()));
        if (rc != 0) return rc;
    }
    return 0;
}

inline result<htable> htable_options::build() noexcept {
    if (built_) return status::invalid_argument;
    if (error_ != status::ok) return error_;
    built_ = true;
    TARN_htable_handle *h = TARN_htable_born();
    if (!h) return status::out_of_memory;
    if (apply(h) != 0) {
        TARN_htable_destroy(h, nullptr);
        return status::error;
    }
    if (TARN_htable_mature(h) != 0) return status::error; // the library has released h
    return htable(h, std::move(callbacks_));
}

} // namespace tarn

#endif // TARN_HTABLE_HPP
