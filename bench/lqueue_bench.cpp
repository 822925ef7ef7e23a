// List queue: multi-producer multi-consumer throughput with 1, 2 and 4
// producers and as many consumers, our thread-safe list queue against the
// blocking queues a user would otherwise pick.
//
// Every thread runs the same number of iterations (Google Benchmark's rule for
// ->Threads), so the producers join exactly as many elements as the consumers
// take and every blocking call returns. Producers count the items; the rate is
// elements moved per second of wall-clock time. Bounded queues hold kCapacity
// elements; moodycamel's BlockingConcurrentQueue has no bound and grows.
#include <TARN_lqueue.h>
#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <tbb/concurrent_queue.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "std_mutex_queue.h"

using tarn_bench::Elem;

namespace {

constexpr int kCapacity = 1024;

template <size_t N>
class OursLqueue {
 public:
  using elem = Elem<N>;
  OursLqueue() : q_(TARN_lqueue_create(1, kCapacity)) {
    if (!q_) {
      std::fputs("TARN_lqueue_create failed\n", stderr);
      std::abort();
    }
  }
  ~OursLqueue() { TARN_lqueue_destroy(q_, nullptr, nullptr); }
  void push(const elem& e) {
    // A blocking join waits once; when another producer took the freed place
    // first it reports the queue full and is simply called again.
    while (TARN_lqueue_join_tail(q_, e.b, N) != 0) {
    }
  }
  void pop(elem& e) {
    for (;;) {
      int64_t len = N;
      if (TARN_lqueue_get_head(q_, e.b, &len) == 0) return;
    }
  }

 private:
  TARN_lqueue_handle* q_;
};

template <size_t N>
class TbbBounded {
 public:
  using elem = Elem<N>;
  TbbBounded() { q_.set_capacity(kCapacity); }
  void push(const elem& e) { q_.push(e); }
  void pop(elem& e) { q_.pop(e); }

 private:
  tbb::concurrent_bounded_queue<elem> q_;
};

template <size_t N>
class MoodycamelBlocking {
 public:
  using elem = Elem<N>;
  void push(const elem& e) { q_.enqueue(e); }
  void pop(elem& e) { q_.wait_dequeue(e); }

 private:
  moodycamel::BlockingConcurrentQueue<elem> q_{kCapacity};
};

template <size_t N>
using StdMutexQueue = StdMutexDeque<Elem<N>, kCapacity>;

// Thread i < producers produces, the others consume. Thread 0 builds the queue
// before the start barrier and releases it after the stop barrier.
template <class Q>
void BM_mpmc(benchmark::State& state) {
  using E = typename Q::elem;
  static std::unique_ptr<Q> q;
  static std::vector<int> cpus;
  const int producers = state.threads() / 2;
  const int me = state.thread_index();
  if (me == 0) {
    q = std::make_unique<Q>();
    cpus = tarn_bench::choose_cpus();
  }
  bool pinned = false;  // each thread pins itself in its first iteration, after the start barrier
  E e;
  std::memset(e.b, 0xA5, sizeof e.b);
  if (me < producers) {
    uint64_t seq = static_cast<uint64_t>(me) << 48;
    for (auto _ : state) {
      if (!pinned) pinned = (tarn_bench::pin_this_thread(cpus, me), true);
      e.set(seq++);
      q->push(e);
    }
    state.SetItemsProcessed(state.iterations());
  } else {
    uint64_t sum = 0;
    for (auto _ : state) {
      if (!pinned) pinned = (tarn_bench::pin_this_thread(cpus, me), true);
      q->pop(e);
      sum += e.seq();
    }
    benchmark::DoNotOptimize(sum);
  }
  tarn_bench::unpin_this_thread();
  if (me == 0) q.reset();
}

template <size_t N>
void register_mpmc(const std::string& size) {
  auto reg = [&](const std::string& impl, auto fn) {
    benchmark::RegisterBenchmark(("lqueue_mpmc_" + size + "/" + impl).c_str(), fn)
        ->UseRealTime()
        ->Threads(2)
        ->Threads(4)
        ->Threads(8);
  };
  reg("ours", BM_mpmc<OursLqueue<N>>);
  reg("tbb_bounded", BM_mpmc<TbbBounded<N>>);
  reg("moodycamel_blocking", BM_mpmc<MoodycamelBlocking<N>>);
  reg("std_mutex_deque", BM_mpmc<StdMutexQueue<N>>);
}

}  // namespace

int main(int argc, char** argv) {
  register_mpmc<8>("8B");
  register_mpmc<64>("64B");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
