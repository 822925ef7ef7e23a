// Automatic doubling of the bucket array and the search statistics: the limits
// a growth factor allows, what a doubling keeps (items, count, time-list order),
// the enter/claim handshake under racing threads, and the statistics options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "cxx_test_support.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"
#include "htable_test_support.h"

namespace {

namespace fs = std::filesystem;

using htable_test::TempDir;

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string expand_line(unsigned from, unsigned to) {
    return "Finish htable expand, THO_HASH_SLOT_SIZE from " + std::to_string(from) + " to " + std::to_string(to) +
           ", time cost ";
}

// Keys are 4-byte unsigned numbers.
uint32_t key_of(const void *key) {
    uint32_t k;
    memcpy(&k, key, sizeof k);
    return k;
}
// k << 5 fills only every 32nd bucket, so chains pass 30 items at every size:
// 32 buckets in use at 1024 slots, 64 at 2048, 128 at 4096.
uint32_t spread_hash(TARN_htable_handle *, const void *key, uint32_t) { return key_of(key) << 5; }
// Every key in bucket 0.
uint32_t same_bucket_hash(TARN_htable_handle *, const void *, uint32_t) { return 0; }
// The key itself: key k lands in bucket k % slots.
uint32_t identity_hash(TARN_htable_handle *, const void *key, uint32_t) { return key_of(key); }

struct TableOptions {
    int thread_safe = 1;
    int mutex_num = 1;
    int slots = 1024;
    int auto_expand = 0;
    TARN_htable_key2index_fn hash = nullptr;
    const char *log_path = nullptr;
};

void set_int(TARN_htable_handle *t, int opt, int value) {
    ASSERT_EQ(TARN_htable_set_opt(t, opt, &value, sizeof value), 0) << "option " << opt;
}

// A matured staged table with screen printing off.
TARN_htable_handle *make_table(const TableOptions &o) {
    TARN_htable_handle *t = TARN_htable_born();
    EXPECT_NE(t, nullptr);
    set_int(t, THO_SCREEN_PRINT, 0);
    set_int(t, THO_THREAD_SAFE, o.thread_safe);
    if (o.thread_safe) set_int(t, THO_MUTEX_NUM, o.mutex_num);
    set_int(t, THO_HASH_SLOT_SIZE, o.slots);
    set_int(t, THO_AUTO_EXPAND, o.auto_expand);
    if (o.hash) {
        EXPECT_EQ(TARN_htable_set_opt(t, THO_KEY2INDEX, reinterpret_cast<const void *>(o.hash), 8), 0);
    }
    if (o.log_path) {
        EXPECT_EQ(TARN_htable_set_opt(t, THO_RUNTIME_LOG, o.log_path, static_cast<int>(strlen(o.log_path))), 0);
    }
    EXPECT_EQ(TARN_htable_mature(t), 0);
    return t;
}

void *data_of(uint32_t k) { return reinterpret_cast<void *>(static_cast<uintptr_t>(k) + 1); }

int add_key(TARN_htable_handle *t, uint32_t k) { return TARN_htable_add(t, &k, sizeof k, data_of(k)); }
void *find_key(TARN_htable_handle *t, uint32_t k) { return TARN_htable_search(t, &k, sizeof k); }
int del_key(TARN_htable_handle *t, uint32_t k) { return TARN_htable_del(t, &k, sizeof k, nullptr); }

int get_int(TARN_htable_handle *t, int opt) {
    int value = -12345, len = sizeof value;
    EXPECT_EQ(TARN_htable_get_opt(t, opt, &value, &len), 0);
    return value;
}
double get_avg(TARN_htable_handle *t) {
    double value = -1.0;
    int len = sizeof value;
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AVG_SEARCH_TIMES, &value, &len), 0);
    return value;
}

// ---- limits ---------------------------------------------------------------------

struct LimitCase {
    int factor;
    std::vector<unsigned> sizes; // slot counts reached, from the base of 1024
};

class ExpandLimit : public testing::TestWithParam<LimitCase> {};

