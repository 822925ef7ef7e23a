// Shared by the queue wait fuzzers and the stress tests: run lengths taken from
// the environment, elements that carry their producer and sequence number, the
// books that check every element is taken exactly once, and a watchdog that
// prints every thread's stack and aborts when no thread makes progress.
//
// TARN_STRESS_SECONDS sets how long each configuration runs (default 0.4 s, so
// the ordinary test run stays short); TARN_STRESS_SEED fixes the choices of the
// run (printed at the start of every configuration); TARN_STRESS_HANG_SECONDS is
// how long the watchdog waits without progress before it declares a hang.
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace wait_fuzz {

inline double env_double(const char *name, double fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : fallback;
}

inline std::chrono::milliseconds run_length() {
    return std::chrono::milliseconds(static_cast<int64_t>(env_double("TARN_STRESS_SECONDS", 0.4) * 1000));
}

inline uint64_t run_seed() {
    const char *v = std::getenv("TARN_STRESS_SEED");
    if (v != nullptr && *v != '\0') return std::strtoull(v, nullptr, 0);
    return std::random_device{}();
}

// Monotonic count of completed joins and takes across every thread of a run; the
// watchdog reads it to tell a slow run from a stuck one.
inline std::atomic<uint64_t> g_progress{0};

inline void note_progress() {
    g_progress.fetch_add(1, std::memory_order_relaxed); // relaxed: a counter, orders nothing
}

// Prints the stacks of every thread of this process with gdb (or says why it
// cannot), then aborts. Called from the watchdog thread only.
[[noreturn]] inline void dump_stacks_and_abort(const std::string &what) {
    std::fprintf(stderr, "\nHANG: %s: no operation completed for the watchdog period; stacks follow\n", what.c_str());
    std::fflush(stderr);
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "gdb -batch -nx -p %d -ex 'thread apply all bt' 1>&2 2>/dev/null", getpid());
    if (std::system(cmd) != 0) std::fprintf(stderr, "(gdb could not attach; no stacks)\n");
    std::fflush(stderr);
    std::abort();
}

// Aborts the process with every thread's stack when g_progress stands still for
// TARN_STRESS_HANG_SECONDS (default 30) while the watchdog is alive.
class Watchdog {
  public:
    explicit Watchdog(std::string what) : what_(std::move(what)) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); // let gdb attach under Yama
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    void watch() {
        const auto limit =
            std::chrono::milliseconds(static_cast<int64_t>(env_double("TARN_STRESS_HANG_SECONDS", 30) * 1000));
        uint64_t last = g_progress.load(std::memory_order_relaxed); // relaxed: compared, not ordered
        auto since = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
            uint64_t now_count = g_progress.load(std::memory_order_relaxed); // relaxed: as above
            auto now = std::chrono::steady_clock::now();
            if (now_count != last) {
                last = now_count;
                since = now;
            } else if (now - since > limit) {
                dump_stacks_and_abort(what_);
            }
        }
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// ---- elements -------------------------------------------------------------

// An element is an 8-byte header (producer id in the low 16 bits, sequence number
// above) followed by 0..kMaxExtra bytes that depend on both, so a torn or mixed
// copy shows. The sentinel producer id ends consumers at shutdown.
constexpr uint16_t kSentinel = 0xFFFF;
constexpr size_t kMaxExtra = 56;
constexpr size_t kMaxElement = 8 + kMaxExtra;

struct Element {
    uint16_t producer;
    uint64_t seq;
};

inline unsigned char extra_byte(uint16_t producer, uint64_t seq, size_t i) {
    return static_cast<unsigned char>((seq * 31 + producer * 7 + i * 13 + 5) & 0xFF);
}

// Encodes producer/seq with `extra` payload bytes into buf; returns the length.
inline size_t encode(unsigned char *buf, uint16_t producer, uint64_t seq, size_t extra) {
    uint64_t word = static_cast<uint64_t>(producer) | (seq << 16);
    std::memcpy(buf, &word, 8);
    for (size_t i = 0; i < extra; ++i) buf[8 + i] = extra_byte(producer, seq, i);
    return 8 + extra;
}

