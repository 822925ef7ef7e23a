// Facts about the machine that every family shares: the cache-line size that
// keeps fields written by different threads apart, the pause instruction for
// spin loops, and the sleep between the later polls of a waiting loop.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace tarn {

// Fields written by different threads are placed at least this far apart.
inline constexpr std::size_t kCacheLine = 64;

// Sleep between the later polls of a loop that waits without a condition
// variable: short enough to keep latency low, long enough to give the core away.
inline constexpr useconds_t kPollSleepUs = 1;

// Tells the core that this is a spin loop: saves power and lets the sibling
// hyperthread run while the awaited write arrives.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace tarn
