// Hash table: a mixed workload of 90% searches, 5% adds and 5% deletes over
// 8-byte keys, run by 1 to 15 threads, our one-shot thread-safe table against
// TBB's concurrent_hash_map and a striped std::unordered_map under std::mutex.
//
// The key space holds 2 * kPreload distinct random keys, and each table starts
// with the first half of them. Every operation draws its key uniformly from
// the whole space, so adds and deletes succeed about half the time each and
// the table stays near kPreload items. A table is built once per
// configuration and kept across thread counts and repetitions.
//
// Names: "htable_mix/<impl>/m<mutex_num>/s<log2 hash_slot_size>" (peers carry
// only the parameters they have), then Google Benchmark's "/threads:T".
#include <TARN_htable.h>
#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"

namespace {

constexpr uint64_t kPreload = 1u << 20;
constexpr uint64_t kKeySpace = 2 * kPreload;  // a power of two: keys are drawn with a mask

const std::vector<uint64_t>& key_space() {
  static const std::vector<uint64_t> keys = [] {
    std::vector<uint64_t> v(kKeySpace);
    for (uint64_t i = 0; i < kKeySpace; ++i) v[i] = tarn_bench::mix64(i);
    return v;
  }();
  return keys;
}

inline void* data_for(uint64_t key) { return reinterpret_cast<void*>(key | 1); }

// ---------------------------------------------------------------- tables

struct TableBase {
  virtual ~TableBase() = default;
};

void* return_data(void* data, const void*, uint32_t, void*) { return data; }

template <bool Murmur>
class OursTable : public TableBase {
 public:
  OursTable(int mutex_num, int slot_log2) {
    TARN_htable_create_args args{};
    args.thread_safe = static_cast<uint32_t>(mutex_num);
    args.recursive = 0;
    args.hash_slot_size = 1u << slot_log2;
    if (Murmur) args.key2index = murmur3_32_algo;
    t_ = TARN_htable_create(&args, sizeof args);
    if (!t_) {
      std::fputs("TARN_htable_create failed\n", stderr);
      std::abort();
    }
    TARN_htable_print_crtl(t_, 0);
  }
  ~OursTable() override { TARN_htable_destroy(t_, nullptr); }
  bool search(uint64_t k) {
    void* cb_ret = nullptr;
    return TARN_htable_search_cb(t_, &k, sizeof k, return_data, nullptr, &cb_ret) != nullptr;
  }
  bool add(uint64_t k) { return TARN_htable_add(t_, &k, sizeof k, data_for(k)) > 0; }
  bool del(uint64_t k) { return TARN_htable_del(t_, &k, sizeof k, nullptr) == 0; }
  size_t size() const { return static_cast<size_t>(TARN_htable_get_elem_num(t_)); }

 private:
  TARN_htable_handle* t_;
};

class TbbTable : public TableBase {
 public:
  TbbTable(int, int slot_log2) : m_(size_t{1} << slot_log2) {}
  bool search(uint64_t k) {
    map::const_accessor a;
    if (!m_.find(a, k)) return false;
    benchmark::DoNotOptimize(a->second);
    return true;
  }
  bool add(uint64_t k) {
    map::accessor a;
    if (!m_.insert(a, k)) return false;
    a->second = data_for(k);
    return true;
  }
  bool del(uint64_t k) { return m_.erase(k); }
  size_t size() const { return m_.size(); }

