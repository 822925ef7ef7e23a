// The stripe lock from several threads, recursive and not: mutual exclusion
// (a plain counter stays exact, which ThreadSanitizer also checks), a
// recursive holder excluding others until its last release, and inserts,
// searches and deletes of a non-recursive table racing on shared keys.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

constexpr int kThreads = 4;

Table Make(int recursive, uint32_t stripes) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = stripes;
    a.recursive = recursive;
    a.hash_slot_size = 1024;
    Table t(TARN_htable_create(&a, sizeof(a)));
    TARN_htable_print_crtl(t.get(), 0);
    return t;
}

class StripeLock : public testing::TestWithParam<int> {};

TEST_P(StripeLock, ExcludesOtherThreads) {
    Table t = Make(GetParam(), 2);
    constexpr int kRounds = 20000;
    long counter = 0; // plain: only the lock orders the threads' updates
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                uint32_t index = static_cast<uint32_t>(2 * (r + i)); // stripe 0 whatever the index
                ASSERT_EQ(__TARN_hash_mutex_lock(t.get(), index), 0);
                if (GetParam()) {
                    ASSERT_EQ(__TARN_hash_mutex_lock(t.get(), 0), 0); // again, nested
                }
                ++counter;
                if (GetParam()) __TARN_hash_mutex_unlock(t.get(), 0);
                __TARN_hash_mutex_unlock(t.get(), index);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StripeLock, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "Recursive" : "Plain"; });

TEST(StripeLockRecursive, HeldUntilTheLastRelease) {
    Table t = Make(1, 1);
    htable_stripe_lock &lock = t->stripes[0].lock;
    ASSERT_EQ(lock.lock(), 0);
    ASSERT_EQ(lock.lock(), 0);
    auto other_try = [&] {
        int rc = -1;
        std::thread([&] {
            rc = lock.try_lock();
            if (rc == 0) lock.unlock();
        }).join();
        return rc;
    };
    EXPECT_EQ(other_try(), EBUSY);
    lock.unlock();
    EXPECT_EQ(other_try(), EBUSY); // still held once
    lock.unlock();
    EXPECT_EQ(other_try(), 0);
}

// A non-recursive table under racing inserts, searches and deletes of the same
// keys: every key ends present or absent, and the count matches a full walk.
TEST(StripeLockPlain, RacingOperationsKeepTheTableExact) {
    Table t = Make(0, 8);
    constexpr uint32_t kKeys = 256;
    static int data[kKeys];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (uint32_t r = 0; r < 20000; ++r) {
                uint32_t key = (r * 7 + static_cast<uint32_t>(i)) % kKeys;
                switch ((r + static_cast<uint32_t>(i)) % 3) {
                case 0: TARN_htable_add(t.get(), &key, sizeof(key), &data[key]); break;
                case 1: {
                    void *found = TARN_htable_search(t.get(), &key, sizeof(key));
                    ASSERT_TRUE(found == nullptr || found == &data[key]);
                    break;
                }
                default: TARN_htable_del(t.get(), &key, sizeof(key), nullptr); break;
                }
            }
        });
    for (auto &th : threads) th.join();
    int walked = 0;
    TARN_htable_iterate(
        t.get(), [](const void *, uint32_t, void *, void *arg) { ++*static_cast<int *>(arg); }, &walked);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), walked);
}

} // namespace
