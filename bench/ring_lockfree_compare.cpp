// The lock-free ring queue against boost::lockfree::spsc_queue and
// moodycamel::ReaderWriterQueue, one producer and one consumer, in paired rounds.
//
// Every round pins the two threads to one pair of CPUs (the pair of the most idle
// CPUs that passes a cache line fastest, chosen afresh each round) and runs every
// implementation once on it, in a new random order; a ratio ours/peer is taken
// within each round and the report gives the median over the rounds, so that load
// from other work and the placement of the vCPUs hit both sides of a ratio alike.
//
// The library is loaded with dlopen from the paths on the command line, so that
// two builds (say, before and after a change) are measured in the same rounds; the
// first path is "ours", a second one "before". Calls go through function pointers,
// which costs what a call through the PLT costs a program linked as usual.
//
//   ring_lockfree_compare [--rounds R] [--only NAME] LIB.so [BEFORE.so]
//
// Measured per shape (element size 8 or 64 bytes, capacity 1024 or 65536):
//   throughput: the producer joins kElements numbered elements with try_join
//     retried with a pause (and a yield after every 4096 failed tries, the same
//     for every implementation), the consumer takes them with try_get likewise and
//     checks each number; elements per second from the start to the last take;
//   once per round, a round trip: one 8-byte element goes out on one queue
//     and comes back on another, ns per round trip;
//   and one thread alone joining 64 elements and taking them again, ns per
//     element: the cost of the calls themselves, with no line crossing cores.
// ours_fixed is the lock-free ring with RQO_FIXED_ELEMENT_SIZE equal to the
// element size (64-byte shapes only); ours without it copies a 64-byte element to
// the heap in join and frees it in get.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <readerwriterqueue/readerwriterqueue.h>
#include <string>
#include <thread>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "../include/TARN_ring_queue.h"
#include "bench_util.h"

using tarn_bench::Elem;
using tarn_bench::idle_ticks;

namespace {

constexpr uint64_t kElements = 2'000'000; // per throughput run
constexpr uint64_t kRoundTrips = 100'000; // per round-trip run

// The retry loop of every implementation: a pause, and after many failed tries a
// yield, so that a run whose CPUs another process took over meanwhile slows down
// instead of stalling until the scheduler moves that process away.
struct Backoff {
    unsigned tries = 0;
    void operator()() {
        if (++tries % 4096 == 0) sched_yield();
        else tarn_bench::cpu_relax();
    }
};

// Among the six CPUs most idle over the last 50 ms, the pair that passes a cache
// line fastest.
std::vector<int> choose_cpu_pair() {
    const std::vector<uint64_t> before = idle_ticks();
    usleep(50 * 1000);
    const std::vector<uint64_t> after = idle_ticks();
    std::vector<int> cpus;
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) cpus.push_back(static_cast<int>(i));
    if (cpus.size() < 2) return {0, 0};
    std::stable_sort(cpus.begin(), cpus.end(),
                     [&](int a, int b) { return after[a] - before[a] > after[b] - before[b]; });
    cpus.resize(std::min<size_t>(cpus.size(), 6));
    double best = 1e30;
    std::vector<int> pair = {cpus[0], cpus[1]};
    for (size_t i = 0; i < cpus.size(); ++i)
        for (size_t j = i + 1; j < cpus.size(); ++j) {
            const double ns = tarn_bench::bounce_ns(cpus[i], cpus[j], 2000);
            if (ns < best) best = ns, pair = {cpus[i], cpus[j]};
        }
    tarn_bench::unpin_this_thread();
    return pair;
}

// The ring-queue functions of one loaded build of the library.
struct RingApi {
    std::string label;
    TARN_ring_queue_head *(*born)();
    int (*set_opt)(TARN_ring_queue_head *, int, const void *, int);
    int (*mature)(TARN_ring_queue_head *);
    void (*destroy)(TARN_ring_queue_head *, TARN_ring_queue_free_cb, void *);
    int (*try_join)(TARN_ring_queue_head *, const void *, int);
    int (*try_get)(TARN_ring_queue_head *, void *, int *);
};

