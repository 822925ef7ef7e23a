// tarn/detail/callable.hpp - a move-only owner of one callable of any type, for the
// callbacks an owner keeps for its handle's whole life (data release, expiry
// consent, the release callback of a queue's destroy).
//
// The callable is moved to the heap with a nothrow allocation, so that making one
// reports a failed allocation as an empty owner instead of throwing; only the
// callable's own move constructor may throw. Calls go through one function pointer.
#ifndef TARN_DETAIL_CALLABLE_HPP
#define TARN_DETAIL_CALLABLE_HPP

#include <new>
#include <type_traits>
#include <utility>

namespace tarn::detail {

template <class Sig>
class unique_callable;

template <class R, class... Args>
class unique_callable<R(Args...)> {
  public:
    unique_callable() noexcept = default;
    unique_callable(const unique_callable &) = delete;
    unique_callable &operator=(const unique_callable &) = delete;
    unique_callable(unique_callable &&o) noexcept
        : obj_(std::exchange(o.obj_, nullptr)), call_(o.call_), drop_(o.drop_) {}
    unique_callable &operator=(unique_callable &&o) noexcept {
        if (this != &o) {
            reset();
            obj_ = std::exchange(o.obj_, nullptr);
            call_ = o.call_;
            drop_ = o.drop_;
        }
        return *this;
    }
    ~unique_callable() { reset(); }

    // Owner of a copy of f (moved when f is an rvalue); empty when memory runs out.
    template <class F>
    static unique_callable make(F &&f) {
        using D = std::decay_t<F>;
        static_assert(std::is_invocable_v<D &, Args...>, "the callable cannot be called with these arguments");
        unique_callable c;
        c.obj_ = new (std::nothrow) D(std::forward<F>(f));
        if (!c.obj_) return c;
        c.call_ = [](void *obj, Args... args) -> R {
            return static_cast<R>((*static_cast<D *>(obj))(std::forward<Args>(args)...));
        };
        c.drop_ = [](void *obj) noexcept { delete static_cast<D *>(obj); };
        return c;
    }

    explicit operator bool() const noexcept { return obj_ != nullptr; }
    R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

    void reset() noexcept {
        if (obj_) drop_(std::exchange(obj_, nullptr));
    }

  private:
    void *obj_ = nullptr;
    R (*call_)(void *, Args...) = nullptr;
    void (*drop_)(void *) noexcept = nullptr;
};

} // namespace tarn::detail

#endif // TARN_DETAIL_CALLABLE_HPP