// 60 keys in one bucket trigger a doubling attempt on every insert after the
// 30th; the factor alone decides how many of them double.
TEST_P(ExpandLimit, FactorBoundsTheDoublingsFromTheBase) {
    const LimitCase &c = GetParam();
    TempDir dir;
    const std::string log = dir.file("expand.log");
    TARN_htable_handle *t =
        make_table({.thread_safe = 0, .auto_expand = c.factor, .hash = same_bucket_hash, .log_path = log.c_str()});
    for (uint32_t k = 0; k < 60; ++k) ASSERT_GT(add_key(t, k), 0);

    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size() + 1, c.sizes.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expand_line(c.sizes[i], c.sizes[i + 1]), 0), 0u);
    EXPECT_EQ(t->hash_slot_size, c.sizes.back());
    EXPECT_EQ(t->init_slot_size, 1024u);
    EXPECT_EQ(get_int(t, THO_AUTO_EXPAND), c.factor);
    EXPECT_EQ(TARN_htable_get_elem_num(t), 60);
    for (uint32_t k = 0; k < 60; ++k) EXPECT_EQ(find_key(t, k), data_of(k));
    TARN_htable_destroy(t, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Factors, ExpandLimit,
                         testing::Values(LimitCase{0, {1024}}, LimitCase{-1, {1024}}, LimitCase{1, {1024}},
                                         LimitCase{2, {1024, 2048}}, LimitCase{3, {1024, 2048}},
                                         LimitCase{4, {1024, 2048, 4096}}, LimitCase{7, {1024, 2048, 4096}},
                                         LimitCase{8, {1024, 2048, 4096, 8192}}));

TEST(ExpandTrigger, TheThirtyFirstItemOfAChainDoublesTheThirtiethDoesNot) {
    TempDir dir;
    const std::string log = dir.file("expand.log");
    TARN_htable_handle *t = make_table({.auto_expand = 2, .hash = same_bucket_hash, .log_path = log.c_str()});
    for (uint32_t k = 0; k < 30; ++k) ASSERT_EQ(add_key(t, k), static_cast<int>(k + 1));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(t->hash_slot_size, 1024u);
    EXPECT_EQ(add_key(t, 30), 31); // the insert reports its chain as it was before the doubling
    EXPECT_EQ(read_lines(log).size(), 1u);
    EXPECT_EQ(t->hash_slot_size, 2048u);
    TARN_htable_destroy(t, nullptr);
}

TEST(ExpandTrigger, AClaimedDoublingOrAnOffSwitchDropsTheTrigger) {
    TARN_htable_handle *off = make_table({.hash = same_bucket_hash});
    EXPECT_EQ(__TARN_hash_auto_expand(off), -1);
    TARN_htable_destroy(off, nullptr);

    TARN_htable_handle *t = make_table({.auto_expand = 4, .hash = same_bucket_hash});
    __TARN_htable_test_set_expanding(t, 1); // as if another thread had claimed
    EXPECT_EQ(__TARN_hash_auto_expand(t), -1);
    EXPECT_EQ(t->hash_slot_size, 1024u);
    __TARN_htable_test_set_expanding(t, 0);
    EXPECT_EQ(__TARN_hash_auto_expand(t), 0);
    EXPECT_EQ(t->hash_slot_size, 2048u);
    EXPECT_EQ(t->expanding.load(std::memory_order_seq_cst), 0);
    TARN_htable_destroy(t, nullptr);
}

// ---- what a doubling keeps ----------------------------------------------------------

int record_key(const void *key, uint32_t, void *, void *arg) {
    static_cast<std::vector<uint32_t> *>(arg)->push_back(key_of(key));
    return 0;
}

std::vector<uint32_t> keys_by_time(TARN_htable_handle *t) {
    std::vector<uint32_t> seen;
    EXPECT_EQ(TARN_htable_iterate_bytime(t, TARN_HTABLE_ITER_FROM_OLDEST, record_key, &seen), 0);
    return seen;
}

// The time lists after one doubling of `keys` (inserted in this order) from
// `slots` buckets over `m` stripes with identity_hash: new list j takes, from
// old list 0, then 1, ..., the items whose new stripe is j, keeping their order.
std::vector<uint32_t> expected_time_order(const std::vector<uint32_t> &keys, uint32_t slots, uint32_t m) {
    std::vector<uint32_t> order;
    for (uint32_t j = 0; j < m; ++j)
        for (uint32_t old_list = 0; old_list < m; ++old_list)
            for (uint32_t k : keys)
                if (k % slots % m == old_list && k % (2 * slots) % m == j) order.push_back(k);
    return order;
}

