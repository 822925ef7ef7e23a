// Hash table under racing threads for a set time (TARN_STRESS_SECONDS per case),
// round after round on fresh tables that start small and double while in use.
// Owned keys: each thread checks add, search, search_cb and del on its own key
// range against its own map while a walker iterates the whole table. Shared
// keys: threads add, search, delete and eliminate in one range under a limit,
// LRU or FIFO, expiry on a moving fake clock, age walks that move, remove and
// unlink, and manual deletion of the oldest; every datum must be released
// exactly once and be whole whenever a callback sees it. The watchdog aborts
// with every thread's stack when no operation completes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TARN_htable.h"
#include "htable_test_hooks.h"
#include "wait_fuzz_support.h"

namespace {

using namespace wait_fuzz;

// A datum knows its key; `released` catches a second release, the sanitizers a use after it.
struct Datum {
    uint32_t key;
    std::atomic<int> released{0};
};
std::atomic<int64_t> g_live{0};
std::atomic<uint64_t> g_double_release{0};

Datum *new_datum(uint32_t key) {
    g_live.fetch_add(1, std::memory_order_relaxed); // relaxed: a counter read after the threads joined
    auto *d = new Datum;
    d->key = key;
    return d;
}
void free_datum(void *p) {
    auto *d = static_cast<Datum *>(p);
    if (d->released.exchange(1, std::memory_order_relaxed) != 0) { // relaxed: the stripe lock orders releases
        g_double_release.fetch_add(1, std::memory_order_relaxed);  // relaxed: a counter
        return;
    }
    g_live.fetch_sub(1, std::memory_order_relaxed); // relaxed: as in new_datum
    delete d;
}

uint32_t key_of(const void *key) {
    uint32_t k;
    std::memcpy(&k, key, 4);
    return k;
}
// Keys crowd into few buckets, so chains pass the doubling trigger soon.
uint32_t crowding_hash(TARN_htable_handle *, const void *key, uint32_t) { return key_of(key) & 0xF; }

std::atomic<uint32_t> g_fake_now{1000};
uint32_t fake_now() { return g_fake_now.load(std::memory_order_relaxed); } // relaxed: whole seconds, no order

struct Shape {
    const char *name;
    int stripes;
    int slots;
    int auto_expand;
    int limit; // shared-key cases only
    int lru;
    int expire;
};
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

TARN_htable_handle *make_table(const Shape &s, TARN_htable_expire_notify_fn notify) {
    TARN_htable_handle *t = TARN_htable_born();
    if (t == nullptr) return nullptr;
    TARN_htable_print_crtl(t, 0);
    auto set = [t](int opt, int v) { return TARN_htable_set_opt(t, opt, &v, sizeof v); };
    int rc = set(THO_MUTEX_NUM, s.stripes) | set(THO_HASH_SLOT_SIZE, s.slots) | set(THO_AUTO_EXPAND, s.auto_expand) |
             set(THO_MAX_ELE_NUM, s.limit) | set(THO_EXPIRE_TYPE, s.lru) | set(THO_EXPIRE_TIME, s.expire);
    rc |= TARN_htable_set_opt(t, THO_KEY2INDEX, reinterpret_cast<const void *>(&crowding_hash), 8);
    rc |= TARN_htable_set_opt(t, THO_DATA_FREE, reinterpret_cast<const void *>(&free_datum), 8);
    if (notify != nullptr) rc |= TARN_htable_set_opt(t, THO_EXPIRE_NOTIFY, reinterpret_cast<const void *>(notify), 8);
    if (rc != 0) {
        TARN_htable_destroy(t, nullptr);
        return nullptr;
    }
    return TARN_htable_mature(t) == 0 ? t : nullptr;
}

constexpr int kThreads = 4;
constexpr int kOpsPerRound = 4000;

std::atomic<uint64_t> g_faults{0};
void fault(const char *what) {
    if (g_faults.fetch_add(1, std::memory_order_relaxed) < 10) std::fprintf(stderr, "fault: %s\n", what); // relaxed
}

void *check_datum_cb(void *data, const void *key, uint32_t, void *) {
    if (data != nullptr && static_cast<Datum *>(data)->key != key_of(key)) fault("search_cb saw another key's datum");
    return data;
}
void check_iterate_cb(const void *key, uint32_t, void *data, void *) {
    if (static_cast<Datum *>(data)->key != key_of(key)) fault("iterate saw another key's datum");
}

// ---- owned keys: exact results -------------------------------------------------

void owned_worker(TARN_htable_handle *t, int id, uint64_t seed, std::atomic<uint64_t> *ops) {
    std::mt19937_64 rng(seed + static_cast<uint64_t>(id));
    std::unordered_map<uint32_t, Datum *> mine;
    for (int i = 0; i < kOpsPerRound; ++i) {
        uint32_t key = (static_cast<uint32_t>(id) << 24) | static_cast<uint32_t>(rng() % 512);
        auto it = mine.find(key);
        switch (rng() % 4) {
            case 0: {
                Datum *d = new_datum(key);
                int rc = TARN_htable_add(t, &key, 4, d);
                if (it == mine.end() ? rc < 1 : rc != -5) fault("add gave the wrong result for an owned key");
                if (rc >= 1) mine[key] = d;
                else free_datum(d);
                break;
            }
            case 1: {
                void *found = TARN_htable_search(t, &key, 4); // owned: nobody else releases it
                if (found != (it == mine.end() ? nullptr : it->second)) fault("search lost or invented an owned key");
                break;
            }
            case 2: {
                void *ret = nullptr;
                void *found = TARN_htable_search_cb(t, &key, 4, check_datum_cb, nullptr, &ret);
                if (found != ret || found != (it == mine.end() ? nullptr : it->second)) fault("search_cb disagreed");
                break;
            }
            default: {
                int rc = TARN_htable_del(t, &key, 4, nullptr);
                if (rc != (it == mine.end() ? -6 : 0)) fault("del gave the wrong result for an owned key");
                if (rc == 0) mine.erase(it);
                break;
            }
        }
        note_progress();
    }
    ops->fetch_add(kOpsPerRound, std::memory_order_relaxed); // relaxed: a counter
}

// ---- shared keys: release exactly once, data whole ---------------------------

int consent_notify(void *data, int) { return static_cast<Datum *>(data)->key % 3 != 0; } // refuses one in three

struct Unlinked {
    std::vector<Datum *> data;
};
int age_walk_cb(const void *key, uint32_t, void *data, void *arg) {
    if (static_cast<Datum *>(data)->key != key_of(key)) fault("age walk saw another key's datum");
    switch (key_of(key) % 7) {
        case 0:
            return TARN_HTABLE_ITER_REMOVE;
        case 1:
            return TARN_HTABLE_ITER_MOVE;
        case 2:
            static_cast<Unlinked *>(arg)->data.push_back(static_cast<Datum *>(data));
            return TARN_HTABLE_ITER_UNLINK;
        case 3:
            return key_of(key) % 2 ? TARN_HTABLE_ITER_STOP : 0;
        default:
            return 0;
    }
}

void shared_worker(TARN_htable_handle *t, int id, uint64_t seed, std::atomic<uint64_t> *ops) {
    std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(id));
    for (int i = 0; i < kOpsPerRound; ++i) {
        uint32_t key = static_cast<uint32_t>(rng() % 1400);
        uint64_t r = rng() % 100;
        if (r < 40) {
            Datum *d = new_datum(key);
            if (TARN_htable_add(t, &key, 4, d) < 1) free_datum(d);
        } else if (r < 70) {
            void *ret;
            TARN_htable_search_cb(t, &key, 4, check_datum_cb, nullptr, &ret);
        } else if (r < 90) {
            TARN_htable_del(t, &key, 4, nullptr);
        } else if (r < 94) {
            TARN_htable_del_oldest_manual(t, nullptr, static_cast<uint32_t>(rng() % 4));
        } else if (r < 97) {
            Unlinked unlinked;
            TARN_htable_iterate_bytime(t, 1 + static_cast<int>(rng() % 2), age_walk_cb, &unlinked);
            for (Datum *d : unlinked.data) free_datum(d); // unlinked data is the caller's
        } else if (r < 98) {
            TARN_htable_iterate(t, check_iterate_cb, nullptr);
        } else {
            g_fake_now.fetch_add(1, std::memory_order_relaxed); // relaxed: whole seconds, no order
        }
        note_progress();
    }
    ops->fetch_add(kOpsPerRound, std::memory_order_relaxed); // relaxed: a counter
}

