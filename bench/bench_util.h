// Helpers shared by the benchmarks: thread pinning, a spin-wait hint, a small
// random generator and the fixed-size elements that the queue benchmarks move.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarn_bench {

inline void cpu_relax() { __builtin_ia32_pause(); }

// Thread pinning. TARN_BENCH_PIN=0 turns it off. TARN_BENCH_CPUS="3,4,5" fixes
// the CPUs, in the order threads take them. Otherwise choose_cpus() ranks the
// CPUs by how idle they were over the last 50 ms, most idle first, so that on
// a machine shared with other work the benchmark threads land where that work
// is not; each benchmark run chooses afresh.
inline bool pinning_enabled() {
    const char *s = std::getenv("TARN_BENCH_PIN");
    return !(s && s[0] == '0');
}

inline std::vector<int> fixed_cpus() {
    std::vector<int> v;
    if (const char *s = std::getenv("TARN_BENCH_CPUS")) {
        std::string str(s);
        size_t pos = 0;
        while (pos < str.size()) {
            size_t end = str.find(',', pos);
            if (end == std::string::npos) end = str.size();
            if (end > pos) v.push_back(std::atoi(str.substr(pos, end - pos).c_str()));
            pos = end + 1;
        }
    }
    return v;
}

// Idle plus iowait ticks of every CPU, indexed by CPU number, from /proc/stat.
inline std::vector<uint64_t> idle_ticks() {
    std::vector<uint64_t> idle;
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f) return idle;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned cpu;
        unsigned long long t[5];
        // "cpuN" lines only: in the all-CPUs "cpu " line, %u would read the first tick count as a CPU number
        const bool numbered = std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9';
        if (numbered &&
            std::sscanf(line, "cpu%u %llu %llu %llu %llu %llu", &cpu, &t[0], &t[1], &t[2], &t[3], &t[4]) == 6) {
            if (idle.size() <= cpu) idle.resize(cpu + 1);
            idle[cpu] = t[3] + t[4];
        }
    }
    std::fclose(f);
    return idle;
}

inline std::vector<int> choose_cpus() {
    std::vector<int> fixed = fixed_cpus();
    if (!fixed.empty()) return fixed;
    std::vector<uint64_t> before = idle_ticks();
    usleep(50 * 1000);
    std::vector<uint64_t> after = idle_ticks();
    std::vector<int> cpus;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) cpus.push_back(static_cast<int>(i));
    if (cpus.empty()) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n; ++i) cpus.push_back(static_cast<int>(i));
        return cpus;
    }
    std::stable_sort(cpus.begin(), cpus.end(), [&](int a, int b) {
        uint64_t ia = after[a] - before[a], ib = after[b] - before[b];
        return ia != ib ? ia > ib : a > b; // most idle first; CPU 0, which takes most interrupts, last
    });
    return cpus;
}

// Pins the calling thread to cpus[slot] (wrapping around).
inline void pin_this_thread(const std::vector<int> &cpus, int slot) {
    if (!pinning_enabled() || cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[static_cast<size_t>(slot) % cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Lets the calling thread run on every CPU again.
inline void unpin_this_thread() {
    if (!pinning_enabled()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) CPU_SET(static_cast<int>(i), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Round-trip time in nanoseconds of a cache line bounced between CPUs a and
// b, over `rounds` round trips or 20 ms, whichever ends first: a vCPU that
// the host has taken away makes every round trip slow, and the pair is then
// simply reported as slow.
inline double bounce_ns(int a, int b, int rounds) {
    constexpr int kQuit = -1;
    alignas(64) std::atomic<int> flag{0};
    std::thread other([&] {
        pin_this_thread({b}, 0);
        for (int i = 0;; ++i) {
            int f;
            while ((f = flag.load(std::memory_order_acquire)) != 2 * i + 1) // pairs with the release stores below
                if (f == kQuit) return;
                else cpu_relax();
            flag.store(2 * i + 2, std::memory_order_release); // pairs with the acquire load below
        }
    });
    pin_this_thread({a}, 0);
    auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + std::chrono::milliseconds(20);
    int done = 0;
    for (; done < rounds; ++done) {
        if (done % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
        flag.store(2 * done + 1, std::memory_order_release); // pairs with the acquire load above
        while (flag.load(std::memory_order_acquire) != 2 * done + 2) cpu_relax();
    }
    auto t1 = std::chrono::steady_clock::now();
    flag.store(kQuit, std::memory_order_release); // the other side waits for an odd value: it sees this instead
    other.join();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / std::max(done, 1);
}

// Two CPUs for a producer and a consumer: among the most idle CPUs, the pair
// that passes a cache line between them fastest. In a virtual machine the
// vCPUs can sit on cores that share a cache or on cores that do not (about
// 100 against 340 ns per round trip here), and this changes over time; every
// two-thread run picks its pair afresh so that no implementation is measured
// on a slow pair by chance. TARN_BENCH_CPUS fixes the pair instead.
inline std::vector<int> choose_cpu_pair() {
    std::vector<int> cpus = choose_cpus();
    if (!pinning_enabled() || !fixed_cpus().empty() || cpus.size() < 3) return cpus;
    const size_t candidates = std::min<size_t>(cpus.size(), 6);
    double best = 1e30;
    int ba = cpus[0], bb = cpus[1];
    for (size_t i = 0; i < candidates; ++i)
        for (size_t j = i + 1; j < candidates; ++j) {
            double ns = bounce_ns(cpus[i], cpus[j], 2000);
            if (ns < best) best = ns, ba = cpus[i], bb = cpus[j];
        }
    unpin_this_thread();
    std::vector<int> pair = {ba, bb};
    for (int c : cpus)
        if (c != ba && c != bb) pair.push_back(c);
    return pair;
}

// splitmix64: a bijection on 64-bit words, so distinct inputs give distinct keys.
inline uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// xorshift64*: cheap per-thread random numbers for choosing operations and keys.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(mix64(seed) | 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
};

// An element of N bytes; the first 8 bytes carry a sequence number that the
// consumer checks, the rest is filler that is copied like any payload.
template <size_t N>
struct Elem {
    static_assert(N >= 8);
    unsigned char b[N];
    void set(uint64_t seq) { std::memcpy(b, &seq, 8); }
    uint64_t seq() const {
        uint64_t v;
        std::memcpy(&v, b, 8);
        return v;
    }
};

} // namespace tarn_bench
