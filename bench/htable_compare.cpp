// Hash table against the maps a user would otherwise pick, in one run, every
// case in paired, interleaved rounds (see compare.h):
//
//   mixed   90% search / 5% add / 5% delete on 8-byte keys, 1M items, ours
//           with 1024 locks and 2^21 buckets, uniform and Zipf 0.99 keys,
//           against tbb::concurrent_hash_map, libcuckoo and a 1024-stripe
//           std::unordered_map, at every thread count asked for
//   single  one thread, no locking: insert, hit, miss and delete of 1M keys
//           against std::unordered_map and Abseil's flat and node maps
//   memory  heap bytes per item at 1M items with 16-byte keys and 2^20
//           buckets, counted by glibc's allocator (mallinfo2)
//   grow    adds from 1024 buckets to 1M items by several writers while one
//           thread searches: add latency percentiles, the longest add and the
//           longest gap between two searches, against tbb (libcuckoo 0.3.1
//           crashed in find while growing here, so it is left out)
//   lru     a bounded LRU cache (limit 100k, 1024 locks, Zipf keys) against a
//           1024-way sharded textbook LRU at every thread count asked for,
//           hit ratios beside exact LRU's
//
// Run with --help for the options.
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "compare.h"
#include "htable_peers.h"

using namespace tarn_bench;

namespace {

constexpr const char *kSections = "mixed,single,memory,grow,lru";

// ---------------------------------------------------------------- key streams

constexpr int kItemsLog2 = 20; // the tables hold about 2^20 items
constexpr uint64_t kItems = uint64_t{1} << kItemsLog2;
constexpr int kSpaceLog2 = kItemsLog2 + 1; // keys are drawn from twice as many
constexpr uint32_t kSpaceMask = (1u << kSpaceLog2) - 1;
constexpr size_t kStreamLen = size_t{1} << 20; // operations per thread before its stream repeats
constexpr int kOpShift = 29;                   // an operation code sits above the key index
enum Op : uint32_t { kSearch = 0, kAdd = 1, kDel = 2 };

// Zipf-distributed ranks 0..n-1 with exponent theta, by the closed-form
// approximation of Gray et al. that YCSB uses: one pow() per draw.
class Zipf {
  public:
    Zipf(uint64_t n, double theta) : n_(static_cast<double>(n)), theta_(theta) {
        double zetan = 0;
        for (uint64_t i = 1; i <= n; ++i) zetan += 1.0 / std::pow(static_cast<double>(i), theta);
        zetan_ = zetan;
        alpha_ = 1.0 / (1.0 - theta);
        double zeta2 = 1.0 + std::pow(0.5, theta);
        eta_ = (1.0 - std::pow(2.0 / n_, 1.0 - theta)) / (1.0 - zeta2 / zetan);
    }
    uint64_t draw(double u) const {
        double uz = u * zetan_;
        if (uz < 1.0) return 0;
        if (uz < 1.0 + std::pow(0.5, theta_)) return 1;
        auto r = static_cast<uint64_t>(n_ * std::pow(eta_ * u - eta_ + 1.0, alpha_));
        return std::min<uint64_t>(r, static_cast<uint64_t>(n_) - 1);
    }

  private:
    double n_, theta_, zetan_ = 0, alpha_ = 0, eta_ = 0;
};

// One stream of operations per thread: key index in the low bits, the
// operation above kOpShift. Hot Zipf ranks are spread over the key space (an
// odd multiplier is a bijection modulo 2^k), so about half of them are in
// the table at the start, like the uniform keys.
using Streams = std::vector<std::vector<uint32_t>>;

Streams make_streams(int threads, bool zipf) {
    static const Zipf z(uint64_t{1} << kSpaceLog2, 0.99);
    Streams s(static_cast<size_t>(threads), std::vector<uint32_t>(kStreamLen));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            Rng rng(static_cast<uint64_t>(t) * 7919 + (zipf ? 104729 : 1));
            for (uint32_t &e : s[static_cast<size_t>(t)]) {
                uint64_t r = rng.next();
                uint32_t idx;
                if (zipf) {
                    double u = static_cast<double>(r >> 11) * 0x1.0p-53;
                    idx = static_cast<uint32_t>(z.draw(u) * 0x9E3779B1u) & kSpaceMask;
                } else {
                    idx = static_cast<uint32_t>(r) & kSpaceMask;
                }
                uint32_t pick = static_cast<uint32_t>(rng.next() >> 32) % 100;
                uint32_t op = pick < 90 ? kSearch : pick < 95 ? kAdd : kDel;
                e = idx | (op << kOpShift);
            }
        });
    for (auto &t : pool) t.join();
    return s;
}

