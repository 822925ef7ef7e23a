// Insert, search and delete from several threads on a thread-safe table: disjoint
// key ranges with exact results, shared keys where exactly one thread may win,
// callbacks reading data under the lock while others release it, and whole-table
// walks racing with inserts. Run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

constexpr int kThreads = 4;

// A max of 0 sets no limit: the tests that leave it out expect thousands of inserts to succeed.
// The arguments are zeroed first, so a field not assigned here is 0. The returned Table destroys
// the handle on reset or at the end of its scope.
Table Make(uint32_t stripes, uint32_t slots, TARN_htable_data_free_fn release, uint32_t max = 0,
           TARN_htable_expire_notify_fn notify = nullptr, int type = 0) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = stripes;
    a.recursive = 1;
    a.hash_slot_size = slots;
    a.max_elem_num = max;
    a.eliminate_type = type;
    a.data_free = release;
    a.expire_notify = notify;
    Table t(TARN_htable_create(&a, sizeof(a)));
    // Searching a thread-safe table prints a warning, which would otherwise flood the output of
    // these tests.
    TARN_htable_print_crtl(t.get(), 0);
    return t;
}

// Runs fn(0) to fn(3) at once and returns after all have ended. The joins make the threads' writes
// visible, so callers can read counters straight afterwards. Each thread gets a copy of fn; state
// is shared through its reference captures.
template <class Fn>
void RunThreads(Fn fn) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(fn, i);
    for (auto &th : threads) th.join();
}

// Heap data that knows its key: a use after release shows under the sanitizers.
struct Datum {
    uint32_t key;
};
// Counts items allocated and not yet released. It is shared by the tests in this process, so a
// test that allocates must bring it back to zero. Relaxed order is enough because it is checked
// only after joins.
std::atomic<int> g_live{0};
Datum *NewDatum(uint32_t key) {
    g_live.fetch_add(1, std::memory_order_relaxed);
    return new Datum{key};
}
// Serves as the table's release callback, and is called directly by a test when an insert was
// refused and the item still belongs to the caller.
void FreeDatum(void *d) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    delete static_cast<Datum *>(d);
}

int Add(TARN_htable_handle *t, uint32_t key, void *data) { return TARN_htable_add(t, &key, sizeof(key), data); }
// Passing no release function leaves the table's own data_free to release the item, which the live
// and released counts depend on.
int Del(TARN_htable_handle *t, uint32_t key) { return TARN_htable_del(t, &key, sizeof(key), nullptr); }
// The data is handed out to the caller, so it may be dereferenced only when no other thread can
// delete that key. The test where they can uses TARN_htable_search_cb instead.
void *Find(TARN_htable_handle *t, uint32_t key) { return TARN_htable_search(t, &key, sizeof(key)); }

void CountItem(const void *, uint32_t, void *, void *arg) { ++*static_cast<int *>(arg); }

} // namespace