template <typename Fn>
void bind(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!fn) {
        std::fprintf(stderr, "%s: %s\n", name, dlerror());
        std::exit(2);
    }
}

RingApi load(const char *path, const std::string &label) {
    // RTLD_DEEPBIND: each build's calls into itself stay inside that build.
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    RingApi api{label, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    bind(lib, "TARN_ring_queue_born", api.born);
    bind(lib, "TARN_ring_queue_set_opt", api.set_opt);
    bind(lib, "TARN_ring_queue_mature", api.mature);
    bind(lib, "TARN_ring_queue_destroy", api.destroy);
    bind(lib, "TARN_ring_queue_try_join", api.try_join);
    bind(lib, "TARN_ring_queue_try_get", api.try_get);
    return api;
}

template <size_t N>
class Ours {
  public:
    using elem = Elem<N>;
    Ours(const RingApi &api, int capacity, bool fixed) : api_(api), rq_(api.born()) {
        const int opts[][2] = {{RQO_THREAD_SAFE, 0},
                               {RQO_MULTI_THREAD_LOCK_FREE, 1},
                               {RQO_MAX_ELEMENT_NUM, capacity},
                               {RQO_FIXED_ELEMENT_SIZE, fixed ? static_cast<int>(N) : 0}};
        for (const auto &o : opts) api_.set_opt(rq_, o[0], &o[1], sizeof o[1]);
        if (api_.mature(rq_) != 0) std::abort();
    }
    ~Ours() { api_.destroy(rq_, nullptr, nullptr); }
    void push(const elem &e) {
        Backoff backoff;
        while (api_.try_join(rq_, e.b, N) != 0) backoff();
    }
    void pop(elem &e) {
        Backoff backoff;
        int len = N;
        while (api_.try_get(rq_, e.b, &len) != 0) backoff();
    }

  private:
    const RingApi &api_;
    TARN_ring_queue_head *rq_;
};

template <size_t N, size_t Cap>
class Boost {
  public:
    using elem = Elem<N>;
    void push(const elem &e) {
        Backoff backoff;
        while (!q_.push(e)) backoff();
    }
    void pop(elem &e) {
        Backoff backoff;
        while (!q_.pop(e)) backoff();
    }

  private:
    boost::lockfree::spsc_queue<elem, boost::lockfree::capacity<Cap>> q_;
};

template <size_t N>
class Moodycamel {
  public:
    using elem = Elem<N>;
    explicit Moodycamel(size_t capacity) : q_(capacity) {}
    void push(const elem &e) {
        Backoff backoff;
        while (!q_.try_enqueue(e)) backoff(); // never allocates: stays at its capacity
    }
    void pop(elem &e) {
        Backoff backoff;
        while (!q_.try_dequeue(e)) backoff();
    }

  private:
    moodycamel::ReaderWriterQueue<elem> q_;
};

// Elements per second from the producer's start to the consumer's last take.
// cpus[0] consumes, cpus[1] produces.
template <class Q>
double throughput(Q &q, const std::vector<int> &cpus) {
    using E = typename Q::elem;
    std::atomic<int> ready{0};
    std::thread producer([&] {
        tarn_bench::pin_this_thread(cpus, 1);
        E e;
        std::memset(e.b, 0xA5, sizeof e.b);
        ready.fetch_add(1, std::memory_order_acq_rel); // acq_rel: the start handshake below
        while (ready.load(std::memory_order_acquire) < 2) tarn_bench::cpu_relax();
        for (uint64_t seq = 0; seq < kElements; ++seq) {
            e.set(seq);
            q.push(e);
        }
    });
    tarn_bench::pin_this_thread(cpus, 0);
    while (ready.load(std::memory_order_acquire) < 1) tarn_bench::cpu_relax();
    const auto t0 = std::chrono::steady_clock::now();
    ready.fetch_add(1, std::memory_order_acq_rel); // acq_rel: releases the producer
    E e;
    bool in_order = true;
    for (uint64_t seq = 0; seq < kElements; ++seq) {
        q.pop(e);
        in_order &= e.seq() == seq;
    }
    const auto t1 = std::chrono::steady_clock::now();
    producer.join();
    if (!in_order) {
        std::fprintf(stderr, "elements arrived out of order\n");
        std::exit(1);
    }
    return kElements / std::chrono::duration<double>(t1 - t0).count();
}

// Nanoseconds per round trip of one element, there on a and back on b.
template <class Q>
double round_trip(Q &there, Q &back, const std::vector<int> &cpus) {
    using E = typename Q::elem;
    std::thread echo([&] {
        tarn_bench::pin_this_thread(cpus, 1);
        E e;
        for (uint64_t i = 0; i < kRoundTrips; ++i) {
            there.pop(e);
            back.push(e);
        }
    });
    tarn_bench::pin_this_thread(cpus, 0);
    E e;
    std::memset(e.b, 0x5A, sizeof e.b);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kRoundTrips; ++i) {
        e.set(i);
        there.push(e);
        back.pop(e);
        if (e.seq() != i) std::abort();
    }
    const auto t1 = std::chrono::steady_clock::now();
    echo.join();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRoundTrips;
}