inline uint32_t index_of(uint32_t e) { return e & kSpaceMask; }
inline uint32_t op_of(uint32_t e) { return e >> kOpShift; }

std::string threads_label(int n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

struct alignas(64) PaddedCount {
    uint64_t n = 0;
};

// ---------------------------------------------------------------- mixed

template <class M>
void preload(M &m) {
    for (uint64_t i = 0; i < kItems; ++i) m.add(key_at<uint64_t>(i), data_for(i));
}

// Millions of operations per second of `threads` workers running their
// streams against m for `seconds`.
template <class M>
double mixed_rate(M &m, const Streams &streams, int threads, const std::vector<int> &cpus, double seconds) {
    std::vector<PaddedCount> done(static_cast<size_t>(threads));
    double elapsed = run_threads(threads, cpus, seconds, [&](int t, const std::atomic<bool> &stop) {
        const uint32_t *s = streams[static_cast<size_t>(t)].data();
        size_t i = 0;
        uint64_t n = 0, found = 0;
        while (!stop.load(std::memory_order_relaxed)) { // a flag only
            for (int j = 0; j < 256; ++j, ++i) {
                uint32_t e = s[i & (kStreamLen - 1)];
                uint64_t k = key_at<uint64_t>(index_of(e));
                switch (op_of(e)) {
                    case kSearch:
                        found += m.find(k);
                        break;
                    case kAdd:
                        m.add(k, data_for(index_of(e)));
                        break;
                    default:
                        m.del(k);
                        break;
                }
            }
            n += 256;
        }
        asm volatile("" : : "r"(found)); // keeps the searches from being optimised out
        done[static_cast<size_t>(t)].n = n;
    });
    uint64_t total = 0;
    for (auto &d : done) total += d.n;
    count_operations(total);
    return static_cast<double>(total) / elapsed / 1e6;
}

void run_mixed(Report &report, const Options &opt) {
    static constexpr uint32_t kLocks = 1024;
    const int max_threads = *std::max_element(opt.threads.begin(), opt.threads.end());
    // Only the tables to be measured are built, each preloaded on its own thread.
    std::unique_ptr<OursMap<uint64_t>> ours, ours_cb;
    std::unique_ptr<TbbMap<uint64_t>> tbb;
    std::unique_ptr<CuckooMap<uint64_t>> cuckoo;
    std::unique_ptr<StripedStdMap<uint64_t>> striped;
    {
        std::vector<std::thread> loaders;
        auto build = [&](const char *name, auto &m, auto make) {
            if (!opt.wants_impl(name)) return;
            m = make();
            loaders.emplace_back([&m] { preload(*m); });
        };
        build("ours", ours, [] { return std::make_unique<OursMap<uint64_t>>(kLocks, 1u << 21); });
        build("ours_cb", ours_cb, [] { return std::make_unique<OursMap<uint64_t>>(kLocks, 1u << 21, true); });
        build("tbb_chm", tbb, [] { return std::make_unique<TbbMap<uint64_t>>(size_t{1} << 21); });
        build("cuckoo", cuckoo, [] { return std::make_unique<CuckooMap<uint64_t>>(size_t{1} << 21); });
        build("std_striped", striped,
              [] { return std::make_unique<StripedStdMap<uint64_t>>(kLocks, size_t{1} << 21); });
        for (auto &t : loaders) t.join();
    }
    for (bool zipf : {false, true}) {
        Streams streams = make_streams(max_threads, zipf);
        std::string title = std::string("mixed 90% search / 5% add / 5% delete, 8-byte keys, 1M items, ") +
                            (zipf ? "Zipf 0.99" : "uniform") + " keys";
        for (int threads : opt.threads) {
            std::vector<int> cpus = choose_cpus();
            // A table that was not built belongs to an implementation that run_case leaves out.
            auto impl = [&](const char *name, bool is_ours, auto &m) {
                return Impl{name, is_ours, [&, threads] {
                                return std::vector<double>{mixed_rate(*m, streams, threads, cpus, opt.seconds)};
                            }};
            };
            report.run_case("mixed", title, threads_label(threads), {{"throughput", "Mops/s", true}},
                            {impl("ours", true, ours), impl("ours_cb", true, ours_cb), impl("tbb_chm", false, tbb), impl("cuckoo", false, cuckoo),
                             impl("std_striped", false, striped)},
                            opt.rounds, false, 30 + 10 * opt.seconds);
        }
    }
}

// ---------------------------------------------------------------- single

// A fresh map each time: 1M inserts, 1M hits and 1M misses in another order,
// then 1M deletes; millions of operations per second of each phase.
template <class M, class... Args>
std::vector<double> single_phases(Args... args) {
    auto m = std::make_unique<M>(args...);
    auto order = [](uint64_t i) { return (i * 0x9E3779B1u) & (kItems - 1); }; // a bijection on the items
    std::vector<double> rates;
    uint64_t ok = 0;
    auto phase = [&](auto body) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kItems; ++i) ok += body(i);
        rates.push_back(static_cast<double>(kItems) / seconds_since(t0) / 1e6);
    };
    phase([&](uint64_t i) { return m->add(key_at<uint64_t>(i), data_for(i)); });
    phase([&](uint64_t i) { return m->find(key_at<uint64_t>(order(i))); });
    phase([&](uint64_t i) { return !m->find(key_at<uint64_t>(kItems + order(i))); });
    phase([&](uint64_t i) { return m->del(key_at<uint64_t>(order(i))); });
    count_operations(4 * kItems);
    if (ok != 4 * kItems) {
        std::fprintf(stderr, "single: a map gave %llu right answers of %llu\n", static_cast<unsigned long long>(ok),
                     static_cast<unsigned long long>(4 * kItems));
        std::exit(1);
    }
    return rates;
}