void walker(TARN_htable_handle *t, std::atomic<bool> *done, std::atomic<uint64_t> *ops) {
    while (!done->load(std::memory_order_acquire)) { // pairs with the release store after the workers join
        TARN_htable_iterate(t, check_iterate_cb, nullptr);
        if (TARN_htable_get_elem_num(t) < 0) fault("negative element count");
        ops->fetch_add(1, std::memory_order_relaxed); // relaxed: a counter
    }
}

template <class Worker>
void run_rounds(const Shape &s, TARN_htable_expire_notify_fn notify, Worker worker) {
    __TARN_htable_set_time_source(fake_now);
    uint64_t seed = run_seed();
    Watchdog dog(std::string("hash-table stress, case ") + s.name + ", seed " + std::to_string(seed));
    std::atomic<uint64_t> ops{0};
    uint64_t rounds = 0;
    auto end = std::chrono::steady_clock::now() + run_length();
    do {
        TARN_htable_handle *t = make_table(s, notify);
        ASSERT_NE(t, nullptr);
        std::atomic<bool> done{false};
        std::thread walk(walker, t, &done, &ops);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, t, i, seed + rounds * 977, &ops);
        for (auto &th : threads) th.join();
        done.store(true, std::memory_order_release); // pairs with the acquire load in walker
        walk.join();
        ASSERT_EQ(TARN_htable_destroy(t, nullptr), 0);
        ++rounds;
    } while (std::chrono::steady_clock::now() < end);
    __TARN_htable_set_time_source(nullptr);
    std::printf("htable stress %s: seed %llu, %d threads, %llu rounds, ops=%llu\n", s.name,
                static_cast<unsigned long long>(seed), kThreads + 1, static_cast<unsigned long long>(rounds),
                static_cast<unsigned long long>(ops.load(std::memory_order_relaxed)));
    EXPECT_EQ(g_faults.exchange(0, std::memory_order_relaxed), 0u);
    EXPECT_EQ(g_double_release.exchange(0, std::memory_order_relaxed), 0u);
    EXPECT_EQ(g_live.load(std::memory_order_relaxed), 0) << "data leaked by the table";
}

class HtableOwnedKeys : public ::testing::TestWithParam<Shape> {};
class HtableSharedKeys : public ::testing::TestWithParam<Shape> {};

TEST_P(HtableOwnedKeys, EveryThreadSeesExactlyItsOwnKeysWhileTheTableDoubles) {
    run_rounds(GetParam(), nullptr, owned_worker);
}

TEST_P(HtableSharedKeys, EveryDatumIsReleasedOnceAndSeenWhole) {
    run_rounds(GetParam(), consent_notify, shared_worker);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HtableOwnedKeys,
                         ::testing::Values(Shape{"one_lock", 1, 16, 8, 0, 0, 0},
                                           Shape{"eight_locks", 8, 16, 8, 0, 0, 0},
                                           Shape{"eight_locks_lru", 8, 64, 4, 0, 1, 0}),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Shapes, HtableSharedKeys,
                         ::testing::Values(Shape{"fifo_limit", 4, 16, 8, 700, 0, 0},
                                           Shape{"lru_limit_expiry", 8, 16, 8, 500, 1, 3},
                                           Shape{"fifo_expiry_no_limit", 3, 16, 8, 0, 0, 2}),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

} // namespace