// Decodes and checks an element; false when its bytes are not a whole element.
inline bool decode(const unsigned char *buf, size_t len, Element *out) {
    if (len < 8 || len > kMaxElement) return false;
    uint64_t word;
    std::memcpy(&word, buf, 8);
    out->producer = static_cast<uint16_t>(word & 0xFFFF);
    out->seq = word >> 16;
    for (size_t i = 8; i < len; ++i) {
        if (buf[i] != extra_byte(out->producer, out->seq, i - 8)) return false;
    }
    return true;
}

// ---- books ----------------------------------------------------------------

// What every producer made and every consumer took, and the faults seen. Each
// producer's `made` count is written by that producer only; each `taken` mark by
// the one consumer that took the element.
class Books {
  public:
    Books(int producers, size_t max_per_producer)
        : made_(static_cast<size_t>(producers)), taken_(static_cast<size_t>(producers)) {
        for (auto &t : taken_) t = std::vector<std::atomic<uint8_t>>(max_per_producer);
    }

    size_t capacity() const { return taken_[0].size(); }

    void made(int producer, uint64_t count) {
        made_[static_cast<size_t>(producer)].store(count, std::memory_order_release); // pairs with seen_made
    }
    uint64_t seen_made(int producer) const {
        return made_[static_cast<size_t>(producer)].load(std::memory_order_acquire); // pairs with made()
    }

    // A consumer took e; counts a duplicate or an element nobody made as a fault.
    void take(const Element &e) {
        if (!known(e)) return fault("took an element no producer made");
        // relaxed: the mark itself is the datum; totals are read after every thread joined
        if (taken_[e.producer][e.seq].fetch_add(1, std::memory_order_relaxed) != 0) fault("took an element twice");
        taken_count_.fetch_add(1, std::memory_order_relaxed); // relaxed: a counter
        note_progress();
    }

    // A reader saw e: it must be an element that was made (it may be taken meanwhile).
    // Not progress: readers can go on reading one element while every taker sleeps.
    void saw(const Element &e) {
        if (!known(e)) fault("read an element no producer made");
    }

    uint64_t taken() const { return taken_count_.load(std::memory_order_relaxed); } // relaxed: a counter
    uint64_t total_made() const {
        uint64_t sum = 0;
        for (size_t p = 0; p < made_.size(); ++p) sum += seen_made(static_cast<int>(p));
        return sum;
    }

    void fault(const char *what) {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        if (faults_.size() < 20) faults_.emplace_back(what);
        ++fault_count_;
    }

    // After every thread joined: each made element taken exactly once.
    void check_totals() {
        for (size_t p = 0; p < made_.size(); ++p) {
            uint64_t n = seen_made(static_cast<int>(p));
            for (uint64_t s = 0; s < n; ++s) {
                if (taken_[p][s].load(std::memory_order_relaxed) != 1) { // relaxed: threads joined
                    fault("an element made was never taken");
                    return;
                }
            }
        }
    }

    uint64_t fault_count() {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        return fault_count_;
    }
    std::string faults() {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        std::string all;
        for (auto &f : faults_) all += f + "; ";
        return all;
    }

  private:
    bool known(const Element &e) const {
        // a producer counts an element as made before it joins it
        return e.producer < made_.size() && e.seq < seen_made(e.producer);
    }

    std::vector<std::atomic<uint64_t>> made_;
    std::vector<std::vector<std::atomic<uint8_t>>> taken_;
    std::atomic<uint64_t> taken_count_{0};
    std::mutex fault_mutex_;
    std::vector<std::string> faults_;
    uint64_t fault_count_ = 0;
};

// Per consumer: the last sequence number taken of each producer from the end
// opposite that producer's joining end (taken in the order they were joined).
class OrderCheck {
  public:
    explicit OrderCheck(int producers) : last_(static_cast<size_t>(producers), -1) {}
    bool in_order(const Element &e) {
        int64_t &last = last_[e.producer];
        bool ok = static_cast<int64_t>(e.seq) > last;
        last = static_cast<int64_t>(e.seq);
        return ok;
    }

  private:
    std::vector<int64_t> last_;
};

// Bursts and idle gaps: mostly nothing, sometimes a yield, rarely a sleep of up
// to two milliseconds, so waiters really fall asleep and are woken.
inline void maybe_pause(std::mt19937_64 &rng) {
    uint64_t r = rng() % 256;
    if (r < 4) {
        std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 1900));
    } else if (r < 24) {
        std::this_thread::yield();
    }
}

} // namespace wait_fuzz