TEST(HtableOpsMt, DisjointKeysGiveExactResults) {
    constexpr uint32_t kPerThread = 1500;
    Table t = Make(8, 256, FreeDatum);
    std::atomic<int> failures{0};
    RunThreads([&](int id) {
        // Thread 1 owns keys 1500 to 2999, for example. Since 1500 is even, stepping by 2 from any
        // base visits exactly the even keys.
        const uint32_t base = static_cast<uint32_t>(id) * kPerThread;
        // Threads only count failures and the main thread asserts once, after the join.
        auto fail = [&] { failures.fetch_add(1, std::memory_order_relaxed); };
        for (uint32_t k = base; k < base + kPerThread; ++k)
            if (Add(t.get(), k, NewDatum(k)) <= 0) fail();
        for (uint32_t k = base; k < base + kPerThread; ++k) {
            auto *d = static_cast<Datum *>(Find(t.get(), k));
            if (!d || d->key != k) fail();
        }
        for (uint32_t k = base; k < base + kPerThread; k += 2)
            if (Del(t.get(), k) != 0) fail();
        for (uint32_t k = base; k < base + kPerThread; ++k)
            if ((Find(t.get(), k) == nullptr) != (k % 2 == 0)) fail();
        // By now the even keys are gone, and deleting a missing key must give -6 in particular,
        // not just any error.
        for (uint32_t k = base; k < base + kPerThread; k += 2)
            if (Del(t.get(), k) != -6) fail();
    });
    EXPECT_EQ(failures.load(), 0);
    // Half of 4 * 1500 keys remain, which is 3000. The walk below has to arrive at the same number
    // independently.
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), kThreads * kPerThread / 2);
    int visited = 0;
    EXPECT_EQ(TARN_htable_iterate(t.get(), CountItem, &visited), 0);
    EXPECT_EQ(visited, kThreads * int(kPerThread) / 2);
    // Destroying the table must release the 3000 items still in it, or the live count stays above
    // zero.
    t.reset();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(HtableOpsMt, SharedKeysHaveExactlyOneWinner) {
    constexpr uint32_t kKeys = 2000;
    // Static, because the release callback has to be a plain function pointer and so cannot
    // capture. The counts are cleared explicitly since static storage outlives one run of the
    // test.
    static std::atomic<int> released[kKeys];
    for (auto &r : released) r.store(0);
    static int tags[kThreads][kKeys]; // thread id's datum for each key
    // The address itself identifies the item. Thread 3's entry for key 5 lies at offset 3 * 2000 +
    // 5 = 6005, and 6005 % 2000 gives back 5.
    Table t = Make(16, 1024, [](void *d) {
        const auto idx = (static_cast<int *>(d) - &tags[0][0]) % kKeys;
        released[idx].fetch_add(1, std::memory_order_relaxed);
    });
    std::atomic<int> add_wins{0}, dup_refusals{0}, del_wins{0}, del_misses{0};
    RunThreads([&](int id) {
        for (uint32_t k = 0; k < kKeys; ++k) {
            // A result of -5 is a duplicate. Anything else unexpected lands in del_misses, and is
            // still caught because the 2000 wins and 6000 refusals checked below account for all
            // 8000 attempts.
            const int r = Add(t.get(), k, &tags[id][k]);
            (r > 0 ? add_wins : r == -5 ? dup_refusals : del_misses).fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_EQ(add_wins.load(), int(kKeys));
    EXPECT_EQ(dup_refusals.load(), int(kKeys) * (kThreads - 1));
    for (uint32_t k = 0; k < kKeys; ++k) {
        void *d = Find(t.get(), k);
        const auto off = static_cast<int *>(d) - &tags[0][0];
        // Whichever thread won, the stored pointer must be one that was offered for this key.
        ASSERT_TRUE(d && off % kKeys == k) << k;
    }
    del_misses.store(0);
    RunThreads([&](int id) {
        for (uint32_t i = 0; i < kKeys; ++i) {
            // The starting keys are 0, 97, 194 and 291, and the index wraps so that each thread
            // still tries all 2000 keys.
            const uint32_t k = (i + static_cast<uint32_t>(id) * 97) % kKeys; // threads start apart
            (Del(t.get(), k) == 0 ? del_wins : del_misses).fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_EQ(del_wins.load(), int(kKeys));
    EXPECT_EQ(del_misses.load(), int(kKeys) * (kThreads - 1));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 0);
    // One release per key means that the winning delete released its item once and that the
    // refused inserts released nothing.
    for (uint32_t k = 0; k < kKeys; ++k) EXPECT_EQ(released[k].load(), 1) << k;
}

TEST(HtableOpsMt, SearchCbSeesLiveDataWhileOthersDelete) {
    // So few keys make the threads meet on the same one often, which is the purpose here.
    constexpr uint32_t kKeys = 64;
    constexpr int kRounds = 3000;
    Table t = Make(4, 64, FreeDatum);
    std::atomic<int> bad{0};
    RunThreads([&](int id) {
        // A small per-thread generator, so the sequences are repeatable and differ by thread.
        // Thread 0 goes from 1 to 1015568748: shifted by 8 that gives key 25, and shifted by 4 it
        // gives operation 0, an insert. The lowest bits are skipped because they repeat quickly in
        // such a generator.
        uint32_t x = static_cast<uint32_t>(id) * 2654435761u + 1;
        for (int i = 0; i < kRounds; ++i) {
            x = x * 1664525u + 1013904223u;
            const uint32_t k = (x >> 8) % kKeys;
            switch ((x >> 4) % 3) {
                case 0: {
                    Datum *d = NewDatum(k);
                    // A refused insert leaves the item with the caller, so it must be released
                    // here or the live count would not add up.
                    if (Add(t.get(), k, d) <= 0) FreeDatum(d);
                    break;
                }
                case 1:
                    Del(t.get(), k);
                    break;
                default: {
                    // Stays null if the callback is not run or finds the wrong key, and both count
                    // as bad. The callback must therefore run for an absent key too, where null
                    // data is accepted.
                    void *ret = nullptr;
                    TARN_htable_search_cb(
                        t.get(), &k, sizeof(k),
                        [](void *data, const void *key, uint32_t, void *) -> void * {
                            // Copied out instead of read through a cast, since nothing here
                            // promises the alignment of the key pointer.
                            uint32_t want;
                            memcpy(&want, key, 4);
                            // Under the stripe lock the datum cannot be released.
                            return reinterpret_cast<void *>(
                                static_cast<uintptr_t>(!data || static_cast<Datum *>(data)->key == want));
                        },
                        nullptr, &ret);
                    if (!ret) bad.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    });
    EXPECT_EQ(bad.load(), 0);
    int visited = 0;
    TARN_htable_iterate(t.get(), CountItem, &visited);
    EXPECT_EQ(visited, TARN_htable_get_elem_num(t.get()));
    // The walk, the table's own count and the number of live items must agree once the threads
    // have stopped.
    EXPECT_EQ(g_live.load(), visited);
    t.reset();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(HtableOpsMt, LimitWithConsentingEliminationStaysNearTheLimit) {
    constexpr uint32_t kMax = 64;
    constexpr int kPerThread = 3000;
    // The notify callback consents to an elimination only when the reason is that the table is
    // full; any other reason gets 0.
    Table t = Make(
        4, 64, FreeDatum, kMax, [](void *, int reason) -> int { return reason == TARN_HTABLE_REASON_FULL; },
        TARN_HTABLE_LRU);
    std::atomic<int> unexpected{0};
    RunThreads([&](int id) {
        for (int i = 0; i < kPerThread; ++i) {
            // Keys do not repeat across threads, so a duplicate refusal is impossible and -3 is
            // the only failure tolerated below.
            const uint32_t k = static_cast<uint32_t>(id) * kPerThread + i;
            Datum *d = NewDatum(k);
            const int r = Add(t.get(), k, d);
            if (r <= 0) FreeDatum(d);
            if (r <= 0 && r != -3) unexpected.fetch_add(1, std::memory_order_relaxed);
            // Mixes searches with eliminations under LRU. The result is ignored because the
            // neighbour may already be gone. For thread 0 at i = 0 the key wraps to the largest
            // uint32_t, which is not inserted.
            if (i % 3 == 0) Find(t.get(), k - 1);
            // Each insert is allowed only after its own stripe gave room, so the
            // count passes the limit by at most one item per racing thread.
            if (TARN_htable_get_elem_num(t.get()) > int(kMax) + kThreads)
                unexpected.fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(g_live.load(), TARN_htable_get_elem_num(t.get()));
    t.reset();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(HtableOpsMt, WholeTableWalksRaceWithInserts) {
    constexpr int kPerThread = 2000;
    Table t = Make(8, 128, FreeDatum);
    std::atomic<bool> done{false};
    std::atomic<int> added{0}, swept{0};
    std::thread sweeper([&] {
        while (!done.load(std::memory_order_acquire)) {
            // A plain int suffices, as the callback runs inside this thread's own call. It adds up
            // the items this walk removed.
            int n = 0;
            TARN_htable_iterate_bytime(
                t.get(), TARN_HTABLE_ITER_FROM_OLDEST,
                [](const void *, uint32_t, void *, void *arg) {
                    ++*static_cast<int *>(arg);
                    return TARN_HTABLE_ITER_REMOVE;
                },
                &n);
            swept.fetch_add(n, std::memory_order_relaxed);
            // The second way of removing takes up to 3 of the oldest items, and its return value
            // is the number removed.
            swept.fetch_add(TARN_htable_del_oldest_manual(t.get(), nullptr, 3), std::memory_order_relaxed);
        }
    });
    RunThreads([&](int id) {
        for (int i = 0; i < kPerThread; ++i) {
            const uint32_t k = static_cast<uint32_t>(id) * kPerThread + i;
            if (Add(t.get(), k, NewDatum(k)) > 0) added.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Set only after the inserting threads have ended. The sweeper may leave items behind, so the
    // totals below include what remains in the table.
    done.store(true, std::memory_order_release);
    sweeper.join();
    EXPECT_EQ(added.load(), kThreads * kPerThread);
    // Each of the 8000 inserted items was either swept once or is still in the table. An item lost
    // or counted twice during the race breaks this equality.
    EXPECT_EQ(added.load(), swept.load() + TARN_htable_get_elem_num(t.get()));
    EXPECT_EQ(g_live.load(), TARN_htable_get_elem_num(t.get()));
    t.reset();
    EXPECT_EQ(g_live.load(), 0);
}

TEST(HtableOpsMt, OperationsStayExactAcrossDoublings) {
    // A staged table of 16 buckets that may grow to 1024: inserts from every
    // thread overflow chains and trigger doublings while the others keep working.
    constexpr uint32_t kPerThread = 1500;
    TARN_htable_handle *t = TARN_htable_born();
    ASSERT_NE(t, nullptr);
    const int slots = 16, mutexes = 4, factor = 64, off = 0;
    TARN_htable_data_free_fn release = FreeDatum;
    // The warning goes to standard output, which THO_SCREEN_PRINT does not silence, so it has to
    // be captured.
    htable_test::Capture([&] { // the small slot count is warned about
        ASSERT_EQ(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &mutexes, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_AUTO_EXPAND, &factor, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_SCREEN_PRINT, &off, 4), 0);
        // Doublings write a runtime log line, which is discarded here. The length 9 covers the
        // path without its terminating null.
        ASSERT_EQ(TARN_htable_set_opt(t, THO_RUNTIME_LOG, "/dev/null", 9), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_DATA_FREE, reinterpret_cast<const void *>(release), 8), 0);
        ASSERT_EQ(TARN_htable_mature(t), 0);
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop itself
    // before using a half-configured table.
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<int> failures{0};
    RunThreads([&](int id) {
        const uint32_t base = static_cast<uint32_t>(id) * kPerThread;
        auto fail = [&] { failures.fetch_add(1, std::memory_order_relaxed); };
        for (uint32_t k = base; k < base + kPerThread; ++k) {
            if (Add(t, k, NewDatum(k)) <= 0) fail();
            // The result lies between base and k. With base 1500 and k = 1501, 1501 * 7919 is odd,
            // so the remainder modulo 2 is 1 and the probe is 1501.
            const uint32_t probe = base + (k * 7919u) % (k - base + 1); // one of this thread's keys
            auto *d = static_cast<Datum *>(Find(t, probe));
            // Multiples of 3 are deleted as the loop goes, so nothing is expected of them. Any
            // other probed key was inserted by this same thread and must still be found, even if a
            // doubling is moving entries.
            if (probe % 3 != 0 || probe > k) {
                if (!d || d->key != probe) fail();
            }
            if (k % 3 == 0 && Del(t, k) != 0) fail();
        }
    });
    EXPECT_EQ(failures.load(), 0);
    // Confirms that the table really grew; without a doubling, the checks above would not cover
    // what this test is about.
    EXPECT_GT(t->hash_slot_size, 16u);
    // Of 6000 keys, the 2000 multiples of 3 were deleted, so the loop has to reach 4000.
    int expected = 0;
    for (uint32_t k = 0; k < kThreads * kPerThread; ++k) {
        if (k % 3 == 0) continue;
        ++expected;
        auto *d = static_cast<Datum *>(Find(t, k));
        ASSERT_TRUE(d && d->key == k) << k;
    }
    EXPECT_EQ(TARN_htable_get_elem_num(t), expected);
    EXPECT_EQ(g_live.load(), expected);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
    EXPECT_EQ(g_live.load(), 0);
}