class ExpandKeepsOrder : public testing::TestWithParam<int> {};

// Buckets 0, 1024, 2048, ... share bucket 0 at 1024 slots; other keys fill other
// buckets. The last insert makes bucket 0's chain 31 long and doubles the array.
TEST_P(ExpandKeepsOrder, TimeListsKeepTheirRelativeOrderAndEveryKeyMoves) {
    const uint32_t m = static_cast<uint32_t>(GetParam());
    TARN_htable_handle *t = make_table({.mutex_num = static_cast<int>(m), .auto_expand = 2, .hash = identity_hash});
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < 31; ++i) {
        keys.push_back(i * 1024);         // bucket 0 now, buckets 0 and 1024 after the doubling
        keys.push_back(i * 1024 + i + 1); // some other bucket
    }
    keys.pop_back(); // the 31st key of bucket 0 is the last insert
    for (uint32_t k : keys) ASSERT_GT(add_key(t, k), 0);
    ASSERT_EQ(t->hash_slot_size, 2048u);

    EXPECT_EQ(keys_by_time(t), expected_time_order(keys, 1024, m));
    EXPECT_EQ(TARN_htable_get_elem_num(t), static_cast<int>(keys.size()));
    for (uint32_t k : keys) {
        EXPECT_EQ(find_key(t, k), data_of(k)) << k;
        ASSERT_EQ(del_key(t, k), 0) << k; // each item sits in the chain its new index names
    }
    EXPECT_EQ(TARN_htable_get_elem_num(t), 0);
    TARN_htable_destroy(t, nullptr);
}

// 4 divides the slot count, so every item stays in its list; 3 does not.
INSTANTIATE_TEST_SUITE_P(Stripes, ExpandKeepsOrder, testing::Values(1, 4, 3));

TEST(ExpandKeepsOrder, ChainLengthsAreRecountedAfterADoubling) {
    TARN_htable_handle *t = make_table({.thread_safe = 0, .auto_expand = 2, .hash = identity_hash});
    for (uint32_t i = 0; i < 31; ++i) ASSERT_GT(add_key(t, i * 1024), 0); // bucket 0, then 0 and 1024
    ASSERT_EQ(t->hash_slot_size, 2048u);
    EXPECT_EQ(t->bucket_len[0], 16);
    EXPECT_EQ(t->bucket_len[1024], 15);
    EXPECT_EQ(add_key(t, 31 * 1024), 16); // lands in bucket 1024
    TARN_htable_destroy(t, nullptr);
}

TEST(ExpandKeepsOrder, ADoublingThatCannotAllocateLeavesTheTableAsItWas) {
    TempDir dir;
    const std::string log = dir.file("expand.log");
    TARN_htable_handle *t = make_table({.auto_expand = 4, .hash = same_bucket_hash, .log_path = log.c_str()});
    hash_item **old_bucket = t->bucket;
    __TARN_htable_fail_doubling_allocs(1);
    for (uint32_t k = 0; k < 31; ++k) ASSERT_GT(add_key(t, k), 0); // the 31st tries and fails
    EXPECT_EQ(t->hash_slot_size, 1024u);
    EXPECT_EQ(t->bucket, old_bucket);
    EXPECT_EQ(t->bucket_len[0], 31);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(t->expanding.load(std::memory_order_seq_cst), 0); // the next trigger may try again
    ASSERT_GT(add_key(t, 31), 0);
    EXPECT_EQ(t->hash_slot_size, 2048u);
    EXPECT_EQ(read_lines(log).size(), 1u);
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(find_key(t, k), data_of(k));
    EXPECT_EQ(TARN_htable_get_elem_num(t), 32);
    TARN_htable_destroy(t, nullptr);
}

// ---- the handshake ------------------------------------------------------------------

struct BusyProbe {
    TARN_htable_handle *table;
    uint32_t busy_seen;
};

void *probe_busy(void *, const void *, uint32_t, void *arg) {
    auto *p = static_cast<BusyProbe *>(arg);
    p->busy_seen = p->table->stripes[0].busy.load(std::memory_order_seq_cst);
    return nullptr;
}

