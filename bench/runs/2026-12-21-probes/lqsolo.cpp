// One thread: join_tail then get_head, 8-byte elements, on a thread-safe list
// queue with the given limit (0: none); ns per pair, five runs.
#include "TARN_lqueue.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
int main(int argc, char **argv) {
  long long limit = atoll(argv[1]); const long N = 5000000;
  for (int r = 0; r < 5; ++r) {
    TARN_lqueue_handle *q = TARN_lqueue_create(1, limit);
    uint64_t v = 0, e; int64_t l;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < N; ++i) { TARN_lqueue_join_tail(q, &v, 8); l = 8; TARN_lqueue_get_head(q, &e, &l); v += e + 1; }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / N;
    printf("%.1f ", ns);
    TARN_lqueue_destroy(q, nullptr, nullptr);
  }
  printf("ns per join+get (limit %lld)\n", limit);
}
