// The queues that the queue comparison measures, behind one shape: a
// constructor taking the capacity, ok(), and push(e) / pop(e) that return
// only once the element went in or came out. Queues that offer only
// non-blocking calls are driven the way their users drive them: retried with
// a pause instruction. Every element is copied in and out by value.
#pragma once

#include <TARN_lqueue.h>
#include <TARN_ring_queue.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <glib.h>
#include <readerwriterqueue/readerwriterqueue.h>
#include <tbb/concurrent_queue.h>

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "bench_util.h"
#include "ck_ring_peer.h"

namespace tarn_bench {

// ---------------------------------------------------------------- ours

enum class RingMode { kLockFree, kThreadSafe };

// The ring queue. Lock-free mode is driven with try_join / try_get retried
// (the way the non-blocking peers are); thread-safe mode with the waiting
// join / get, called again when a woken call still finds no room or no
// element. Fixed: RQO_FIXED_ELEMENT_SIZE N, every slot owns its buffer.
template <size_t N, RingMode M, bool Fixed = false>
class OursRing {
  public:
    using elem = Elem<N>;
    explicit OursRing(int capacity) {
        rq_ = TARN_ring_queue_born();
        int ts = M == RingMode::kThreadSafe ? 1 : 0;
        int lf = M == RingMode::kLockFree ? 1 : 0;
        int size = Fixed ? static_cast<int>(N) : 0;
        ok_ = rq_ && TARN_ring_queue_set_opt(rq_, RQO_THREAD_SAFE, &ts, sizeof ts) == 0 &&
              TARN_ring_queue_set_opt(rq_, RQO_MULTI_THREAD_LOCK_FREE, &lf, sizeof lf) == 0 &&
              TARN_ring_queue_set_opt(rq_, RQO_MAX_ELEMENT_NUM, &capacity, sizeof capacity) == 0 &&
              TARN_ring_queue_set_opt(rq_, RQO_FIXED_ELEMENT_SIZE, &size, sizeof size) == 0 &&
              TARN_ring_queue_mature(rq_) == 0;
        if (!ok_) rq_ = nullptr; // a failed mature has released the handle
    }
    ~OursRing() {
        if (rq_) TARN_ring_queue_destroy(rq_, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    void push(const elem &e) {
        if constexpr (M == RingMode::kLockFree) {
            while (TARN_ring_queue_try_join(rq_, e.b, N) != 0) cpu_relax();
        } else {
            while (TARN_ring_queue_join(rq_, e.b, N) != 0) {}
        }
    }
    void pop(elem &e) {
        for (;;) {
            int len = N;
            if constexpr (M == RingMode::kLockFree) {
                if (TARN_ring_queue_try_get(rq_, e.b, &len) == 0) return;
                cpu_relax();
            } else {
                if (TARN_ring_queue_get(rq_, e.b, &len) == 0) return;
            }
        }
    }

  private:
    TARN_ring_queue_head *rq_ = nullptr;
    bool ok_ = false;
};

// The list queue, thread-safe, bounded: blocking join_tail / get_head, called
// again when a woken call reports full or empty.
template <size_t N>
class OursLqueue {
  public:
    using elem = Elem<N>;
    explicit OursLqueue(int capacity) : q_(TARN_lqueue_create(1, capacity)) {}
    ~OursLqueue() {
        if (q_) TARN_lqueue_destroy(q_, nullptr, nullptr);
    }
    bool ok() const { return q_ != nullptr; }
    void push(const elem &e) {
        while (TARN_lqueue_join_tail(q_, e.b, N) != 0) {}
    }
    void pop(elem &e) {
        for (;;) {
            int64_t len = N;
            if (TARN_lqueue_get_head(q_, e.b, &len) == 0) return;
        }
    }

  private:
    TARN_lqueue_handle *q_;
};

// ---------------------------------------------------------------- SPSC peers

template <size_t N>
class BoostSpsc {
  public:
    using elem = Elem<N>;
    explicit BoostSpsc(int capacity) : q_(static_cast<size_t>(capacity)) {}
    bool ok() const { return true; }
    void push(const elem &e) {
        while (!q_.push(e)) cpu_relax();
    }
    void pop(elem &e) {
        while (!q_.pop(e)) cpu_relax();
    }

  private:
    boost::lockfree::spsc_queue<elem> q_;
};

template <size_t N>
class MoodycamelRwq {
  public:
    using elem = Elem<N>;
    explicit MoodycamelRwq(int capacity) : q_(static_cast<size_t>(capacity)) {}
    bool ok() const { return true; }
    void push(const elem &e) {
        while (!q_.try_enqueue(e)) cpu_relax(); // try_enqueue never allocates: the capacity stays fixed
    }
    void pop(elem &e) {
        while (!q_.try_dequeue(e)) cpu_relax();
    }

  private:
    moodycamel::ReaderWriterQueue<elem> q_;
};

template <size_t N>
class CkRing {
    static_assert(N == 8 || N == 64);

  public:
    using elem = Elem<N>;
    explicit CkRing(int capacity) : r_(tarn_ck_ring_new(static_cast<unsigned>(capacity), N)) {}
    ~CkRing() {
        if (r_) tarn_ck_ring_free(r_);
    }
    bool ok() const { return r_ != nullptr; }
    void push(const elem &e) {
        while (!(N == 8 ? tarn_ck_enqueue8(r_, e.b) : tarn_ck_enqueue64(r_, e.b))) cpu_relax();
    }
    void pop(elem &e) {
        while (!(N == 8 ? tarn_ck_dequeue8(r_, e.b) : tarn_ck_dequeue64(r_, e.b))) cpu_relax();
    }

  private:
    tarn_ck_ring *r_;
};

// ---------------------------------------------------------------- MPMC peers

template <size_t N>
class TbbBounded {
  public:
    using elem = Elem<N>;
    explicit TbbBounded(int capacity) { q_.set_capacity(capacity); }
    bool ok() const { return true; }
    void push(const elem &e) { q_.push(e); }
    void pop(elem &e) { q_.pop(e); }

  private:
    tbb::concurrent_bounded_queue<elem> q_;
};

// The baseline every user can write: std::deque under one std::mutex, with
// one condition variable for each direction.
template <size_t N>
class StdMutexDeque {
  public:
    using elem = Elem<N>;
    explicit StdMutexDeque(int capacity) : cap_(static_cast<size_t>(capacity)) {}
    bool ok() const { return true; }
    void push(const elem &e) {
        std::unique_lock<std::mutex> lk(m_);
        not_full_.wait(lk, [&] { return q_.size() < cap_; });
        q_.push_back(e);
        not_empty_.notify_one();
    }
    void pop(elem &e) {
        std::unique_lock<std::mutex> lk(m_);
        not_empty_.wait(lk, [&] { return !q_.empty(); });
        e = q_.front();
        q_.pop_front();
        not_full_.notify_one();
    }

  private:
    size_t cap_;
    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<elem> q_;
};

// boost::lockfree::queue with a fixed capacity: full and empty are retried
// with a pause, so its threads spin instead of sleeping.
template <size_t N>
class BoostLockfreeQueue {
  public:
    using elem = Elem<N>;
    explicit BoostLockfreeQueue(int capacity) : q_(static_cast<size_t>(capacity)) {}
    bool ok() const { return true; }
    void push(const elem &e) {
        while (!q_.bounded_push(e)) cpu_relax();
    }
    void pop(elem &e) {
        while (!q_.pop(e)) cpu_relax();
    }

  private:
    boost::lockfree::queue<elem, boost::lockfree::fixed_sized<true>> q_;
};

// GLib's GAsyncQueue holds pointers and has no bound: an 8-byte element
// travels as the pointer itself, a longer one as a g_malloc'd copy.
template <size_t N>
class GAsync {
  public:
    using elem = Elem<N>;
    explicit GAsync(int) : q_(g_async_queue_new()) {}
    ~GAsync() { g_async_queue_unref(q_); }
    bool ok() const { return q_ != nullptr; }
    void push(const elem &e) {
        if constexpr (N == 8) {
            g_async_queue_push(q_, GSIZE_TO_POINTER(e.seq() + 1)); // never null, as GLib needs
        } else {
            g_async_queue_push(q_, g_memdup2(e.b, N));
        }
    }
    void pop(elem &e) {
        void *p = g_async_queue_pop(q_);
        if constexpr (N == 8) {
            e.set(GPOINTER_TO_SIZE(p) - 1);
        } else {
            std::memcpy(e.b, p, N);
            g_free(p);
        }
    }

  private:
    GAsyncQueue *q_;
};

// moodycamel::BlockingConcurrentQueue: unbounded, enqueue / wait_dequeue.
template <size_t N>
class MoodycamelBlocking {
  public:
    using elem = Elem<N>;
    explicit MoodycamelBlocking(int capacity) : q_(static_cast<size_t>(capacity)) {}
    bool ok() const { return true; }
    void push(const elem &e) { q_.enqueue(e); }
    void pop(elem &e) { q_.wait_dequeue(e); }

  private:
    moodycamel::BlockingConcurrentQueue<elem> q_;
};

} // namespace tarn_bench