TEST(ExpandHandshake, OperationsMarkTheirStripeBusyOnlyWhenExpansionIsOn) {
    for (int factor : {0, 2}) {
        TARN_htable_handle *t = make_table({.auto_expand = factor});
        uint32_t k = 1;
        BusyProbe probe{t, 99};
        TARN_htable_search_cb(t, &k, sizeof k, probe_busy, &probe, nullptr);
        EXPECT_EQ(probe.busy_seen, factor ? 1u : 0u) << "factor " << factor;
        EXPECT_EQ(t->stripes[0].busy.load(std::memory_order_seq_cst), 0u);
        TARN_htable_destroy(t, nullptr);
    }
}

// A callback that calls back into its table while another thread has claimed a
// doubling: the doubling waits for the outer call, so the inner one must go on.
void *delete_inside_claimed(void *, const void *key, uint32_t key_len, void *arg) {
    auto *t = static_cast<TARN_htable_handle *>(arg);
    __TARN_htable_test_set_expanding(t, 1);
    void *r = reinterpret_cast<void *>(static_cast<intptr_t>(TARN_htable_del(t, key, key_len, nullptr)));
    __TARN_htable_test_set_expanding(t, 0);
    return r;
}

TEST(ExpandHandshake, ACallbackReenteringItsTableIsNotHeldBackByAClaim) {
    TARN_htable_handle *t = make_table({.auto_expand = 2}); // staged tables have recursive mutexes
    ASSERT_GT(add_key(t, 5), 0);
    uint32_t k = 5;
    void *r = &k;
    EXPECT_EQ(TARN_htable_search_cb(t, &k, sizeof k, delete_inside_claimed, t, &r), data_of(5));
    EXPECT_EQ(r, nullptr); // the inner delete returned 0
    EXPECT_EQ(TARN_htable_get_elem_num(t), 0);
    TARN_htable_destroy(t, nullptr);
}

// A chain of search callbacks, each inside one more table; from inside all of
// them the innermost call adds a key to each table in turn while a doubling is
// claimed on it. Every table must let the thread in, however deep it is.
struct NestedEntry {
    std::vector<TARN_htable_handle *> tables;
    size_t depth = 0;
    std::atomic<int> reentered{0}; // tables re-entered so far
};

void *enter_next_table(void *, const void *, uint32_t, void *arg) {
    auto *n = static_cast<NestedEntry *>(arg);
    if (++n->depth < n->tables.size()) {
        uint32_t k = 5;
        void *r = nullptr;
        TARN_htable_search_cb(n->tables[n->depth], &k, sizeof k, enter_next_table, n, &r);
        return nullptr;
    }
    for (TARN_htable_handle *t : n->tables) {
        __TARN_htable_test_set_expanding(t, 1); // as if another thread had claimed
        add_key(t, 6);
        __TARN_htable_test_set_expanding(t, 0);
        n->reentered.fetch_add(1, std::memory_order_seq_cst);
    }
    return nullptr;
}