void run_single(Report &report, const Options &opt) {
    pin_this_thread(choose_cpus(), 0);
    report.run_case(
        "single", "one thread, no locking, 1M 8-byte keys", "1M keys",
        {{"insert", "Mops/s", true}, {"hit", "Mops/s", true}, {"miss", "Mops/s", true}, {"delete", "Mops/s", true}},
        {{"ours", true, [] { return single_phases<OursMap<uint64_t>>(0u, 1u << kItemsLog2); }},
         {"std_unordered", false, [] { return single_phases<StdMap<uint64_t>>(kItems); }},
         {"absl_flat", false, [] { return single_phases<AbslFlatMap<uint64_t>>(kItems); }},
         {"absl_node", false, [] { return single_phases<AbslNodeMap<uint64_t>>(kItems); }}},
        opt.rounds, true, 60);
    unpin_this_thread();
}

// ---------------------------------------------------------------- memory

// Bytes that glibc's allocator has handed out and not had back, in its
// arenas and in chunks it mapped on their own.
size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Heap bytes per item of a map built and filled with 1M 16-byte keys.
template <class M, class... Args>
std::vector<double> bytes_per_item(Args... args) {
    size_t before = heap_in_use();
    auto m = std::make_unique<M>(args...);
    for (uint64_t i = 0; i < kItems; ++i) m->add(key_at<Key16>(i), data_for(i));
    size_t after = heap_in_use();
    count_operations(kItems);
    return {static_cast<double>(after - before) / static_cast<double>(kItems)};
}

void run_memory(Report &report, const Options &) {
    using StdAlloc = std::allocator<std::pair<const Key16, void *>>;
    constexpr size_t kBuckets = size_t{1} << 20;
    report.run_case(
        "memory", "heap bytes per item, 1M items, 16-byte keys, 2^20 buckets", "1M items", {{"heap", "B/item", false}},
        {{"ours", true, [] { return bytes_per_item<OursMap<Key16>>(1024u, static_cast<uint32_t>(kBuckets)); }},
         {"tbb_chm", false, [] { return bytes_per_item<TbbMap<Key16, StdAlloc>>(kBuckets); }},
         {"cuckoo", false, [] { return bytes_per_item<CuckooMap<Key16>>(kBuckets); }},
         {"std_striped", false, [] { return bytes_per_item<StripedStdMap<Key16>>(size_t{1024}, kBuckets); }},
         {"std_unordered", false, [] { return bytes_per_item<StdMap<Key16>>(kBuckets); }},
         {"absl_flat", false, [] { return bytes_per_item<AbslFlatMap<Key16>>(kBuckets); }},
         {"absl_node", false, [] { return bytes_per_item<AbslNodeMap<Key16>>(kBuckets); }}},
        1, false, 60);
}

// ---------------------------------------------------------------- grow

constexpr uint32_t kGrowStartBuckets = 1024;

