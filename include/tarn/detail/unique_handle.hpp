// tarn/detail/unique_handle.hpp - the ownership that every owner of namespace tarn
// shares: one C handle and the state that goes with it (the callables its destroy
// needs), move-only, released together.
//
// Destroy(handle, state) ends the handle while the state is still there; the state
// is released after it, so a callable that the destroy calls outlives the C handle.
#ifndef TARN_DETAIL_UNIQUE_HANDLE_HPP
#define TARN_DETAIL_UNIQUE_HANDLE_HPP

#include <utility>

namespace tarn::detail {

template <class H, class S, void (*Destroy)(H *, S &) noexcept>
class unique_handle {
  public:
    unique_handle() noexcept = default;
    unique_handle(H *h, S &&state) noexcept : h_(h), state_(std::move(state)) {}
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    unique_handle(unique_handle &&o) noexcept : h_(std::exchange(o.h_, nullptr)), state_(std::move(o.state_)) {}
    unique_handle &operator=(unique_handle &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~unique_handle() { reset(); }

    H *get() const noexcept { return h_; }
    S &state() noexcept { return state_; }
    const S &state() const noexcept { return state_; }

    void reset() noexcept {
        if (!h_) return;
        Destroy(std::exchange(h_, nullptr), state_);
        state_ = S();
    }

  private:
    H *h_ = nullptr;
    S state_;
};

} // namespace tarn::detail

#endif // TARN_DETAIL_UNIQUE_HANDLE_HPP