TEST(ExpandHandshake, ACallbackInsideManyTablesReentersEachDespiteAClaim) {
    constexpr int kTables = 9;
    NestedEntry n;
    for (int i = 0; i < kTables; ++i) {
        n.tables.push_back(make_table({.auto_expand = 2})); // staged tables have recursive mutexes
        ASSERT_GT(add_key(n.tables.back(), 5), 0);
    }
    std::atomic<bool> done{false};
    std::thread caller([&] {
        uint32_t k = 5;
        void *r = nullptr;
        TARN_htable_search_cb(n.tables[0], &k, sizeof k, enter_next_table, &n, &r);
        done.store(true, std::memory_order_seq_cst);
    });
    // Watchdog: a caller held back by a claim would wait for ever; lifting the
    // claims lets it finish, and the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool finished = done.load(std::memory_order_seq_cst);
    const int reentered_in_time = n.reentered.load(std::memory_order_seq_cst);
    while (!done.load(std::memory_order_seq_cst)) { // keep lifting them until the caller is out
        for (TARN_htable_handle *t : n.tables) __TARN_htable_test_set_expanding(t, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    EXPECT_TRUE(finished) << "held back at table " << reentered_in_time;
    for (TARN_htable_handle *t : n.tables) {
        EXPECT_EQ(TARN_htable_get_elem_num(t), 2);
        TARN_htable_destroy(t, nullptr);
    }
}

// An insert from inside an iteration callback that would trigger a doubling:
// the doubling would wait for the iteration, so the trigger is dropped.
void add_inside_iteration(const void *, uint32_t, void *, void *arg) {
    auto *t = static_cast<TARN_htable_handle *>(arg);
    static uint32_t next = 1000;
    add_key(t, next++ * 1024);
}

TEST(ExpandHandshake, AnInsertInsideACallbackDoesNotWaitForItself) {
    TARN_htable_handle *t = make_table({.auto_expand = 2, .hash = identity_hash});
    for (uint32_t i = 0; i < 30; ++i) ASSERT_GT(add_key(t, i * 1024), 0);
    EXPECT_EQ(TARN_htable_iterate(t, add_inside_iteration, t), 0); // adds into bucket 0 past 30: no hang
    EXPECT_EQ(t->hash_slot_size, 1024u);
    EXPECT_GT(TARN_htable_get_elem_num(t), 30);
    ASSERT_GT(add_key(t, 5000 * 1024), 0); // outside any callback the trigger doubles
    EXPECT_EQ(t->hash_slot_size, 2048u);
    TARN_htable_destroy(t, nullptr);
}

int count_item(const void *, uint32_t, void *, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

// Threads insert, search and delete their own key ranges while the table
// doubles from 1024 to 8192 slots (factor 8); another thread iterates meanwhile.
TEST(ExpandUnderLoad, RacingOperationsLoseNothingWhileTheTableDoubles) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kKeysPerThread = 3000;
    TempDir dir;
    const std::string log = dir.file("expand.log");
    TARN_htable_handle *t =
        make_table({.mutex_num = 8, .auto_expand = 8, .hash = spread_hash, .log_path = log.c_str()});

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (uint32_t id = 0; id < kThreads; ++id) {
        workers.emplace_back([&, id] {
            for (uint32_t k = id * kKeysPerThread; k < (id + 1) * kKeysPerThread; ++k) {
                if (add_key(t, k) <= 0) failures.fetch_add(1, std::memory_order_relaxed);
                if (TARN_htable_search_cb(t, &k, sizeof k, nullptr, nullptr, nullptr) != data_of(k))
                    failures.fetch_add(1, std::memory_order_relaxed);
                if (k % 3 == 0 && del_key(t, k) != 0) failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::thread walker([&] {
        while (!done.load(std::memory_order_relaxed)) {
            int n = 0;
            TARN_htable_iterate_bytime(t, TARN_HTABLE_ITER_FROM_OLDEST, count_item, &n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &w : workers) w.join();
    done.store(true, std::memory_order_relaxed);
    walker.join();

    EXPECT_EQ(failures.load(), 0);
    int expected = 0;
    for (uint32_t k = 0; k < kThreads * kKeysPerThread; ++k) {
        if (k % 3 == 0) {
            EXPECT_EQ(find_key(t, k), nullptr) << k;
        } else {
            EXPECT_EQ(find_key(t, k), data_of(k)) << k;
            ++expected;
        }
    }
    EXPECT_EQ(TARN_htable_get_elem_num(t), expected);
    EXPECT_EQ(t->hash_slot_size, 8192u);
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind(expand_line(1024, 2048), 0), 0u);
    EXPECT_EQ(lines[1].rfind(expand_line(2048, 4096), 0), 0u);
    EXPECT_EQ(lines[2].rfind(expand_line(4096, 8192), 0), 0u);
    TARN_htable_destroy(t, nullptr);
}

// CPU time the calling thread has used.
std::chrono::microseconds thread_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

constexpr auto kCallbackHold = std::chrono::milliseconds(200);

void *sleep_inside(void *data, const void *, uint32_t, void *arg) {
    static_cast<std::atomic<bool> *>(arg)->store(true, std::memory_order_seq_cst); // seq_cst: a test flag
    std::this_thread::sleep_for(kCallbackHold);
    return data;
}

// A search callback on stripe 1 holds its operation inside the table for 200 ms
// while an insert on stripe 0 claims a doubling, which must wait for it, and
// searches arriving after the claim are held back. All of them finish, the
// table has doubled, and meanwhile they use far less than one core: the
// doubling and the held-back operations sleep rather than spin.
TEST(ExpandHandshake, WaitsForACallbackInsideAreAsleep) {
    TARN_htable_handle *t = make_table({.mutex_num = 2, .slots = 1024, .auto_expand = 4, .hash = identity_hash});
    cxx_test::Watchdog dog("a doubling waiting for a callback");
    for (uint32_t k = 0; k < 30; ++k) ASSERT_EQ(add_key(t, k * 1024), static_cast<int>(k + 1)); // bucket 0
    ASSERT_EQ(add_key(t, 1), 1);                                                                // bucket 1, stripe 1

    std::atomic<bool> inside{false};
    std::thread holder([&] {
        uint32_t k = 1;
        void *ret = nullptr;
        TARN_htable_search_cb(t, &k, sizeof k, sleep_inside, &inside, &ret);
    });
    while (!inside.load(std::memory_order_seq_cst)) std::this_thread::yield();

    int added = 0;
    std::chrono::microseconds doubler_cpu{0};
    std::thread doubler([&] {
        const auto before = thread_cpu();
        added = add_key(t, 30 * 1024); // the 31st item of bucket 0: claims a doubling
        doubler_cpu = thread_cpu() - before;
    });
    while (t->expanding.load(std::memory_order_seq_cst) == 0) std::this_thread::yield();

    constexpr int kHeldBack = 3;
    std::vector<std::chrono::microseconds> cpu(kHeldBack);
    std::vector<void *> found(kHeldBack, nullptr);
    std::vector<std::thread> searchers;
    for (int i = 0; i < kHeldBack; ++i)
        searchers.emplace_back([&, i] {
            const auto before = thread_cpu();
            found[i] = find_key(t, 0);
            cpu[i] = thread_cpu() - before;
        });
    for (auto &s : searchers) s.join();
    doubler.join();
    holder.join();

    EXPECT_EQ(added, 31);
    EXPECT_EQ(t->hash_slot_size, 2048u);
    auto total = doubler_cpu;
    for (int i = 0; i < kHeldBack; ++i) {
        EXPECT_EQ(found[i], data_of(0)) << "searcher " << i;
        total += cpu[i];
    }
    EXPECT_LT(total, kCallbackHold / 2) << "the waits used " << total.count() << " us of CPU";
    TARN_htable_destroy(t, nullptr);
}

// ---- options ----------------------------------------------------------------------

TEST(ExpandOption, SetAndGetCheckTheirLengths) {
    TARN_htable_handle *t = TARN_htable_born();
    int value = 3, len = 8;
    EXPECT_EQ(TARN_htable_set_opt(t, THO_AUTO_EXPAND, &value, 8), -1);
    EXPECT_EQ(TARN_htable_set_opt(t, THO_AUTO_EXPAND, &value, 4), 0);
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &value, &len), -1);
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AUTO_EXPAND, &value, nullptr), -1);
    EXPECT_EQ(get_int(t, THO_AUTO_EXPAND), 3);
    value = -5;
    EXPECT_EQ(TARN_htable_set_opt(t, THO_AUTO_EXPAND, &value, 4), 0);
    EXPECT_EQ(t->auto_expand, -5); // widened with its sign
    TARN_htable_destroy(t, nullptr);
}

// ---- search statistics ---------------------------------------------------------------

TEST(SearchStatistics, NothingIsCountedBeforeTheFirstSearch) {
    TARN_htable_handle *born = TARN_htable_born();
    EXPECT_EQ(get_int(born, THO_MAX_SEARCH_TIMES), 0);
    EXPECT_TRUE(std::isnan(get_avg(born)));
    TARN_htable_destroy(born, nullptr);

    TARN_htable_handle *t = make_table({.hash = same_bucket_hash});
    ASSERT_GT(add_key(t, 1), 0);
    ASSERT_EQ(del_key(t, 1), 0); // the lookups of add and delete do not count
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 0);
    EXPECT_TRUE(std::isnan(get_avg(t)));
    TARN_htable_destroy(t, nullptr);
}

// The data a search_cb callback saw, handed back as its result.
void *echo_data(void *data, const void *, uint32_t, void *) { return data; }

// Tables whose searches are a bare chain walk (no locks, or locks without
// automatic expansion) and tables whose searches also take part in the
// doubling handshake count the same steps and find the same data.
class SearchSteps : public testing::TestWithParam<TableOptions> {};

TEST_P(SearchSteps, StepsCountTheItemsWalkedPlusOne) {
    TARN_htable_handle *t = make_table(GetParam());
    for (uint32_t k = 1; k <= 3; ++k) ASSERT_GT(add_key(t, k), 0); // chain: 3 -> 2 -> 1
    uint32_t k = 3;
    EXPECT_EQ(TARN_htable_search(t, &k, sizeof k), data_of(3)); // first item: 1 step
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 1);
    EXPECT_DOUBLE_EQ(get_avg(t), 1.0);
    k = 99;
    void *seen = data_of(7);
    EXPECT_EQ(TARN_htable_search_cb(t, &k, sizeof k, echo_data, nullptr, &seen), nullptr); // miss in 3 items: 4 steps
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 4);
    EXPECT_DOUBLE_EQ(get_avg(t), 2.5);
    k = 1;
    EXPECT_EQ(TARN_htable_search_cb(t, &k, sizeof k, nullptr, nullptr, nullptr), data_of(1)); // third item: 3 steps
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 4);
    EXPECT_DOUBLE_EQ(get_avg(t), 8.0 / 3);
    k = 2;
    EXPECT_EQ(TARN_htable_search_cb(t, &k, sizeof k, echo_data, nullptr, &seen), data_of(2)); // second item: 2 steps
    EXPECT_EQ(seen, data_of(2));
    EXPECT_DOUBLE_EQ(get_avg(t), 10.0 / 4);
    TARN_htable_destroy(t, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, SearchSteps,
                         testing::Values(TableOptions{.hash = same_bucket_hash},
                                         TableOptions{.thread_safe = 0, .hash = same_bucket_hash},
                                         TableOptions{.mutex_num = 4, .hash = same_bucket_hash},
                                         TableOptions{.auto_expand = 2, .hash = same_bucket_hash}));

// Every key in bucket 0 of a table of up to 2^28 buckets, the key's low four
// bits in the hash's top four: the bits a chain head's summary is made of.
uint32_t summary_hash(TARN_htable_handle *, const void *key, uint32_t) { return key_of(key) << 28; }

// A miss that a chain head's summary rules out without reading the chain still
// counts the chain's length, as the walk does.
TEST(SearchStatistics, AMissTheChainSummaryRulesOutCountsTheChain) {
    for (int thread_safe : {0, 1}) {
        TARN_htable_handle *t = make_table({.thread_safe = thread_safe, .hash = summary_hash});
        for (uint32_t k : {1u, 2u, 3u}) ASSERT_GT(add_key(t, k), 0);
        EXPECT_EQ(find_key(t, 5), nullptr);  // summary bit 5 is clear: 3 items + 1
        EXPECT_EQ(find_key(t, 17), nullptr); // bit 1 is set: walked, 3 items + 1
        EXPECT_EQ(find_key(t, 2), data_of(2));
        EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 4);
        EXPECT_DOUBLE_EQ(get_avg(t), (4 + 4 + 2) / 3.0);
        for (uint32_t k : {1u, 2u, 3u}) ASSERT_EQ(del_key(t, k), 0);
        EXPECT_EQ(t->bucket[0], nullptr) << "an emptied chain's head keeps no summary";
        ASSERT_GT(add_key(t, 6), 0);
        EXPECT_EQ(find_key(t, 6), data_of(6));
        EXPECT_EQ(find_key(t, 1), nullptr); // bit 1 went with the chain: 1 item + 1
        EXPECT_DOUBLE_EQ(get_avg(t), (4 + 4 + 2 + 1 + 2) / 5.0);
        TARN_htable_destroy(t, nullptr);
    }
}

