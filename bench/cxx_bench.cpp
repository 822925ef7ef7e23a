// The C++ interface against the C calls it wraps, one thread, same work: what the
// owners' checks, trampolines and the thread-local scope of the hash table cost.
//
// Names: "<group>/c" calls the C functions directly, "<group>/cxx" goes through
// namespace tarn; "<group>/cxx_kept" also keeps a data_free callable in the owner.
//   htable_cycle: search_cb (hit), del and add again of one of 2^16 stored 8-byte keys,
//                 one-lock staged table with 2^17 slots;
//   lqueue_cycle: join_tail and try_get_head of an 8-byte element, thread-safe queue;
//   ring_cycle:   join and get of an 8-byte element, lock-free ring of 1024.
// Each iteration is one cycle; compare the rates of the variants within one run.
#include <tarn/tarn.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kKeys = 1u << 16;

uint64_t key_at(uint64_t i) { return (i % kKeys) * 0x9E3779B97F4A7C15ull; }

tarn::htable make_table(bool kept, std::uint64_t *released) {
    tarn::htable_options o = tarn::htable::options();
    o.slots(1u << 17).locks(1).screen_print(false);
    if (kept) o.data_free([released](void *) { ++*released; });
    tarn::result<tarn::htable> t = o.build();
    if (!t) std::abort();
    for (uint64_t i = 0; i < kKeys; ++i) {
        const uint64_t k = key_at(i);
        if (!t->add(tarn::bytes_view(&k, sizeof k), nullptr)) std::abort();
    }
    return std::move(*t);
}

void *found(void *data, const void *, uint32_t, void *) { return data; }

void htable_cycle_c(benchmark::State &state) {
    std::uint64_t released = 0;
    tarn::htable t = make_table(false, &released);
    TARN_htable_handle *h = t.native_handle();
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t k = key_at(i++);
        void *ret = nullptr;
        benchmark::DoNotOptimize(TARN_htable_search_cb(h, &k, sizeof k, found, nullptr, &ret));
        if (TARN_htable_del(h, &k, sizeof k, nullptr) != 0 || TARN_htable_add(h, &k, sizeof k, nullptr) < 0)
            state.SkipWithError("lost a key");
    }
    state.SetItemsProcessed(state.iterations());
}

void htable_cycle_cxx(benchmark::State &state, bool kept) {
    std::uint64_t released = 0;
    tarn::htable t = make_table(kept, &released);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t k = key_at(i++);
        const tarn::bytes_view key(&k, sizeof k);
        benchmark::DoNotOptimize(t.with(key, [](void *d) { return d; }));
        if (t.del(key) != tarn::status::ok || !t.add(key, nullptr)) state.SkipWithError("lost a key");
    }
    benchmark::DoNotOptimize(released);
    state.SetItemsProcessed(state.iterations());
}

void lqueue_cycle_c(benchmark::State &state) {
    tarn::lqueue q(true, 0);
    TARN_lqueue_handle *h = q.native_handle();
    uint64_t v = 0, out = 0;
    for (auto _ : state) {
        ++v;
        int64_t len = sizeof out;
        if (TARN_lqueue_join_tail(h, &v, sizeof v) != 0 || TARN_lqueue_try_get_head(h, &out, &len) != 0)
            state.SkipWithError("lost an element");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void lqueue_cycle_cxx(benchmark::State &state) {
    tarn::lqueue q(true, 0);
    uint64_t v = 0, out = 0;
    for (auto _ : state) {
        ++v;
        if (q.join_tail(tarn::bytes_view(&v, sizeof v)) != tarn::status::ok ||
            !q.try_get_head(tarn::buffer(&out, sizeof out)))
            state.SkipWithError("lost an element");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

tarn::ring_queue make_ring() { return tarn::ring_queue(tarn::ring_queue::options().capacity(1024).lock_free()); }

void ring_cycle_c(benchmark::State &state) {
    tarn::ring_queue rq = make_ring();
    TARN_ring_queue_head *h = rq.native_handle();
    uint64_t v = 0, out = 0;
    for (auto _ : state) {
        ++v;
        int len = sizeof out;
        if (TARN_ring_queue_join(h, &v, sizeof v) != 0 || TARN_ring_queue_get(h, &out, &len) != 0)
            state.SkipWithError("lost an element");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void ring_cycle_cxx(benchmark::State &state) {
    tarn::ring_queue rq = make_ring();
    uint64_t v = 0, out = 0;
    for (auto _ : state) {
        ++v;
        if (rq.join(tarn::bytes_view(&v, sizeof v)) != tarn::status::ok || !rq.get(tarn::buffer(&out, sizeof out)))
            state.SkipWithError("lost an element");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(htable_cycle_c)->Name("htable_cycle/c");
BENCHMARK_CAPTURE(htable_cycle_cxx, plain, false)->Name("htable_cycle/cxx");
BENCHMARK_CAPTURE(htable_cycle_cxx, kept, true)->Name("htable_cycle/cxx_kept");
BENCHMARK(lqueue_cycle_c)->Name("lqueue_cycle/c");
BENCHMARK(lqueue_cycle_cxx)->Name("lqueue_cycle/cxx");
BENCHMARK(ring_cycle_c)->Name("ring_cycle/c");
BENCHMARK(ring_cycle_cxx)->Name("ring_cycle/cxx");

} // namespace

BENCHMARK_MAIN();
