// Standalone measurement: SPSC ring of 8-byte elements, two slot layouts,
// calls kept out of line as through a shared library.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

#define NOINLINE __attribute__((noinline))
// Affects the calling thread only, so each thread that run starts calls it first.
static void pin(int cpu) { cpu_set_t s; CPU_ZERO(&s); CPU_SET(cpu, &s); pthread_setaffinity_np(pthread_self(), sizeof s, &s); }

// (a) 16-byte slots: data word + tag/length word (tag = element number).
struct alignas(64) A {
  struct Slot { uint64_t data; std::atomic<uint64_t> word; };
  Slot *slots; size_t n, cap;
  // Producer fields start on a cache line of their own, apart from the consumer's. rcache is the
  // producer's last reading of rseq; being stale, it can only understate the free room.
  alignas(64) size_t wpos = 0; uint64_t wseq = 0, rcache = 0;
  alignas(64) size_t rpos = 0; std::atomic<uint64_t> rseq{0};
  // Zeroing makes fresh slots read as empty, since element numbers start at 1.
  A(size_t c) : n(c + 16), cap(c) { slots = (Slot*)aligned_alloc(64, n * 16); memset((void*)slots, 0, n * 16); }
};
NOINLINE int a_push(A *q, const void *d, int len) {
  // The consumer's line is read only when the ring seems full: with cap 1024, wseq 1024 and rcache
  // 0, rseq is reloaded, and a value of 10 lets the push go on.
  if (q->wseq - q->rcache >= q->cap) { q->rcache = q->rseq.load(std::memory_order_acquire); if (q->wseq - q->rcache >= q->cap) return -3; }
  size_t p = q->wpos; memcpy(&q->slots[p].data, d, 8);
  q->wpos = p + 1 == q->n ? 0 : p + 1; ++q->wseq;
  // Stored last with release, so a consumer that sees the number also sees the data. The length
  // must fit in the low 31 bits.
  q->slots[p].word.store(q->wseq << 31 | (uint64_t)len, std::memory_order_release); return 0;
}
NOINLINE int a_pop(A *q, void *d, int *len) {
  size_t p = q->rpos; uint64_t exp = q->rseq.load(std::memory_order_relaxed) + 1;
  uint64_t w = q->slots[p].word.load(std::memory_order_acquire);
  // A slot not yet refilled holds 0 or a number from an earlier lap, so a mismatch means empty.
  if ((w >> 31) != exp) return -5;
  memcpy(d, &q->slots[p].data, 8); *len = (int)(w & 0x7fffffff);
  // Released only after the copy out, because the producer may then reuse the slot.
  q->rpos = p + 1 == q->n ? 0 : p + 1; q->rseq.store(exp, std::memory_order_release); return 0;
}
// (b) lines of 7 data words + 8 tag bytes (lap parity and length code).
struct alignas(64) B {
  struct Line { uint64_t data[7]; std::atomic<uint8_t> tag[8]; };
  Line *lines; size_t nl, cap;
  alignas(64) size_t wl = 0; unsigned wi = 0; uint8_t wlap = 1; uint64_t wseq = 0, rcache = 0;
  alignas(64) size_t rl = 0; unsigned ri = 0; uint8_t rlap = 1; std::atomic<uint64_t> rseq{0};
  // Rounds up to whole lines: c = 1024 gives 1046 / 7 = 149 lines, 1043 elements.
  B(size_t c) : cap(c) { nl = (c + 16 + 6) / 7; lines = (Line*)aligned_alloc(64, nl * 64); memset((void*)lines, 0, nl * 64); }
};
NOINLINE int b_push(B *q, const void *d, int len) {
  if (q->wseq - q->rcache >= q->cap) { q->rcache = q->rseq.load(std::memory_order_acquire); if (q->wseq - q->rcache >= q->cap) return -3; }
  B::Line &l = q->lines[q->wl]; unsigned i = q->wi; memcpy(&l.data[i], d, 8);
  // Lap 1 with length 8 gives 0x18; the length has just four bits, so it must stay below 16.
  l.tag[i].store((uint8_t)(q->wlap << 4 | len), std::memory_order_release); ++q->wseq;
  if (++q->wi == 7) { q->wi = 0; if (++q->wl == q->nl) { q->wl = 0; q->wlap = (q->wlap + 1) & 15; } }
  return 0;
}
NOINLINE int b_pop(B *q, void *d, int *len) {
  B::Line &l = q->lines[q->rl]; unsigned i = q->ri;
  uint8_t t = l.tag[i].load(std::memory_order_acquire);
  // Laps start at 1 so that zeroed tags don't match. Four bits suffice, as cap keeps the producer
  // less than a lap ahead.
  if ((t >> 4) != q->rlap) return -5;
  memcpy(d, &l.data[i], 8); *len = t & 15;
  if (++q->ri == 7) { q->ri = 0; if (++q->rl == q->nl) { q->rl = 0; q->rlap = (q->rlap + 1) & 15; } }
  q->rseq.store(q->rseq.load(std::memory_order_relaxed) + 1, std::memory_order_release); return 0;
}
template <class Q, class P, class G>
double run(size_t cap, P push, G pop, int c0, int c1, double secs) {
  Q q(cap); std::atomic<bool> stop{false}; uint64_t got = 0;
  std::thread prod([&] { pin(c0); uint64_t v = 0; while (!stop.load(std::memory_order_relaxed)) { for (int k = 0; k < 256; ++k) { while (push(&q, &v, 8)) ; ++v; } } });
  std::thread cons([&] { pin(c1); uint64_t v, sum = 0; int len; while (!stop.load(std::memory_order_relaxed)) { for (int k = 0; k < 256; ++k) { while (pop(&q, &v, &len)) if (stop.load(std::memory_order_relaxed)) break; ++got; } } });
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs)); stop = true;
  prod.join(); cons.join();
  // got is a plain integer, readable here because cons has been joined.
  return got / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 1e6;
}
int main(int argc, char **argv) {
  int c0 = atoi(argv[1]), c1 = atoi(argv[2]);
  for (size_t cap : {1024, 65536}) for (int r = 0; r < 5; ++r) {
    double a = run<A>(cap, a_push, a_pop, c0, c1, 0.3), b = run<B>(cap, b_push, b_pop, c0, c1, 0.3);
    printf("cap %zu: 16B slots %.1f, 7-per-line %.1f Melem/s, ratio %.2f\n", cap, a, b, b / a);
  }
}
