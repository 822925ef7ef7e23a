// Searches that walk without the stripe lock (a table with locks, the default
// comparison on inline keys, no limit, no lifetime, no LRU, no doubling): racing
// removals and reused item memory never give a search another key's data or an
// absent key's, heap items are released only after the walks that may read them,
// and the search statistics stay exact across threads, also when more threads
// search than have records. Run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "cxx_test_support.h"
#include "htable_readers.h"
#include "htable_test_hooks.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

Table Make(uint32_t stripes, uint32_t slots) {
    htable_test::TableSettings s;
    s.thread_safe = stripes;
    s.slots = slots;
    Table t = htable_test::MakeTable(s);
    EXPECT_TRUE(__TARN_htable_test_searches_unlocked(t.get()));
    return t;
}

// Key i of `len` bytes: its number, then filler that depends on it, so that
// keys of every length differ in their first and last words.
std::string KeyOf(uint32_t i, size_t len) {
    std::string k(len, '\0');
    for (size_t b = 0; b < len; ++b) k[b] = static_cast<char>((i * 131 + b * 7) & 0xff);
    std::memcpy(k.data(), &i, sizeof i < len ? sizeof i : len);
    return k;
}

void *Search(TARN_htable_handle *t, const std::string &k) {
    return TARN_htable_search(t, k.data(), static_cast<uint32_t>(k.size()));
}

struct SearchTotals {
    int32_t max_steps;
    int64_t count, steps;
};
SearchTotals Totals(TARN_htable_handle *t) {
    SearchTotals s{};
    __TARN_htable_test_search_totals(t, &s.max_steps, &s.count, &s.steps);
    return s;
}

// Few buckets and one or two stripes make long chains whose items are removed
// and their slots reused while the searches walk them. Stable keys are always
// there, churned keys come and go (their data is their own slot in `data`),
// absent keys never were. Slab-sized keys (4 and 12 bytes, which end in a
// partial word; 8 and 24) and heap-sized ones (200 bytes: released to the heap
// while walks may read them).
class RacingSearches : public testing::TestWithParam<size_t> {};

TEST_P(RacingSearches, SeeOnlyTheirOwnKeysData) {
    const size_t len = GetParam();
    constexpr uint32_t kStable = 24, kChurned = 24, kAbsent = 8;
    constexpr int kWriters = 2, kSearchers = 3, kRounds = 3000;
    Table t = Make(2, 8);
    cxx_test::Watchdog dog("searches racing removals", std::chrono::seconds(120));
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < kStable + kChurned + kAbsent; ++i) keys.push_back(KeyOf(i, len));
    std::vector<int> data(keys.size());
    for (uint32_t i = 0; i < kStable; ++i)
        ASSERT_GT(TARN_htable_add(t.get(), keys[i].data(), static_cast<uint32_t>(len), &data[i]), 0);
    std::atomic<int> writers_left{kWriters};
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            // each writer churns its own half of the churned keys
            for (int round = 0; round < kRounds; ++round)
                for (uint32_t i = kStable + w; i < kStable + kChurned; i += kWriters) {
                    const auto n = static_cast<uint32_t>(len);
                    if (TARN_htable_add(t.get(), keys[i].data(), n, &data[i]) <= 0) wrong.fetch_add(1);
                    if (TARN_htable_del(t.get(), keys[i].data(), n, nullptr) != 0) wrong.fetch_add(1);
                }
            writers_left.fetch_sub(1, std::memory_order_release); // release: the flag only ends the searches
        });
    for (int s = 0; s < kSearchers; ++s)
        threads.emplace_back([&] {
            while (writers_left.load(std::memory_order_acquire) > 0) // acquire: pairs with the writers' release
                for (uint32_t i = 0; i < keys.size(); ++i) {
                    void *found = Search(t.get(), keys[i]);
                    const bool ok = i < kStable              ? found == &data[i]
                                    : i < kStable + kChurned ? (found == nullptr || found == &data[i])
                                                             : found == nullptr;
                    if (!ok) wrong.fetch_add(1);
                }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), static_cast<int>(kStable));
    for (uint32_t i = 0; i < kStable; ++i) EXPECT_EQ(Search(t.get(), keys[i]), &data[i]);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, RacingSearches,
                         testing::Values(size_t{4}, size_t{8}, size_t{12}, size_t{24}, size_t{200}),
                         [](const testing::TestParamInfo<size_t> &i) { return "bytes" + std::to_string(i.param); });

