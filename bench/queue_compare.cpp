// Ring queue and list queue against the queues a user would otherwise pick,
// in one run, every case in paired, interleaved rounds (see compare.h):
//
//   spsc      one producer, one consumer, 8- and 64-byte elements, capacities
//             1024 and 65536: our lock-free ring (try_ forms retried; at 64
//             bytes also with fixed-size slots) against
//             boost::lockfree::spsc_queue, moodycamel::ReaderWriterQueue and
//             ck_ring
//   pingpong  one 8-byte element out on one queue and back on another: the
//             round trip, the same queues
//   mpmc      P producers and P consumers (P from --threads, default 1,2,4),
//             capacity 1024, blocking push and pop, 8 and 64 bytes: our
//             thread-safe ring (and with fixed slots at 64 bytes) and list
//             queue against tbb::concurrent_bounded_queue, std::deque under a
//             std::mutex with two condition variables, boost::lockfree::queue
//             (spinning), GLib's GAsyncQueue and
//             moodycamel::BlockingConcurrentQueue (both unbounded)
//
// Every measurement moves a fixed number of elements, the same for every
// queue of a case: as many as the first queue of the case moves in about
// --seconds. Consumers check that each producer's elements arrive in order
// and that none is lost. Run with --help for the options.
#include <atomic>
#include <string>
#include <vector>

#include "bench_util.h"
#include "compare.h"
#include "queue_peers.h"

using namespace tarn_bench;

namespace {

constexpr const char *kSections = "spsc,pingpong,mpmc";
constexpr int kMpmcCapacity = 1024;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "queue_compare: %s\n", what.c_str());
    std::exit(1);
}

template <class Q>
std::unique_ptr<Q> make_queue(int capacity, const char *name) {
    auto q = std::make_unique<Q>(capacity);
    if (!q->ok()) fail(std::string(name) + ": the queue could not be built");
    return q;
}

// The element count of a case: what `probe` (a function of a count that
// returns millions per second) moves in about `seconds`.
template <class Probe>
uint64_t calibrated_count(Probe probe, double seconds, uint64_t lowest) {
    double rate = probe(lowest);
    double n = rate * 1e6 * seconds;
    return static_cast<uint64_t>(std::clamp(n, static_cast<double>(lowest), 5e8));
}

// Queue Q as an implementation of a case: measure is a template lambda
// ([&]<class Q>(const char* name) -> double) that measures one queue type.
template <class Q, class Measure>
Impl impl_of(const char *name, bool ours, Measure measure) {
    return Impl{name, ours, [name, measure] { return std::vector<double>{measure.template operator()<Q>(name)}; }};
}

// ---------------------------------------------------------------- spsc

// Millions of elements per second from one producer to one consumer.
template <class Q>
double spsc_rate(const char *name, int capacity, uint64_t count, const std::vector<int> &cpus) {
    using E = typename Q::elem;
    auto q = make_queue<Q>(capacity, name);
    bool in_order = true;
    double elapsed = run_threads(2, cpus, 0, [&](int t, const std::atomic<bool> &) {
        E e;
        std::memset(e.b, 0xA5, sizeof e.b);
        if (t == 0) {
            for (uint64_t i = 0; i < count; ++i) {
                e.set(i);
                q->push(e);
            }
        } else {
            bool ok = true;
            for (uint64_t i = 0; i < count; ++i) {
                q->pop(e);
                ok &= e.seq() == i;
            }
            in_order = ok;
        }
    });
    if (!in_order) fail(std::string(name) + ": elements arrived out of order");
    count_operations(count);
    return static_cast<double>(count) / elapsed / 1e6;
}

