// Ring queue: two-thread single-producer single-consumer throughput and
// ping-pong round trips, our lock-free and thread-safe modes against the
// peers a user would otherwise pick for the same job.
//
// Names are "<bench>/<impl>/<params>"; run_bench.sh pairs every "ours_*" entry
// with every peer of the same bench and params and prints the ratio ours/peer
// of items per second (above 1: ours is faster).
//
// Every queue holds kCapacity elements and copies them in and out by value.
// Queues that offer only non-blocking calls are driven the way their users
// drive them: retry with a pause instruction. "block" variants use the
// waiting calls of the queue.
#include <TARN_ring_queue.h>
#include <benchmark/benchmark.h>
#include <readerwriterqueue/readerwritercircularbuffer.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench_util.h"
#include "std_mutex_queue.h"
#include "ck_ring_peer.h"

using tarn_bench::cpu_relax;
using tarn_bench::Elem;

namespace {

constexpr int kCapacity = 4096;  // a power of two, as ck_ring needs
constexpr int kBatch = 1024;     // elements taken per timed iteration

// ---------------------------------------------------------------- ours

enum class RqMode { kLockFree, kThreadSafe };

template <size_t N, RqMode M, bool Blocking, bool Fixed>
class OursRing {
 public:
  using elem = Elem<N>;
  OursRing() {
    rq_ = TARN_ring_queue_born();
    int ts = M == RqMode::kThreadSafe ? 1 : 0;
    int lf = M == RqMode::kLockFree ? 1 : 0;
    int cap = kCapacity;
    int size = Fixed ? static_cast<int>(N) : 0;
    TARN_ring_queue_set_opt(rq_, RQO_THREAD_SAFE, &ts, sizeof ts);
    TARN_ring_queue_set_opt(rq_, RQO_MULTI_THREAD_LOCK_FREE, &lf, sizeof lf);
    TARN_ring_queue_set_opt(rq_, RQO_MAX_ELEMENT_NUM, &cap, sizeof cap);
    TARN_ring_queue_set_opt(rq_, RQO_FIXED_ELEMENT_SIZE, &size, sizeof size);
    ok_ = TARN_ring_queue_mature(rq_) == 0;
  }
  ~OursRing() { TARN_ring_queue_destroy(rq_, nullptr, nullptr); }
  bool ok() const { return ok_; }

  void push(const elem& e) {
    if constexpr (Blocking) {
      // A woken join may still find the ring full when the other side lost a race.
      while (TARN_ring_queue_join(rq_, e.b, N) != 0) {
      }
    } else {
      while (TARN_ring_queue_try_join(rq_, e.b, N) != 0) cpu_relax();
    }
  }
  void pop(elem& e) {
    for (;;) {
      int len = N;
      int rc = Blocking ? TARN_ring_queue_get(rq_, e.b, &len) : TARN_ring_queue_try_get(rq_, e.b, &len);
      if (rc == 0) return;
      if (!Blocking) cpu_relax();
    }
  }
  bool try_pop(elem& e) {
    int len = N;
    return TARN_ring_queue_try_get(rq_, e.b, &len) == 0;
  }

 private:
  TARN_ring_queue_head* rq_ = nullptr;
  bool ok_ = false;
};

// ---------------------------------------------------------------- peers

template <size_t N>
class BoostSpsc {
 public:
  using elem = Elem<N>;
  bool ok() const { return true; }
  void push(const elem& e) {
    while (!q_.push(e)) cpu_relax();
  }
  void pop(elem& e) {
    while (!q_.pop(e)) cpu_relax();
  }
  bool try_pop(elem& e) { return q_.pop(e); }

 private:
  boost::lockfree::spsc_queue<elem, boost::lockfree::capacity<kCapacity>> q_;
};

template <size_t N>
class MoodycamelRwq {
 public:
  using elem = Elem<N>;
  bool ok() const { return true; }
  void push(const elem& e) {
    // try_enqueue never allocates: the queue stays at its initial capacity.
    while (!q_.try_enqueue(e)) cpu_relax();
  }
  void pop(elem& e) {
    while (!q_.try_dequeue(e)) cpu_relax();
  }
  bool try_pop(elem& e) { return q_.try_dequeue(e); }

 private:
  moodycamel::ReaderWriterQueue<elem> q_{kCapacity};
};

// The blocking bounded SPSC queue of the same family: waits on a semaphore.
template <size_t N>
class MoodycamelRwcbBlocking {
 public:
  using elem = Elem<N>;
  bool ok() const { return true; }
  void push(const elem& e) { q_.wait_enqueue(e); }
  void pop(elem& e) { q_.wait_dequeue(e); }
  bool try_pop(elem& e) { return q_.try_dequeue(e); }

 private:
  moodycamel::BlockingReaderWriterCircularBuffer<elem> q_{kCapacity};
};

template <size_t N>
class CkRing {
  static_assert(N == 8 || N == 64);

 public:
  using elem = Elem<N>;
  CkRing() : r_(tarn_ck_ring_new(kCapacity, N)) {}
  ~CkRing() {
    if (r_) tarn_ck_ring_free(r_);
  }
  bool ok() const { return r_ != nullptr; }
  void push(const elem& e) {
    while (!enqueue(e.b)) cpu_relax();
  }
  void pop(elem& e) {
    while (!dequeue(e.b)) cpu_relax();
  }
  bool try_pop(elem& e) { return dequeue(e.b); }

