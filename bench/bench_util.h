// Helpers shared by the benchmarks: thread pinning, a spin-wait hint, a small
// random generator and the fixed-size elements that the queue benchmarks move.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tarn_bench {

// CPUs the benchmark threads are pinned to, in the order threads ask for them.
// TARN_BENCH_CPUS="3,4,5" picks them; TARN_BENCH_PIN=0 turns pinning off. By
// default the list runs from the highest-numbered CPU down, away from CPU 0,
// which takes most interrupts.
inline const std::vector<int>& cpu_list() {
  static const std::vector<int> cpus = [] {
    std::vector<int> v;
    if (const char* s = std::getenv("TARN_BENCH_CPUS")) {
      std::string str(s);
      size_t pos = 0;
      while (pos < str.size()) {
        size_t end = str.find(',', pos);
        if (end == std::string::npos) end = str.size();
        if (end > pos) v.push_back(std::atoi(str.substr(pos, end - pos).c_str()));
        pos = end + 1;
      }
    }
    if (v.empty()) {
      long n = sysconf(_SC_NPROCESSORS_ONLN);
      for (long i = n - 1; i >= 0; --i) v.push_back(static_cast<int>(i));
    }
    return v;
  }();
  return cpus;
}

inline bool pinning_enabled() {
  const char* s = std::getenv("TARN_BENCH_PIN");
  return !(s && s[0] == '0');
}

// Pins the calling thread to the slot-th CPU of cpu_list() (wrapping around).
inline void pin_this_thread(int slot) {
  if (!pinning_enabled()) return;
  const auto& cpus = cpu_list();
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

inline void cpu_relax() { __builtin_ia32_pause(); }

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

}  // namespace tarn_bench