template <size_t N>
void spsc_case(Report &report, const Options &opt, int capacity) {
    std::vector<int> cpus = choose_cpu_pair();
    uint64_t count = 0;
    auto rate = [&]<class Q>(const char *name) { return spsc_rate<Q>(name, capacity, count, cpus); };
    std::vector<Impl> impls{impl_of<OursRing<N, RingMode::kLockFree>>("ours_lockfree", true, rate)};
    if constexpr (N > 8)
        impls.push_back(impl_of<OursRing<N, RingMode::kLockFree, true>>("ours_lockfree_fixed", true, rate));
    impls.push_back(impl_of<BoostSpsc<N>>("boost_spsc", false, rate));
    impls.push_back(impl_of<MoodycamelRwq<N>>("moodycamel_rwq", false, rate));
    impls.push_back(impl_of<CkRing<N>>("ck_ring", false, rate));
    count = calibrated_count(
        [&](uint64_t n) { return spsc_rate<OursRing<N, RingMode::kLockFree>>("ours_lockfree", capacity, n, cpus); },
        opt.seconds, 200000);
    report.run_case("spsc",
                    "SPSC, one producer + one consumer, " + std::to_string(N) + "-byte elements, try_ forms retried",
                    "capacity " + std::to_string(capacity), {{"throughput", "Melem/s", true}}, impls, opt.rounds, false,
                    180 + 50 * opt.seconds);
}

// ---------------------------------------------------------------- pingpong

// Nanoseconds per round trip of one 8-byte element out on one queue and back
// on another.
template <class Q>
double round_trip_ns(const char *name, uint64_t trips, const std::vector<int> &cpus) {
    auto there = make_queue<Q>(1024, name), back = make_queue<Q>(1024, name);
    bool right = true;
    double elapsed = run_threads(2, cpus, 0, [&](int t, const std::atomic<bool> &) {
        Elem<8> e;
        if (t == 1) { // the echo
            for (uint64_t i = 0; i < trips; ++i) {
                there->pop(e);
                back->push(e);
            }
            return;
        }
        bool ok = true;
        for (uint64_t i = 0; i < trips; ++i) {
            e.set(i);
            there->push(e);
            back->pop(e);
            ok &= e.seq() == i;
        }
        right = ok;
    });
    if (!right) fail(std::string(name) + ": a round trip returned the wrong element");
    count_operations(trips);
    return elapsed * 1e9 / static_cast<double>(trips);
}

void run_pingpong(Report &report, const Options &opt) {
    std::vector<int> cpus = choose_cpu_pair();
    uint64_t trips = 0;
    auto trip = [&]<class Q>(const char *name) { return round_trip_ns<Q>(name, trips, cpus); };
    double ns = round_trip_ns<OursRing<8, RingMode::kLockFree>>("ours_lockfree", 20000, cpus);
    trips = static_cast<uint64_t>(std::clamp(opt.seconds * 1e9 / ns, 20000.0, 1e8));
    report.run_case(
        "pingpong", "round trip of one 8-byte element over two SPSC queues", "8B", {{"round trip", "ns", false}},
        {impl_of<OursRing<8, RingMode::kLockFree>>("ours_lockfree", true, trip),
         impl_of<BoostSpsc<8>>("boost_spsc", false, trip), impl_of<MoodycamelRwq<8>>("moodycamel_rwq", false, trip),
         impl_of<CkRing<8>>("ck_ring", false, trip)},
        opt.rounds, false, 180 + 50 * opt.seconds);
}

// ---------------------------------------------------------------- mpmc

