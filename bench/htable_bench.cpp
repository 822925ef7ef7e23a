// Hash table: a mixed workload of 90% searches, 5% adds and 5% deletes over
// 8-byte keys, run by 1 to 15 threads, our one-shot thread-safe table against
// TBB's concurrent_hash_map and a striped std::unordered_map under std::mutex.
//
// The key space holds 2 * 2^k distinct random keys, and each table starts with
// the first 2^k of them. Every operation draws its key uniformly from the
// whole space, so adds and deletes succeed about half the time each and the
// table stays near 2^k items. A table is built once per configuration and
// kept across thread counts and repetitions. With k = 20 the items of every
// table outgrow the last-level cache; with k = 16 they fit in it.
//
// Names: "htable_mix/<impl>/k<k>/m<mutex_num>/s<log2 hash_slot_size>" (peers
// carry only the parameters they have), then Google Benchmark's "/threads:T".
#include <TARN_htable.h>
#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"

namespace {

constexpr uint64_t kPreload = 1u << 20;  // items added by the growth benchmark

// Key number i of the key space. Keys are computed, not stored, so that
// drawing one costs no memory access of its own.
inline uint64_t key_at(uint64_t i) { return tarn_bench::mix64(i); }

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
T& table_for(const std::string& config, int keys_log2, int mutex_num, int slot_log2) {
  if (g_table_config != config) {
    g_table.reset();
    auto t = std::make_unique<T>(mutex_num, slot_log2);
    for (uint64_t i = 0; i < (uint64_t{1} << keys_log2); ++i) t->add(key_at(i));
    g_table = std::move(t);
    g_table_config = config;
  }
  return static_cast<T&>(*g_table);
}

// ---------------------------------------------------------------- workload

template <class T>
void BM_mix(benchmark::State& state, const std::string& config, int keys_log2, int mutex_num, int slot_log2) {
  const uint64_t key_mask = (uint64_t{2} << keys_log2) - 1;  // the key space: twice the preload
  const int me = state.thread_index();
  T* t = nullptr;
  static T* shared = nullptr;
  static std::vector<int> cpus;
  if (me == 0) {
    shared = &table_for<T>(config, keys_log2, mutex_num, slot_log2);
    cpus = tarn_bench::choose_cpus();
  }
  tarn_bench::Rng rng(static_cast<uint64_t>(me) * 7919 + 1);
  uint64_t hits = 0, searches = 0;
  for (auto _ : state) {
    if (!t) {  // set by thread 0 before the start barrier
      t = shared;
      tarn_bench::pin_this_thread(cpus, me);
    }
    uint64_t r = rng.next();
    uint64_t k = key_at(r & key_mask);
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
void register_mix(const std::string& impl, int keys_log2, int mutex_num, int slot_log2, bool with_mutex,
                  bool with_slots) {
  std::string params = "/k" + std::to_string(keys_log2);
  if (with_mutex) params += "/m" + std::to_string(mutex_num);
  if (with_slots) params += "/s" + std::to_string(slot_log2);
  std::string config = impl + params;
  benchmark::RegisterBenchmark(("htable_mix/" + config).c_str(),
                               [=](benchmark::State& st) { BM_mix<T>(st, config, keys_log2, mutex_num, slot_log2); })
      ->UseRealTime()
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(8)
      ->Threads(15);
}

// ---------------------------------------------------------------- growth

// Latency of every add while a table grows from kGrowSlots buckets to hold
// kGrowAdds items, so that it doubles its bucket array several times. Ours is
// a staged table with automatic expansion; the peers grow their own way (TBB
// splits buckets as they fill, std::unordered_map rehashes all at once under
// its lock). One run adds kGrowAdds keys over all threads into a fresh table;
// the counters are percentiles over all adds of all threads.
constexpr uint32_t kGrowSlots = 1024;
constexpr int kGrowFactor = 1 << 12;  // lets the slot count grow to 4M buckets
constexpr uint64_t kGrowAdds = kPreload;

// Built only when the library has staged creation: the weak references are null
// in a library that lacks it, and the benchmark then reports that it is missing.
#pragma weak TARN_htable_born
#pragma weak TARN_htable_set_opt
#pragma weak TARN_htable_mature

class OursGrowing : public TableBase {
 public:
  explicit OursGrowing(int mutex_num) {
    log_path_ = "/tmp/tarn_bench_expand_" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    t_ = TARN_htable_born();
    int one = 1, zero = 0, m = mutex_num, slots = static_cast<int>(kGrowSlots), factor = kGrowFactor;
    ok_ = t_ && TARN_htable_set_opt(t_, THO_THREAD_SAFE, &one, sizeof one) == 0 &&
              TARN_htable_set_opt(t_, THO_MUTEX_NUM, &m, sizeof m) == 0 &&
              TARN_htable_set_opt(t_, THO_HASH_SLOT_SIZE, &slots, sizeof slots) == 0 &&
              TARN_htable_set_opt(t_, THO_SCREEN_PRINT, &zero, sizeof zero) == 0 &&
              TARN_htable_set_opt(t_, THO_AUTO_EXPAND, &factor, sizeof factor) == 0 &&
              TARN_htable_set_opt(t_, THO_RUNTIME_LOG, log_path_.c_str(), static_cast<int>(log_path_.size())) == 0 &&
              TARN_htable_mature(t_) == 0;
  }
  ~OursGrowing() override {
    if (t_) TARN_htable_destroy(t_, nullptr);
    std::remove(log_path_.c_str());
  }
  bool ok() const { return ok_; }
  bool add(uint64_t k) { return TARN_htable_add(t_, &k, sizeof k, data_for(k)) > 0; }
  // Each doubling appends one line to the runtime log.
  double doublings() const {
    FILE* f = std::fopen(log_path_.c_str(), "r");
    if (!f) return 0;
    int lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
    return lines;
  }

 private:
  TARN_htable_handle* t_;
  std::string log_path_;
  bool ok_;
};

class TbbGrowing : public TableBase {
 public:
  explicit TbbGrowing(int) : m_(kGrowSlots) {}
  bool add(uint64_t k) {
    map::accessor a;
    if (!m_.insert(a, k)) return false;
    a->second = data_for(k);
    return true;
  }
  bool ok() const { return true; }
  double doublings() const { return 0; }

 private:
  using map = tbb::concurrent_hash_map<uint64_t, void*>;
  map m_;
};

// std::unordered_map striped over mutex_num mutexes; each stripe rehashes on
// its own when its load factor passes 1.
class StripedStdGrowing : public TableBase {
 public:
  explicit StripedStdGrowing(int mutex_num) : n_(static_cast<size_t>(mutex_num)), s_(n_) {
    for (auto& s : s_) s.map.reserve(std::max<size_t>(1, kGrowSlots / n_));
  }
  bool add(uint64_t k) {
    auto& s = s_[std::hash<uint64_t>{}(k) % n_];
    std::lock_guard<std::mutex> lk(s.m);
    return s.map.emplace(k, data_for(k)).second;
  }
  bool ok() const { return true; }
  double doublings() const { return 0; }

 private:
  struct alignas(64) Stripe {
    std::mutex m;
    std::unordered_map<uint64_t, void*> map;
  };
  size_t n_;
  std::vector<Stripe> s_;
};

template <class T>
void BM_grow(benchmark::State& state, int mutex_num) {
  static T* shared = nullptr;
  static std::vector<std::vector<uint32_t>> lat;  // nanoseconds per add, per thread
  static std::vector<int> cpus;
  const int me = state.thread_index();
  const int threads = state.threads();
  const uint64_t per_thread = kGrowAdds / static_cast<uint64_t>(threads);
  if (me == 0) {
    lat.assign(static_cast<size_t>(threads), std::vector<uint32_t>(per_thread));
    shared = new T(mutex_num);
    cpus = tarn_bench::choose_cpus();
  }
  T* t = nullptr;
  std::vector<uint32_t>* mine = nullptr;
  uint64_t i = 0;
  for (auto _ : state) {
    if (!t) {  // set by thread 0 before the start barrier
      t = shared;
      mine = &lat[static_cast<size_t>(me)];
      tarn_bench::pin_this_thread(cpus, me);
    }
    uint64_t k = key_at(static_cast<uint64_t>(me) * per_thread + i);
    auto t0 = std::chrono::steady_clock::now();
    t->add(k);
    auto t1 = std::chrono::steady_clock::now();
    (*mine)[i++] = static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX));
  }
  tarn_bench::unpin_this_thread();
  state.SetItemsProcessed(state.iterations());
  if (me == 0) {
    // Every thread has passed the stop barrier: all latencies are written.
    std::vector<uint32_t> all;
    all.reserve(kGrowAdds);
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      return static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))]);
    };
    state.counters["p50_ns"] = pct(0.50);
    state.counters["p99_ns"] = pct(0.99);
    state.counters["p999_ns"] = pct(0.999);
    state.counters["p9999_ns"] = pct(0.9999);
    state.counters["max_ns"] = static_cast<double>(all.back());
    // Adds held up by a pause of the whole table: a doubling, or a rehash under one lock.
    state.counters["adds_over_1ms"] = static_cast<double>(
        all.end() - std::lower_bound(all.begin(), all.end(), static_cast<uint32_t>(1000000)));
    state.counters["doublings"] = shared->doublings();
    delete shared;
    shared = nullptr;
    lat.clear();
  }
}

