// One hash-table workload at a time, with nothing else in the process, so that
// `perf stat` and `perf record` see only this library's work and the counts
// divide by the operations printed at the end.
//
//   htable_profile mixed THREADS SECONDS [zipf]   90/5/5 on 1M 8-byte keys, 1024 locks, 2^21 buckets
//   htable_profile single                         1M inserts, hits, misses, deletes without locking
//   htable_profile grow                           1M inserts from 1024 buckets (1024 locks, automatic
//                                                 expansion); the doublings' times are in ./log/ when it exists
//
// The preload is counted too: run `perf stat` with --delay or subtract a run
// of SECONDS 0 (which only preloads) to get the mixed work alone.
#include <TARN_htable.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../bench_util.h"

using tarn_bench::mix64;

namespace {

constexpr uint64_t kItems = uint64_t{1} << 20;
constexpr uint32_t kSpaceMask = (1u << 21) - 1;

inline void *data_for(uint64_t i) { return reinterpret_cast<void *>((i << 1) | 1); }
inline void *return_data(void *data, const void *, uint32_t, void *) { return data; }

TARN_htable_handle *make_table(uint32_t locks, uint32_t slots) {
    TARN_htable_create_args args{};
    args.thread_safe = locks;
    args.hash_slot_size = slots;
    TARN_htable_handle *t = TARN_htable_create(&args, sizeof args);
    if (!t) {
        std::fputs("TARN_htable_create failed\n", stderr);
        std::exit(1);
    }
    TARN_htable_print_crtl(t, 0);
    return t;
}

// Zipf 0.99 ranks by rejection-free inversion of a precomputed CDF over the key space.
std::vector<uint32_t> zipf_table() {
    const size_t n = kSpaceMask + 1;
    std::vector<double> cdf(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), 0.99));
    std::vector<uint32_t> draws(1u << 20);
    tarn_bench::Rng rng(99);
    for (uint32_t &d : draws) {
        double u = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * sum;
        size_t r = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        d = static_cast<uint32_t>(r * 0x9E3779B1u) & kSpaceMask;
    }
    return draws;
}

// under_lock: search with TARN_htable_search_cb and a callback (under the
// stripe lock) instead of TARN_htable_search (which walks without it).
int run_mixed(int threads, double seconds, bool zipf, bool under_lock) {
    TARN_htable_handle *t = make_table(1024, 1u << 21);
    for (uint64_t i = 0; i < kItems; ++i) {
        uint64_t k = mix64(i);
        TARN_htable_add(t, &k, sizeof k, data_for(i));
    }
    const std::vector<uint32_t> hot = zipf ? zipf_table() : std::vector<uint32_t>{};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w)
        pool.emplace_back([&, w] {
            tarn_bench::Rng rng(static_cast<uint64_t>(w) + 1);
            uint64_t n = 0, found = 0;
            size_t z = static_cast<size_t>(w) * 7777;
            while (!stop.load(std::memory_order_relaxed)) { // a flag only
                for (int j = 0; j < 256; ++j) {
                    uint64_t r = rng.next();
                    uint32_t idx = zipf ? hot[z++ & (hot.size() - 1)] : static_cast<uint32_t>(r) & kSpaceMask;
                    uint64_t k = mix64(idx);
                    uint32_t pick = static_cast<uint32_t>(r >> 32) % 100;
                    if (pick < 90 && under_lock) {
                        void *cb_ret = nullptr;
                        found += TARN_htable_search_cb(t, &k, sizeof k, return_data, nullptr, &cb_ret) != nullptr;
                    } else if (pick < 90) {
                        found += TARN_htable_search(t, &k, sizeof k) != nullptr;
                    } else if (pick < 95) {
                        TARN_htable_add(t, &k, sizeof k, data_for(idx));
                    } else {
                        TARN_htable_del(t, &k, sizeof k, nullptr);
                    }
                }
                n += 256;
            }
            asm volatile("" : : "r"(found));
            total.fetch_add(n, std::memory_order_relaxed); // summed after join
        });
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true, std::memory_order_relaxed); // a flag only
    for (auto &th : pool) th.join();
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t ops = total.load(std::memory_order_relaxed);
    std::printf("mixed %s threads=%d ops=%llu Mops/s=%.2f\n", zipf ? "zipf" : "uniform", threads,
                static_cast<unsigned long long>(ops), static_cast<double>(ops) / el / 1e6);
    TARN_htable_destroy(t, nullptr);
    return 0;
}

int run_single() {
    TARN_htable_handle *t = make_table(0, 1u << 20);
    auto order = [](uint64_t i) { return (i * 0x9E3779B1u) & (kItems - 1); };
    uint64_t ok = 0;
    auto phase = [&](const char *name, auto body) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kItems; ++i) ok += body(i);
        double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("single %-6s %.2f Mops/s\n", name, static_cast<double>(kItems) / el / 1e6);
    };
    phase("insert", [&](uint64_t i) {
        uint64_t k = mix64(i);
        return TARN_htable_add(t, &k, sizeof k, data_for(i)) > 0;
    });
    phase("hit", [&](uint64_t i) {
        uint64_t k = mix64(order(i));
        return TARN_htable_search(t, &k, sizeof k) != nullptr;
    });
    phase("miss", [&](uint64_t i) {
        uint64_t k = mix64(kItems + order(i));
        return TARN_htable_search(t, &k, sizeof k) == nullptr;
    });
    phase("delete", [&](uint64_t i) {
        uint64_t k = mix64(order(i));
        return TARN_htable_del(t, &k, sizeof k, nullptr) == 0;
    });
    TARN_htable_destroy(t, nullptr);
    if (ok != 4 * kItems) {
        std::fprintf(stderr, "single: %llu right answers of %llu\n", static_cast<unsigned long long>(ok),
                     static_cast<unsigned long long>(4 * kItems));
        return 1;
    }
    return 0;
}

int run_grow() {
    TARN_htable_handle *t = TARN_htable_born();
    const int opts[][2] = {{THO_SCREEN_PRINT, 0},
                           {THO_THREAD_SAFE, 1},
                           {THO_MUTEX_NUM, 1024},
                           {THO_HASH_SLOT_SIZE, 1024},
                           {THO_AUTO_EXPAND, 1024}};
    for (const auto &o : opts) TARN_htable_set_opt(t, o[0], &o[1], sizeof(int));
    if (TARN_htable_mature(t) != 0) return 1;
    double longest = 0;
    for (uint64_t i = 0; i < kItems; ++i) {
        uint64_t k = mix64(i);
        auto t0 = std::chrono::steady_clock::now();
        TARN_htable_add(t, &k, sizeof k, data_for(i));
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("grow longest add %.2f ms\n", longest * 1e3);
    TARN_htable_destroy(t, nullptr);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "single") == 0) return run_single();
    if (argc >= 2 && std::strcmp(argv[1], "grow") == 0) return run_grow();
    if (argc >= 4 && std::strcmp(argv[1], "mixed") == 0)
        return run_mixed(std::atoi(argv[2]), std::atof(argv[3]), argc >= 5 && std::strcmp(argv[4], "zipf") == 0,
                         argc >= 6 && std::strcmp(argv[5], "cb") == 0);
    std::fprintf(stderr, "usage: %s single | grow | mixed THREADS SECONDS [zipf|uniform] [cb]\n", argv[0]);
    return 2;
}