 private:
  bool enqueue(const void* p) { return N == 8 ? tarn_ck_enqueue8(r_, p) : tarn_ck_enqueue64(r_, p); }
  bool dequeue(void* p) { return N == 8 ? tarn_ck_dequeue8(r_, p) : tarn_ck_dequeue64(r_, p); }
  tarn_ck_ring* r_;
};

// The baseline every user can write: std::mutex, std::deque and two
// condition variables, bounded at kCapacity.
template <size_t N>
using StdMutexQueue = StdMutexDeque<Elem<N>, kCapacity>;

// ---------------------------------------------------------------- harness

// The timed thread consumes; a second thread produces until told to stop.
// Each timed iteration takes kBatch elements and checks their order.
template <class Q>
void BM_spsc(benchmark::State& state) {
  using E = typename Q::elem;
  auto q = std::make_unique<Q>();
  if (!q->ok()) {
    state.SkipWithError("queue could not be built");
    return;
  }
  const std::vector<int> cpus = tarn_bench::choose_cpu_pair();
  tarn_bench::pin_this_thread(cpus, 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> producer_done{false};
  std::thread producer([&] {
    tarn_bench::pin_this_thread(cpus, 1);
    E e;
    std::memset(e.b, 0xA5, sizeof e.b);
    uint64_t seq = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      e.set(seq++);
      q->push(e);
    }
    producer_done.store(true, std::memory_order_release);
  });

  uint64_t expect = 0;
  bool in_order = true;
  E e;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      q->pop(e);
      in_order &= e.seq() == expect++;
    }
  }
  stop.store(true, std::memory_order_relaxed);
  // Drain until the producer has left its last push.
  while (!producer_done.load(std::memory_order_acquire)) {
    if (!q->try_pop(e)) cpu_relax();
  }
  producer.join();
  while (q->try_pop(e)) {
  }
  tarn_bench::unpin_this_thread();
  if (!in_order) state.SkipWithError("elements arrived out of order");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(sizeof(E)));
}

// One element goes out on one queue and comes back on another: one timed
// iteration is one round trip.
template <class Q>
void BM_pingpong(benchmark::State& state) {
  using E = typename Q::elem;
  auto there = std::make_unique<Q>();
  auto back = std::make_unique<Q>();
  if (!there->ok() || !back->ok()) {
    state.SkipWithError("queue could not be built");
    return;
  }
  constexpr uint64_t kQuit = ~0ull;
  const std::vector<int> cpus = tarn_bench::choose_cpu_pair();
  tarn_bench::pin_this_thread(cpus, 0);
  std::thread echo([&] {
    tarn_bench::pin_this_thread(cpus, 1);
    E e;
    for (;;) {
      there->pop(e);
      if (e.seq() == kQuit) return;
      back->push(e);
    }
  });
  E e;
  std::memset(e.b, 0x5A, sizeof e.b);
  uint64_t seq = 0;
  bool in_order = true;
  for (auto _ : state) {
    e.set(seq);
    there->push(e);
    back->pop(e);
    in_order &= e.seq() == seq++;
  }
  e.set(kQuit);
  there->push(e);
  echo.join();
  tarn_bench::unpin_this_thread();
  if (!in_order) state.SkipWithError("round trip returned the wrong element");
  state.SetItemsProcessed(state.iterations());
}

template <size_t N>
void register_spsc(const std::string& size) {
  auto reg = [&](const std::string& impl, auto fn) {
    benchmark::RegisterBenchmark(("ring_spsc_" + size + "/" + impl).c_str(), fn)->UseRealTime();
  };
  reg("ours_lockfree", BM_spsc<OursRing<N, RqMode::kLockFree, false, false>>);
  reg("ours_lockfree_block", BM_spsc<OursRing<N, RqMode::kLockFree, true, false>>);
  reg("ours_threadsafe", BM_spsc<OursRing<N, RqMode::kThreadSafe, false, false>>);
  reg("ours_threadsafe_block", BM_spsc<OursRing<N, RqMode::kThreadSafe, true, false>>);
  if constexpr (N > 8) {
    // Fixed-size storage: slot buffers allocated once, no allocation per element.
    reg("ours_lockfree_fixed", BM_spsc<OursRing<N, RqMode::kLockFree, false, true>>);
    reg("ours_threadsafe_block_fixed", BM_spsc<OursRing<N, RqMode::kThreadSafe, true, true>>);
  }
  reg("boost_spsc", BM_spsc<BoostSpsc<N>>);
  reg("moodycamel_rwq", BM_spsc<MoodycamelRwq<N>>);
  reg("ck_ring", BM_spsc<CkRing<N>>);
  reg("moodycamel_rwcb_block", BM_spsc<MoodycamelRwcbBlocking<N>>);
  reg("std_mutex_deque", BM_spsc<StdMutexQueue<N>>);
}

void register_pingpong() {
  auto reg = [&](const std::string& impl, auto fn) {
    benchmark::RegisterBenchmark(("ring_pingpong/" + impl).c_str(), fn)->UseRealTime();
  };
  reg("ours_lockfree", BM_pingpong<OursRing<8, RqMode::kLockFree, false, false>>);
  reg("ours_lockfree_block", BM_pingpong<OursRing<8, RqMode::kLockFree, true, false>>);
  reg("ours_threadsafe", BM_pingpong<OursRing<8, RqMode::kThreadSafe, false, false>>);
  reg("ours_threadsafe_block", BM_pingpong<OursRing<8, RqMode::kThreadSafe, true, false>>);
  reg("boost_spsc", BM_pingpong<BoostSpsc<8>>);
  reg("moodycamel_rwq", BM_pingpong<MoodycamelRwq<8>>);
  reg("ck_ring", BM_pingpong<CkRing<8>>);
  reg("moodycamel_rwcb_block", BM_pingpong<MoodycamelRwcbBlocking<8>>);
  reg("std_mutex_deque", BM_pingpong<StdMutexQueue<8>>);
}

}  // namespace

int main(int argc, char** argv) {
  register_spsc<8>("8B");
  register_spsc<64>("64B");
  register_pingpong();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