// Whether this library can build the staged table that OursGrowing needs.
const char* staged_growth_missing() {
  if (!&TARN_htable_born || !&TARN_htable_set_opt || !&TARN_htable_mature) return "the library has no staged creation";
  if (!OursGrowing(1).ok()) return "a staged table with automatic expansion could not be built";
  return nullptr;
}

template <class T>
void register_grow(const std::string& impl, int mutex_num, bool with_mutex) {
  std::string name = "htable_grow/" + impl + (with_mutex ? "/m" + std::to_string(mutex_num) : "");
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { BM_grow<T>(st, mutex_num); })
        ->UseRealTime()
        ->Iterations(static_cast<benchmark::IterationCount>(kGrowAdds) / threads)
        ->Threads(threads);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ours: default hash over the grid of stripe and slot counts, murmur3 beside it.
  for (int k : {20, 16}) {
    register_mix<OursTable<false>>("ours_bkdr", k, 16, k, true, true);
    register_mix<OursTable<false>>("ours_bkdr", k, 1024, k - 4, true, true);
    register_mix<OursTable<false>>("ours_bkdr", k, 1024, k, true, true);
    register_mix<OursTable<true>>("ours_murmur", k, 16, k, true, true);
    register_mix<OursTable<true>>("ours_murmur", k, 1024, k, true, true);
    register_mix<StripedStdTable>("std_striped", k, 16, k, true, false);
    register_mix<StripedStdTable>("std_striped", k, 1024, k, true, false);
    register_mix<TbbTable>("tbb_chm", k, 0, k, false, false);
  }
  if (const char* why = staged_growth_missing()) {
    benchmark::RegisterBenchmark("htable_grow/ours_expand", [why](benchmark::State& st) { st.SkipWithError(why); });
  } else {
    register_grow<OursGrowing>("ours_expand", 1024, true);
  }
  register_grow<StripedStdGrowing>("std_striped", 1024, true);
  register_grow<StripedStdGrowing>("std_single", 1, false);
  register_grow<TbbGrowing>("tbb_chm", 0, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_table.reset();
  return 0;
}