// Nanoseconds per element on one thread: join kBurst elements, then take them,
// over and over. No line crosses between cores, so this is the cost of the calls
// themselves (ours: an exported, checked call each) against inline peers.
template <class Q>
double solo(Q &q, const std::vector<int> &cpus) {
    using E = typename Q::elem;
    constexpr uint64_t kBurst = 64;
    tarn_bench::pin_this_thread(cpus, 0);
    E e;
    std::memset(e.b, 0x3C, sizeof e.b);
    uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < kElements; done += kBurst) {
        for (uint64_t i = 0; i < kBurst; ++i) {
            e.set(done + i);
            q.push(e);
        }
        for (uint64_t i = 0; i < kBurst; ++i) {
            q.pop(e);
            sum += e.seq();
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (sum != kElements * (kElements - 1) / 2) std::abort();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kElements;
}

// One measurement: an implementation on one shape (or the round trip).
struct Entry {
    std::string shape, impl;
    bool higher_is_better;
    std::function<double(const std::vector<int> &)> run;
};

template <size_t N, size_t Cap>
void add_shape(std::vector<Entry> &entries, const std::vector<RingApi> &builds) {
    const std::string shape = std::to_string(N) + "B/cap" + std::to_string(Cap);
    for (const RingApi &api : builds) {
        entries.push_back({shape, api.label, true, [&api](const std::vector<int> &cpus) {
                               auto q = std::make_unique<Ours<N>>(api, Cap, false);
                               return throughput(*q, cpus);
                           }});
        if (N > 8)
            entries.push_back({shape, api.label + "_fixed", true, [&api](const std::vector<int> &cpus) {
                                   auto q = std::make_unique<Ours<N>>(api, Cap, true);
                                   return throughput(*q, cpus);
                               }});
    }
    entries.push_back({shape, "boost_spsc", true, [](const std::vector<int> &cpus) {
                           auto q = std::make_unique<Boost<N, Cap>>();
                           return throughput(*q, cpus);
                       }});
    entries.push_back({shape, "moodycamel_rwq", true, [](const std::vector<int> &cpus) {
                           auto q = std::make_unique<Moodycamel<N>>(Cap);
                           return throughput(*q, cpus);
                       }});
}

template <size_t N>
void add_solo(std::vector<Entry> &entries, const std::vector<RingApi> &builds) {
    const std::string shape = "solo" + std::to_string(N) + "B_ns";
    for (const RingApi &api : builds) {
        entries.push_back({shape, api.label, false, [&api](const std::vector<int> &cpus) {
                               Ours<N> q(api, 1024, false);
                               return solo(q, cpus);
                           }});
        if (N > 8)
            entries.push_back({shape, api.label + "_fixed", false, [&api](const std::vector<int> &cpus) {
                                   Ours<N> q(api, 1024, true);
                                   return solo(q, cpus);
                               }});
    }
    entries.push_back({shape, "boost_spsc", false, [](const std::vector<int> &cpus) {
                           Boost<N, 1024> q;
                           return solo(q, cpus);
                       }});
    entries.push_back({shape, "moodycamel_rwq", false, [](const std::vector<int> &cpus) {
                           Moodycamel<N> q(1024);
                           return solo(q, cpus);
                       }});
}

void add_round_trip(std::vector<Entry> &entries, const std::vector<RingApi> &builds) {
    const std::string shape = "roundtrip_ns";
    for (const RingApi &api : builds)
        entries.push_back({shape, api.label, false, [&api](const std::vector<int> &cpus) {
                               Ours<8> there(api, 1024, false), back(api, 1024, false);
                               return round_trip(there, back, cpus);
                           }});
    entries.push_back({shape, "boost_spsc", false, [](const std::vector<int> &cpus) {
                           Boost<8, 1024> there, back;
                           return round_trip(there, back, cpus);
                       }});
    entries.push_back({shape, "moodycamel_rwq", false, [](const std::vector<int> &cpus) {
                           Moodycamel<8> there(1024), back(1024);
                           return round_trip(there, back, cpus);
                       }});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 7;
    std::string only;
    bool verbose = false;
    std::vector<RingApi> builds;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else builds.push_back(load(argv[i], builds.empty() ? "ours" : "before"));
    }
    if (builds.empty() || builds.size() > 2) {
        std::fprintf(stderr, "usage: %s [--rounds R] [--only SHAPE/IMPL] LIB.so [BEFORE.so]\n", argv[0]);
        return 2;
    }

    std::vector<Entry> entries;
    add_shape<8, 1024>(entries, builds);
    add_shape<8, 65536>(entries, builds);
    add_shape<64, 1024>(entries, builds);
    add_shape<64, 65536>(entries, builds);
    add_round_trip(entries, builds);
    add_solo<8>(entries, builds);
    add_solo<64>(entries, builds);
    if (!only.empty())
        std::erase_if(entries,
                      [&](const Entry &e) { return (e.shape + "/" + e.impl).find(only) == std::string::npos; });

    std::map<std::string, std::vector<double>> values; // "shape/impl" -> one value per round
    std::mt19937 rng(12345);
    for (int round = 0; round < rounds; ++round) {
        const std::vector<int> cpus = choose_cpu_pair();
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            const double v = entries[i].run(cpus);
            values[entries[i].shape + "/" + entries[i].impl].push_back(v);
            if (verbose) std::fprintf(stderr, "#   %s/%s %.4g\n", entries[i].shape.c_str(), entries[i].impl.c_str(), v);
        }
        tarn_bench::unpin_this_thread();
        std::fprintf(stderr, "# round %d of %d done (cpus %d,%d)\n", round + 1, rounds, cpus[0], cpus[1]);
    }

    // Per shape: the median of each implementation, then the median of the
    // per-round ratios of every "ours" build against every other entry.
    std::printf("%-16s %-16s %12s   ratios ours/peer, medians of %d paired rounds (above 1: ours is better)\n", "shape",
                "impl", "median", rounds);
    std::vector<std::string> shapes;
    for (const Entry &e : entries)
        if (std::find(shapes.begin(), shapes.end(), e.shape) == shapes.end()) shapes.push_back(e.shape);
    for (const std::string &shape : shapes) {
        for (const Entry &e : entries) {
            if (e.shape != shape) continue;
            const std::vector<double> &mine = values[shape + "/" + e.impl];
            std::printf("%-16s %-16s %12.4g  ", shape.c_str(), e.impl.c_str(),
                        e.higher_is_better ? median(mine) / 1e6 : median(mine));
            if (e.impl.rfind("ours", 0) == 0) {
                for (const Entry &p : entries) {
                    if (p.shape != shape || p.impl == e.impl) continue;
                    const std::vector<double> &theirs = values[shape + "/" + p.impl];
                    std::vector<double> ratios;
                    for (size_t r = 0; r < mine.size(); ++r)
                        ratios.push_back(e.higher_is_better ? mine[r] / theirs[r] : theirs[r] / mine[r]);
                    std::printf(" %s %.2f", p.impl.c_str(), median(ratios));
                }
            }
            std::printf("\n");
        }
    }
    return 0;
}