// The steps one search of key adds to the statistics.
int64_t steps_of_search(TARN_htable_handle *t, uint32_t key) {
    int32_t max;
    int64_t count, before, after;
    __TARN_htable_test_search_totals(t, &max, &count, &before);
    find_key(t, key);
    __TARN_htable_test_search_totals(t, &max, &count, &after);
    return after - before;
}

// A ruled-out miss counts its chain's length from the head word below 7 items
// and from the chain's length byte from 7 on, as the chain grows and shrinks.
TEST(SearchStatistics, ARuledOutMissCountsChainsOfEveryLength) {
    for (int thread_safe : {0, 1}) {
        TARN_htable_handle *t = make_table({.thread_safe = thread_safe, .hash = summary_hash});
        std::vector<uint32_t> keys;
        for (uint32_t k = 1; keys.size() < 12; ++k)
            if (k % 16 != 0) keys.push_back(k); // summary bit 0 never set: key 16 is ruled out
        for (size_t n = 0; n < keys.size(); ++n) {
            EXPECT_EQ(steps_of_search(t, 16), static_cast<int64_t>(n) + 1) << n << " items, growing";
            ASSERT_GT(add_key(t, keys[n]), 0);
        }
        for (size_t n = keys.size(); n > 0; --n) {
            EXPECT_EQ(steps_of_search(t, 16), static_cast<int64_t>(n) + 1) << n << " items, shrinking";
            ASSERT_EQ(del_key(t, keys[n % 2 ? n / 2 : keys.size() - n / 2]), 0); // from the middle and the ends
        }
        EXPECT_EQ(t->bucket[0], nullptr);
        TARN_htable_destroy(t, nullptr);
    }
}

