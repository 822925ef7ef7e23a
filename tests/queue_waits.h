// Shared by the tests of waiting queue calls: a call run on a thread of its own
// whose result can be polled, and a watchdog that turns a hang into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace queue_test {

using namespace std::chrono_literals;

// True in the build that scripts/memcheck.sh runs under valgrind, which makes
// every step of a test many times slower (and runs one thread at a time).
#ifdef TARN_TESTS_UNDER_VALGRIND
inline constexpr bool kUnderValgrind = true;
#else
inline constexpr bool kUnderValgrind = false;
#endif

// Racing tests move this many times fewer elements under AddressSanitizer,
// ThreadSanitizer or valgrind, which slow every call down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kRaceScale = 1;
#else
inline constexpr int kRaceScale = kUnderValgrind ? 1 : 10;
#endif

// Long enough for a started thread to reach its wait on any CI machine; a
// correct queue passes however short it is, a queue that does not wait fails.
inline constexpr auto kSettle = 50ms;

// Ends the test program with a message when the scope it guards does not end
// within the limit: a waiting call that should have returned hangs, and the
// test fails instead of blocking the suite.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit = 20s, const char *what = "the test")
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
              std::fprintf(stderr, "watchdog: %s did not end within %lld s: a waiting call hangs\n", what,
                           static_cast<long long>(limit.count()));
              std::abort();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_; // last: starts once the fields above exist
};

// Runs op on its own thread and records its result once it returns.
class Caller {
  public:
    template <class Op>
    explicit Caller(Op op) : thread_([this, op] { rc_.store(op(), std::memory_order_release); }) {}
    ~Caller() { Wait(); }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;
    // acquire: pairs with the release store of the result; what op wrote is visible
    bool Returned() const { return rc_.load(std::memory_order_acquire) != kRunning; }
    // The result, or kRunning when op has not returned within the limit.
    int WaitFor(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!Returned() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return rc_.load(std::memory_order_acquire);
    }
    int Wait() {
        if (thread_.joinable()) thread_.join();
        return rc_.load(std::memory_order_acquire);
    }
    static constexpr int kRunning = 1;

  private:
    std::atomic<int> rc_{kRunning};
    std::thread thread_;
};

} // namespace queue_test