// Millions of elements per second through P producers and P consumers, each
// producer joining `per_producer` elements and each consumer taking as many.
// Each element carries its producer and sequence number; every consumer
// checks that each producer's elements reach it in increasing order, and the
// sum of all taken must be the sum of all joined.
template <class Q>
double mpmc_rate(const char *name, int pairs, uint64_t per_producer, const std::vector<int> &cpus) {
    using E = typename Q::elem;
    constexpr int kProducerShift = 40;
    auto q = make_queue<Q>(kMpmcCapacity, name);
    std::atomic<uint64_t> sum{0};
    std::atomic<bool> in_order{true};
    double elapsed = run_threads(2 * pairs, cpus, 0, [&](int t, const std::atomic<bool> &) {
        E e;
        std::memset(e.b, 0xA5, sizeof e.b);
        if (t < pairs) {
            for (uint64_t i = 0; i < per_producer; ++i) {
                e.set((static_cast<uint64_t>(t) << kProducerShift) | i);
                q->push(e);
            }
            return;
        }
        std::vector<int64_t> last(static_cast<size_t>(pairs), -1);
        uint64_t s = 0;
        bool ok = true;
        for (uint64_t i = 0; i < per_producer; ++i) {
            q->pop(e);
            uint64_t v = e.seq();
            uint64_t producer = v >> kProducerShift;
            auto seq = static_cast<int64_t>(v & ((uint64_t{1} << kProducerShift) - 1));
            if (producer >= static_cast<uint64_t>(pairs) || seq <= last[producer]) ok = false;
            else last[producer] = seq;
            s += static_cast<uint64_t>(seq);
        }
        sum.fetch_add(s, std::memory_order_relaxed); // read after the threads are joined
        if (!ok) in_order.store(false, std::memory_order_relaxed);
    });
    uint64_t want = static_cast<uint64_t>(pairs) * (per_producer * (per_producer - 1) / 2);
    if (!in_order.load(std::memory_order_relaxed))
        fail(std::string(name) + ": a producer's elements arrived out of order");
    if (sum.load(std::memory_order_relaxed) != want) fail(std::string(name) + ": elements were lost or duplicated");
    count_operations(per_producer * static_cast<uint64_t>(pairs));
    return static_cast<double>(per_producer) * pairs / elapsed / 1e6;
}

template <size_t N>
void mpmc_case(Report &report, const Options &opt, int pairs) {
    std::vector<int> cpus = choose_cpus();
    uint64_t per_producer = 0;
    auto rate = [&]<class Q>(const char *name) { return mpmc_rate<Q>(name, pairs, per_producer, cpus); };
    std::vector<Impl> impls{impl_of<OursRing<N, RingMode::kThreadSafe>>("ours_ring", true, rate)};
    if constexpr (N > 8)
        impls.push_back(impl_of<OursRing<N, RingMode::kThreadSafe, true>>("ours_ring_fixed", true, rate));
    impls.push_back(impl_of<OursLqueue<N>>("ours_lqueue", true, rate));
    impls.push_back(impl_of<TbbBounded<N>>("tbb_bounded", false, rate));
    impls.push_back(impl_of<StdMutexDeque<N>>("std_mutex_deque", false, rate));
    impls.push_back(impl_of<BoostLockfreeQueue<N>>("boost_lfq", false, rate));
    impls.push_back(impl_of<GAsync<N>>("gasyncqueue", false, rate));
    impls.push_back(impl_of<MoodycamelBlocking<N>>("moodycamel_bcq", false, rate));
    per_producer = calibrated_count(
        [&](uint64_t n) { return mpmc_rate<StdMutexDeque<N>>("std_mutex_deque", pairs, n, cpus) / pairs; }, opt.seconds,
        50000);
    report.run_case("mpmc",
                    "bounded MPMC, capacity 1024, " + std::to_string(N) + "-byte elements, blocking push and pop",
                    std::to_string(pairs) + "+" + std::to_string(pairs) + " threads", {{"throughput", "Melem/s", true}},
                    impls, opt.rounds, false, 300 + 100 * opt.seconds); // spinning peers crawl on an overloaded machine
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv, kSections, "1,2,4");
    Report report(opt);
    std::fprintf(stderr, "queue_compare: %d rounds of about %.2f s\n", opt.rounds, opt.seconds);
    if (opt.wants("spsc")) {
        for (int cap : {1024, 65536}) spsc_case<8>(report, opt, cap);
        for (int cap : {1024, 65536}) spsc_case<64>(report, opt, cap);
    }
    if (opt.wants("pingpong")) run_pingpong(report, opt);
    if (opt.wants("mpmc")) {
        for (int pairs : opt.threads) mpmc_case<8>(report, opt, pairs);
        for (int pairs : opt.threads) mpmc_case<64>(report, opt, pairs);
    }
    report.finish();
    return 0;
}