// Keys of 1 to 24 bytes, all prefixes of one string and all on one chain, in a
// table without locks (0) and in one whose searches walk without the lock (4):
// a search finds its own key only, across the lengths where a search's path
// changes (up to 8 bytes, 9 to 16, 17 and more, 0 refused), when the key
// differs from the stored one in its first byte, its last, or its length; and
// each search (but the refused one) counts once.
class SearchKeyLengths : public testing::TestWithParam<uint32_t> {};

TEST_P(SearchKeyLengths, FindExactlyTheirKey) {
    htable_test::TableSettings settings;
    settings.thread_safe = GetParam();
    settings.slots = 1;
    Table t = htable_test::MakeTable(settings);
    const std::string all = "abcdefghijklmnopqrstuvwxyz";
    constexpr uint32_t kLongest = 24;
    std::vector<int> data(kLongest + 1);
    for (uint32_t len = 1; len <= kLongest; ++len) ASSERT_GT(TARN_htable_add(t.get(), all.data(), len, &data[len]), 0);
    const SearchTotals before = Totals(t.get());
    int64_t searches = 0;
    auto search = [&](std::string k) {
        ++searches;
        return Search(t.get(), k);
    };
    for (uint32_t len = 1; len <= kLongest; ++len) {
        SCOPED_TRACE(len);
        const std::string key = all.substr(0, len);
        EXPECT_EQ(search(key), &data[len]);
        std::string last = key;
        last.back() = 'Z';
        EXPECT_EQ(search(last), nullptr);
        std::string first = key;
        first.front() = 'A';
        EXPECT_EQ(search(first), nullptr);
    }
    EXPECT_EQ(search(all.substr(0, kLongest + 1)), nullptr);
    EXPECT_EQ(TARN_htable_search(t.get(), all.data(), 0), nullptr);
    EXPECT_EQ(Totals(t.get()).count - before.count, searches);
}

INSTANTIATE_TEST_SUITE_P(Tables, SearchKeyLengths, testing::Values(0u, 4u),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                             return i.param ? std::string("WalkWithoutLock") : std::string("NoLocks");
                         });

// Every search counts once with its steps, whichever thread made it and
// whether it walked without the lock or, lacking a record, under it.
TEST(UnlockedSearchStatistics, ExactOverManyThreads) {
    Table t = Make(4, 4);
    for (uint32_t k : {0u, 4u, 8u}) TARN_htable_add(t.get(), &k, sizeof k, nullptr); // bucket 0: [8, 4, 0]
    // A search of key 0 takes 3 steps, of key 8 one.
    auto searches = [&](int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t k = i % 2 ? 0u : 8u;
            TARN_htable_search(t.get(), &k, sizeof k);
        }
    };
    constexpr int kPerThread = 10;
    // One after another: each thread gives its slot back, the next takes it over.
    for (int i = 0; i < 40; ++i) std::thread(searches, kPerThread).join();
    // More threads at once than there are slots: the ones without a slot lock.
    const int at_once = static_cast<int>(kMaxReaderThreads) + 16;
    std::atomic<int> arrived{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < at_once; ++i)
        crowd.emplace_back([&] {
            arrived.fetch_add(1, std::memory_order_acq_rel); // acq_rel: all threads are alive before any searches
            while (arrived.load(std::memory_order_acquire) < at_once) std::this_thread::yield();
            searches(kPerThread);
        });
    for (auto &th : crowd) th.join();
    const int64_t n = int64_t{40 + at_once} * kPerThread;
    const SearchTotals s = Totals(t.get());
    EXPECT_EQ(s.count, n);
    EXPECT_EQ(s.steps, n / 2 * (1 + 3));
    EXPECT_EQ(s.max_steps, 3);
}

// A process made by fork has no barrier registration of its own: removing a
// heap item there still waits for walks (and does not fail or crash).
TEST(UnlockedSearchFork, HeapItemsAreRemovedInAChild) {
    Table t = Make(2, 16);
    const std::string k = KeyOf(1, 300);
    static int datum;
    ASSERT_GT(TARN_htable_add(t.get(), k.data(), static_cast<uint32_t>(k.size()), &datum), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = Search(t.get(), k) == &datum;
        std::thread other([&] { ok = ok && Search(t.get(), k) == &datum; }); // a walking thread of the child
        other.join();
        ok = ok && TARN_htable_del(t.get(), k.data(), static_cast<uint32_t>(k.size()), nullptr) == 0;
        ok = ok && Search(t.get(), k) == nullptr;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Search(t.get(), k), &datum); // the parent's table is its own
}

} // namespace