int grow_writers() {
    const char *s = std::getenv("TARN_BENCH_GROW_WRITERS");
    int n = s ? std::atoi(s) : 4;
    return std::max(1, n);
}

// `writers` threads add disjoint keys, 1M in all, into a fresh map that
// starts with 1024 buckets, timing every add; one more thread searches keys
// of the same space meanwhile and notes the longest time between two of its
// searches. Returns adds per second (M), p50 and p99 add latency (ns), the
// longest add (ms) and the longest gap between searches (ms).
template <class M>
std::vector<double> growth(std::unique_ptr<M> m, int writers, const std::vector<int> &cpus) {
    const uint64_t per_writer = kItems / static_cast<uint64_t>(writers);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(writers), std::vector<uint32_t>(per_writer));
    std::atomic<int> finished{0};
    int64_t longest_gap_ns = 0;
    using clock = std::chrono::steady_clock;
    auto ns = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    };
    double elapsed = run_threads(writers + 1, cpus, 0, [&](int t, const std::atomic<bool> &) {
        if (t == writers) { // the searcher
            Rng rng(12345);
            auto last = clock::now();
            int64_t gap = 0;
            uint64_t found = 0;
            while (finished.load(std::memory_order_acquire) < writers) { // pairs with the writers' release
                found += m->find(key_at<uint64_t>(rng.next() & (kItems - 1)));
                auto now = clock::now();
                gap = std::max<int64_t>(gap, ns(last, now));
                last = now;
            }
            asm volatile("" : : "r"(found));
            longest_gap_ns = gap;
            return;
        }
        std::vector<uint32_t> &mine = lat[static_cast<size_t>(t)];
        for (uint64_t i = 0; i < per_writer; ++i) {
            uint64_t idx = static_cast<uint64_t>(t) * per_writer + i;
            auto t0 = clock::now();
            m->add(key_at<uint64_t>(idx), data_for(idx));
            auto t1 = clock::now();
            mine[i] = static_cast<uint32_t>(std::min<int64_t>(ns(t0, t1), UINT32_MAX));
        }
        finished.fetch_add(1, std::memory_order_release); // pairs with the searcher's acquire load
    });
    count_operations(kItems);
    std::vector<uint32_t> all;
    all.reserve(kItems);
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return static_cast<double>(all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]);
    };
    return {static_cast<double>(all.size()) / elapsed / 1e6, pct(0.50), pct(0.99),
            static_cast<double>(all.back()) / 1e6, static_cast<double>(longest_gap_ns) / 1e6};
}

void run_grow(Report &report, const Options &opt) {
    const int writers = grow_writers();
    std::vector<int> cpus = choose_cpus();
    auto ours = [] {
        constexpr int kFactor = 4096; // lets 1024 buckets double up to 4M
        return std::make_unique<OursMap<uint64_t>>(
            make_staged_table({{THO_THREAD_SAFE, 1},
                               {THO_MUTEX_NUM, 1024},
                               {THO_HASH_SLOT_SIZE, static_cast<int>(kGrowStartBuckets)},
                               {THO_AUTO_EXPAND, kFactor}}));
    };
    report.run_case("grow",
                    "growth from 1024 buckets to 1M items, " + std::to_string(writers) + " writers + 1 searcher",
                    std::to_string(writers) + "+1 threads",
                    {{"adds", "Mops/s", true},
                     {"p50 add", "ns", false},
                     {"p99 add", "ns", false},
                     {"longest add", "ms", false},
                     {"longest search gap", "ms", false}},
                    {{"ours", true, [&] { return growth(ours(), writers, cpus); }},
                     {"tbb_chm", false,
                      [&] { return growth(std::make_unique<TbbMap<uint64_t>>(kGrowStartBuckets), writers, cpus); }}},
                    opt.rounds, false, 120);
}

// ---------------------------------------------------------------- lru

constexpr uint32_t kLruLimit = 100000;

// Hit ratio, in percent, of one exact LRU cache of kLruLimit keys over the
// first `threads` streams taken in turn, one operation of each thread after the
// other; the first tenth warms the cache and is not counted.
double exact_lru_hit_percent(const Streams &s, int threads) {
    std::list<uint32_t> order;
    std::unordered_map<uint32_t, std::list<uint32_t>::iterator> index;
    index.reserve(kLruLimit * 2);
    uint64_t hits = 0, counted = 0;
    const size_t warm = kStreamLen / 10;
    for (size_t i = 0; i < kStreamLen; ++i)
        for (int t = 0; t < threads; ++t) {
            uint32_t k = index_of(s[static_cast<size_t>(t)][i]);
            auto it = index.find(k);
            bool hit = it != index.end();
            if (hit) {
                order.splice(order.begin(), order, it->second);
            } else {
                order.push_front(k);
                index.emplace(k, order.begin());
                if (order.size() > kLruLimit) {
                    index.erase(order.back());
                    order.pop_back();
                }
            }
            if (i >= warm) hits += hit, ++counted;
        }
    return 100.0 * static_cast<double>(hits) / static_cast<double>(counted);
}