 private:
  using map = tbb::concurrent_hash_map<uint64_t, void*>;
  map m_;
};

// std::unordered_map split into mutex_num stripes, each under its own mutex
// on its own cache line: what a user builds from the standard library.
class StripedStdTable : public TableBase {
 public:
  StripedStdTable(int mutex_num, int slot_log2) : n_(static_cast<size_t>(mutex_num)), s_(n_) {
    for (auto& s : s_) s.map.reserve((size_t{1} << slot_log2) / n_);
  }
  bool search(uint64_t k) {
    auto& s = stripe(k);
    std::lock_guard<std::mutex> lk(s.m);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    benchmark::DoNotOptimize(it->second);
    return true;
  }
  bool add(uint64_t k) {
    auto& s = stripe(k);
    std::lock_guard<std::mutex> lk(s.m);
    return s.map.emplace(k, data_for(k)).second;
  }
  bool del(uint64_t k) {
    auto& s = stripe(k);
    std::lock_guard<std::mutex> lk(s.m);
    return s.map.erase(k) != 0;
  }
  size_t size() {
    size_t n = 0;
    for (auto& s : s_) {
      std::lock_guard<std::mutex> lk(s.m);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Stripe {
    std::mutex m;
    std::unordered_map<uint64_t, void*> map;
  };
  Stripe& stripe(uint64_t k) { return s_[std::hash<uint64_t>{}(k) % n_]; }
  size_t n_;
  std::vector<Stripe> s_;
};

// The table of the configuration being measured; replaced when the next
// configuration starts, so only one preloaded table is alive at a time.
std::unique_ptr<TableBase> g_table;
std::string g_table_config;

template <class T>
T& table_for(const std::string& config, int mutex_num, int slot_log2) {
  if (g_table_config != config) {
    g_table.reset();
    auto t = std::make_unique<T>(mutex_num, slot_log2);
    const auto& keys = key_space();
    for (uint64_t i = 0; i < kPreload; ++i) t->add(keys[i]);
    g_table = std::move(t);
    g_table_config = config;
  }
  return static_cast<T&>(*g_table);
}

// ---------------------------------------------------------------- workload

template <class T>
void BM_mix(benchmark::State& state, const std::string& config, int mutex_num, int slot_log2) {
  const int me = state.thread_index();
  T* t = nullptr;
  static T* shared = nullptr;
  if (me == 0) shared = &table_for<T>(config, mutex_num, slot_log2);
  tarn_bench::pin_this_thread(me);
  const auto& keys = key_space();
  tarn_bench::Rng rng(static_cast<uint64_t>(me) * 7919 + 1);
  uint64_t hits = 0, searches = 0;
  for (auto _ : state) {
    if (!t) t = shared;  // set by thread 0 before the start barrier
    uint64_t r = rng.next();
    uint64_t k = keys[r & (kKeySpace - 1)];
    uint32_t op = static_cast<uint32_t>(r >> 32) % 100;
    if (op < 90) {
      hits += t->search(k);
      ++searches;
    } else if (op < 95) {
      t->add(k);
    } else {
      t->del(k);
    }
  }
  tarn_bench::unpin_this_thread();
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] =
      benchmark::Counter(searches ? static_cast<double>(hits) / static_cast<double>(searches) : 0.0,
                         benchmark::Counter::kAvgThreads);
}

template <class T>
void register_mix(const std::string& impl, int mutex_num, int slot_log2, bool with_mutex, bool with_slots) {
  std::string params;
  if (with_mutex) params += "/m" + std::to_string(mutex_num);
  if (with_slots) params += "/s" + std::to_string(slot_log2);
  std::string config = impl + params;
  benchmark::RegisterBenchmark(("htable_mix/" + config).c_str(),
                               [=](benchmark::State& st) { BM_mix<T>(st, config, mutex_num, slot_log2); })
      ->UseRealTime()
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(8)
      ->Threads(15);
}

}  // namespace

int main(int argc, char** argv) {
  // Ours: default hash over the grid of stripe and slot counts, murmur3 on the largest.
  register_mix<OursTable<false>>("ours_bkdr", 16, 20, true, true);
  register_mix<OursTable<false>>("ours_bkdr", 1024, 16, true, true);
  register_mix<OursTable<false>>("ours_bkdr", 1024, 20, true, true);
  register_mix<OursTable<true>>("ours_murmur", 16, 20, true, true);
  register_mix<OursTable<true>>("ours_murmur", 1024, 20, true, true);
  register_mix<StripedStdTable>("std_striped", 16, 20, true, false);
  register_mix<StripedStdTable>("std_striped", 1024, 20, true, false);
  register_mix<TbbTable>("tbb_chm", 0, 20, false, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_table.reset();
  return 0;
}
