// The C++ interface against the C calls it wraps, one thread, the same work, in
// paired, interleaved rounds (see compare.h): what the owners' checks, the
// trampolines and the hash table's thread-local scope cost. "ours" is the C++
// form, the peer the C calls, so a ratio above 1 would mean the wrapper is faster.
//
//   htable  search_cb (a hit), del and add again of one of 2^16 stored 8-byte keys,
//           one-lock staged table with 2^17 slots; also with a data_free callable
//           kept by the owner
//   queues  join and take of one 8-byte element: thread-safe list queue
//           (join_tail, try_get_head) and lock-free ring (join, get)
//
// Run: build/bench/bench/cxx_compare [--rounds=N] [--seconds=S] [--only=htable,queues]
#include <tarn/tarn.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare.h"

using namespace tarn_bench;

namespace {

constexpr const char *kSections = "htable,queues";
constexpr std::uint64_t kKeys = 1u << 16;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "cxx_compare: %s\n", what);
    std::exit(1);
}

std::uint64_t key_at(std::uint64_t i) { return (i % kKeys) * 0x9E3779B97F4A7C15ull; }

// Millions of cycles per second of cycle(i) over count cycles.
template <class Cycle>
double rate(std::uint64_t count, Cycle &&cycle) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i) cycle(i);
    return static_cast<double>(count) / seconds_since(t0) / 1e6;
}

tarn::htable make_table(bool kept, std::uint64_t *released) {
    tarn::htable_options o = tarn::htable::options();
    o.slots(1u << 17).locks(1).screen_print(false);
    if (kept) o.data_free([released](void *) { ++*released; });
    tarn::result<tarn::htable> t = o.build();
    if (!t) fail("the table could not be built");
    for (std::uint64_t i = 0; i < kKeys; ++i) {
        const std::uint64_t k = key_at(i);
        if (!t->add(tarn::bytes_view(&k, sizeof k), nullptr)) fail("preload failed");
    }
    return std::move(*t);
}

void *found(void *data, const void *, std::uint32_t, void *) { return data; }

double htable_c(std::uint64_t count) {
    std::uint64_t released = 0;
    tarn::htable t = make_table(false, &released);
    TARN_htable_handle *h = t.native_handle();
    return rate(count, [h](std::uint64_t i) {
        const std::uint64_t k = key_at(i);
        void *ret = nullptr;
        if (TARN_htable_search_cb(h, &k, sizeof k, found, nullptr, &ret) == nullptr && ret != nullptr)
            fail("search_cb");
        if (TARN_htable_del(h, &k, sizeof k, nullptr) != 0 || TARN_htable_add(h, &k, sizeof k, nullptr) < 0)
            fail("lost a key");
    });
}

double htable_cxx(std::uint64_t count, bool kept) {
    std::uint64_t released = 0;
    tarn::htable t = make_table(kept, &released);
    const double r = rate(count, [&t](std::uint64_t i) {
        const std::uint64_t k = key_at(i);
        const tarn::bytes_view key(&k, sizeof k);
        if (!t.with(key, [](void *d) { return d; })) fail("with");
        if (t.del(key) != tarn::status::ok || !t.add(key, nullptr)) fail("lost a key");
    });
    if (kept && released != count) fail("data_free missed a release");
    return r;
}

double lqueue_c(std::uint64_t count) {
    tarn::lqueue q(true, 0);
    TARN_lqueue_handle *h = q.native_handle();
    return rate(count, [h](std::uint64_t i) {
        std::uint64_t out = 0;
        std::int64_t len = sizeof out;
        if (TARN_lqueue_join_tail(h, &i, sizeof i) != 0 || TARN_lqueue_try_get_head(h, &out, &len) != 0 || out != i)
            fail("lost an element");
    });
}

double lqueue_cxx(std::uint64_t count) {
    tarn::lqueue q(true, 0);
    return rate(count, [&q](std::uint64_t i) {
        std::uint64_t out = 0;
        if (q.join_tail(tarn::bytes_view(&i, sizeof i)) != tarn::status::ok ||
            !q.try_get_head(tarn::buffer(&out, sizeof out)) || out != i)
            fail("lost an element");
    });
}

tarn::ring_queue make_ring() { return tarn::ring_queue(tarn::ring_queue::options().capacity(1024).lock_free()); }

double ring_c(std::uint64_t count) {
    tarn::ring_queue rq = make_ring();
    TARN_ring_queue_head *h = rq.native_handle();
    return rate(count, [h](std::uint64_t i) {
        std::uint64_t out = 0;
        int len = sizeof out;
        if (TARN_ring_queue_join(h, &i, sizeof i) != 0 || TARN_ring_queue_get(h, &out, &len) != 0 || out != i)
            fail("lost an element");
    });
}

double ring_cxx(std::uint64_t count) {
    tarn::ring_queue rq = make_ring();
    return rate(count, [&rq](std::uint64_t i) {
        std::uint64_t out = 0;
        if (rq.join(tarn::bytes_view(&i, sizeof i)) != tarn::status::ok || !rq.get(tarn::buffer(&out, sizeof out)) ||
            out != i)
            fail("lost an element");
    });
}

// Cycles that the C form runs in about `seconds`.
template <class Probe>
std::uint64_t calibrated(Probe probe, double seconds) {
    const double per_s = probe(200000) * 1e6;
    return static_cast<std::uint64_t>(std::max(200000.0, per_s * seconds));
}

Impl impl(const char *name, bool ours, std::function<double()> measure) {
    return Impl{name, ours, [measure] { return std::vector<double>{measure()}; }};
}

} // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv, kSections, "1");
    Report report(opt);
    const std::vector<Metric> metric = {{"cycles", "Mcycles/s", true}};
    if (opt.wants("htable")) {
        const std::uint64_t n = calibrated(htable_c, opt.seconds);
        report.run_case("htable", "hash table: search_cb, del, add of a stored 8-byte key, one thread", "1 lock",
                        metric,
                        {impl("cxx", true, [n] { return htable_cxx(n, false); }),
                         impl("cxx_kept_data_free", true, [n] { return htable_cxx(n, true); }),
                         impl("c", false, [n] { return htable_c(n); })},
                        opt.rounds, true, 60 + 20 * opt.seconds);
    }
    if (opt.wants("queues")) {
        const std::uint64_t nl = calibrated(lqueue_c, opt.seconds);
        report.run_case(
            "queues", "join and take of an 8-byte element, one thread", "list queue", metric,
            {impl("cxx", true, [nl] { return lqueue_cxx(nl); }), impl("c", false, [nl] { return lqueue_c(nl); })},
            opt.rounds, true, 60 + 20 * opt.seconds);
        const std::uint64_t nr = calibrated(ring_c, opt.seconds);
        report.run_case(
            "queues", "join and take of an 8-byte element, one thread", "lock-free ring", metric,
            {impl("cxx", true, [nr] { return ring_cxx(nr); }), impl("c", false, [nr] { return ring_c(nr); })},
            opt.rounds, true, 60 + 20 * opt.seconds);
    }
    report.finish();
    return 0;
}