struct OursLru {
    OursMap<uint64_t> m{make_staged_table({{THO_THREAD_SAFE, 1},
                                           {THO_MUTEX_NUM, 1024},
                                           {THO_HASH_SLOT_SIZE, 1 << 17},
                                           {THO_MAX_ELE_NUM, static_cast<int>(kLruLimit)},
                                           {THO_EXPIRE_TYPE, TARN_HTABLE_LRU}},
                                          consent_to_eliminate)};
    bool get_or_put(uint64_t k) {
        if (m.find(k)) return true;
        m.add(k, data_for(k));
        return false;
    }
};

// Lookups per second (M) and hit ratio (%) of a cache driven by the streams'
// keys: a lookup that misses inserts the key.
template <class C>
std::vector<double> lru_run(C &c, const Streams &streams, int threads, const std::vector<int> &cpus, double seconds) {
    std::vector<PaddedCount> done(static_cast<size_t>(threads)), hit(static_cast<size_t>(threads));
    double elapsed = run_threads(threads, cpus, seconds, [&](int t, const std::atomic<bool> &stop) {
        const uint32_t *s = streams[static_cast<size_t>(t)].data();
        size_t i = static_cast<size_t>(t) * 4099; // threads start at different places of their streams
        uint64_t n = 0, h = 0;
        while (!stop.load(std::memory_order_relaxed)) { // a flag only
            for (int j = 0; j < 256; ++j, ++i) h += c.get_or_put(key_at<uint64_t>(index_of(s[i & (kStreamLen - 1)])));
            n += 256;
        }
        done[static_cast<size_t>(t)].n = n;
        hit[static_cast<size_t>(t)].n = h;
    });
    uint64_t n = 0, h = 0;
    for (int t = 0; t < threads; ++t) n += done[static_cast<size_t>(t)].n, h += hit[static_cast<size_t>(t)].n;
    count_operations(n);
    return {static_cast<double>(n) / elapsed / 1e6, 100.0 * static_cast<double>(h) / static_cast<double>(n)};
}

void run_lru(Report &report, const Options &opt) {
    const int max_threads = *std::max_element(opt.threads.begin(), opt.threads.end());
    Streams streams = make_streams(max_threads, true);
    std::string exact;
    for (int threads : opt.threads) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%.1f%% at %d", exact.empty() ? "" : ", ",
                      exact_lru_hit_percent(streams, threads), threads);
        exact += part;
    }
    const std::string title =
        "bounded LRU, limit 100k, Zipf 0.99 keys, 1024 locks (exact LRU hits " + exact + " threads)";
    for (int threads : opt.threads) {
        // A fresh cache of each kind per thread count, so that none starts warm from the last count.
        OursLru ours;
        ShardedLru sharded(1024, kLruLimit);
        std::vector<int> cpus = choose_cpus();
        report.run_case("lru", title, threads_label(threads), {{"lookups", "Mops/s", true}, {"hit ratio", "%", true}},
                        {{"ours", true, [&] { return lru_run(ours, streams, threads, cpus, opt.seconds); }},
                         {"sharded_lru", false,
                          [&] { return lru_run(sharded, streams, threads, cpus, opt.seconds); }}},
                        opt.rounds, true, 30 + 10 * opt.seconds);
    }
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv, kSections, "1,2,4,8,N");
    Report report(opt);
    std::fprintf(stderr, "htable_compare: %d rounds of %.2f s, threads", opt.rounds, opt.seconds);
    for (int t : opt.threads) std::fprintf(stderr, " %d", t);
    std::fprintf(stderr, "\n");
    if (opt.wants("mixed")) run_mixed(report, opt);
    if (opt.wants("single")) run_single(report, opt);
    if (opt.wants("memory")) run_memory(report, opt);
    if (opt.wants("grow")) run_grow(report, opt);
    if (opt.wants("lru")) run_lru(report, opt);
    report.finish();
    return 0;
}