// Once a chain has held more than 255 items its length byte stays behind the
// chain, so a miss the summary rules out is walked and counted item by item.
TEST(SearchStatistics, AChainThatHeldOver255ItemsIsCountedByWalking) {
    TARN_htable_handle *t = make_table({.hash = summary_hash});
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; keys.size() < 300; ++k)
        if (k % 16 != 0) keys.push_back(k); // summary bit 0 never set
    for (uint32_t k : keys) ASSERT_GT(add_key(t, k), 0);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(del_key(t, keys[i]), 0); // 200 items left, the byte says 155
    EXPECT_EQ(find_key(t, 16), nullptr);
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 201);
    TARN_htable_destroy(t, nullptr);
}

TEST(SearchStatistics, StripesCombineAsMaxOfMaximaAndSumOfSums) {
    // identity_hash over 4 stripes: keys 0 and 1024 share bucket 0 (stripe 0); key 1 is alone in stripe 1.
    TARN_htable_handle *t = make_table({.mutex_num = 4, .hash = identity_hash});
    for (uint32_t k : {0u, 1024u, 1u}) ASSERT_GT(add_key(t, k), 0);
    uint32_t k = 0;
    TARN_htable_search(t, &k, sizeof k); // stripe 0, second in its chain: 2 steps
    k = 1;
    TARN_htable_search(t, &k, sizeof k); // stripe 1: 1 step
    TARN_htable_search(t, &k, sizeof k); // stripe 1: 1 step
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 2);
    EXPECT_DOUBLE_EQ(get_avg(t), 4.0 / 3);
    int len = 4;
    double d;
    EXPECT_EQ(TARN_htable_get_opt(t, THO_AVG_SEARCH_TIMES, &d, &len), -1);
    len = 8;
    int i;
    EXPECT_EQ(TARN_htable_get_opt(t, THO_MAX_SEARCH_TIMES, &i, &len), -1);
    TARN_htable_destroy(t, nullptr);
}

TEST(SearchStatistics, TheCountsSurviveADoubling) {
    TARN_htable_handle *t = make_table({.auto_expand = 2, .hash = same_bucket_hash});
    ASSERT_GT(add_key(t, 0), 0);
    uint32_t k = 0;
    TARN_htable_search(t, &k, sizeof k);
    for (uint32_t j = 1; j <= 31; ++j) ASSERT_GT(add_key(t, j), 0);
    ASSERT_EQ(t->hash_slot_size, 2048u);
    EXPECT_EQ(get_int(t, THO_MAX_SEARCH_TIMES), 1);
    EXPECT_DOUBLE_EQ(get_avg(t), 1.0);
    TARN_htable_destroy(t, nullptr);
}

} // namespace
