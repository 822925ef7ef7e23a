// Elimination and expiry: the reasons and consent rules of the elimination step
// that add and both searches run, FIFO and LRU victims, and manual removal of the
// oldest items pass by pass. Time is moved by hand through the test time source.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"
#include "htable_test_support.h"

namespace {

using htable_test::IdHash;
using htable_test::Table;

uint32_t g_now;
uint32_t FakeNow() { return g_now; }

// What expire_notify was told, and what it answers.
std::vector<std::pair<void *, int>> g_notified;
int g_consent;
int Notify(void *data, int reason) {
    g_notified.emplace_back(data, reason);
    return g_consent;
}
std::vector<void *> g_released;
void Release(void *data) { g_released.push_back(data); }
std::vector<void *> g_released_by_call;
void ReleaseByCall(void *data) { g_released_by_call.push_back(data); }

class Eliminate : public testing::Test {
  protected:
    void SetUp() override {
        g_now = 100;
        g_consent = 1;
        g_notified.clear();
        g_released.clear();
        g_released_by_call.clear();
        __TARN_htable_set_time_source(FakeNow);
    }
    void TearDown() override { __TARN_htable_set_time_source(nullptr); }

    // A quiet table of s whose keys choose their buckets and whose data go to Release.
    Table Make(htable_test::TableSettings s) {
        s.key2index = IdHash;
        s.data_free = Release;
        return htable_test::MakeTable(s);
    }
    int Add(TARN_htable_handle *t, uint32_t key) { return TARN_htable_add(t, &key, 4, D(key)); }
    void *Find(TARN_htable_handle *t, uint32_t key) { return TARN_htable_search(t, &key, 4); }
    void *D(uint32_t key) { return &data_[key]; }

    int data_[64] = {};
};

using Notes = std::vector<std::pair<void *, int>>;
using Ptrs = std::vector<void *>;

} // namespace

TEST_F(Eliminate, ExpiredOnlyAfterTheLifetimeHasPassed) {
    Table t = Make({.expire = 10});
    ASSERT_EQ(Add(t.get(), 1), 1); // time 100
    g_now = 110;
    EXPECT_EQ(Find(t.get(), 1), D(1)); // 100 + 10 is not less than 110
    g_now = 111;
    EXPECT_EQ(Find(t.get(), 1), nullptr); // removed, then not found
    EXPECT_EQ(g_released, Ptrs{D(1)});
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 0);
}

TEST_F(Eliminate, ExpiryAsksTheCallback) {
    for (int consent : {1, 7, 0}) {
        SCOPED_TRACE(consent);
        SetUp();
        g_consent = consent;
        Table t = Make({.expire = 10, .expire_notify = Notify});
        Add(t.get(), 1);
        g_now = 111;
        uint32_t k = 1;
        void *found = TARN_htable_search_cb(t.get(), &k, 4, nullptr, nullptr, nullptr);
        EXPECT_EQ(g_notified, (Notes{{D(1), TARN_HTABLE_REASON_EXPIRED}}));
        EXPECT_EQ(found, consent ? nullptr : D(1));
        EXPECT_EQ(g_released.size(), consent ? 1u : 0u);
    }
}

TEST_F(Eliminate, OnlyTheOldestItemOfTheStripeIsLookedAt) {
    Table t = Make({.expire = 10});
    Add(t.get(), 1); // time 100
    g_now = 105;
    Add(t.get(), 2); // time 105
    g_now = 112;     // both expired; one removal per operation, oldest first
    EXPECT_EQ(Find(t.get(), 2), D(2));
    EXPECT_EQ(g_released, Ptrs{D(1)});
    EXPECT_EQ(Find(t.get(), 2), D(2)); // 2 is now the oldest and lives until 115
    g_now = 116;
    EXPECT_EQ(Find(t.get(), 2), nullptr);
    EXPECT_EQ(g_released, (Ptrs{D(1), D(2)}));
}

TEST_F(Eliminate, FullTableWithoutCallbackRefuses) {
    Table t = Make({.max = 2, .expire = 10});
    Add(t.get(), 1);
    Add(t.get(), 2);
    g_now = 500; // expired too, but full is the reason, and it needs consent
    EXPECT_EQ(Add(t.get(), 3), -3);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 2);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(Eliminate, FullTableOffersTheOldestWithReasonFull) {
    Table t = Make({.max = 2, .expire = 10, .expire_notify = Notify});
    Add(t.get(), 1);
    Add(t.get(), 2);
    g_now = 500;
    EXPECT_EQ(Add(t.get(), 3), 1);
    EXPECT_EQ(g_notified, (Notes{{D(1), TARN_HTABLE_REASON_FULL}}));
    EXPECT_EQ(g_released, Ptrs{D(1)});
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 2);
    g_consent = 0;
    EXPECT_EQ(Add(t.get(), 4), -3); // refused consent: still full
    EXPECT_EQ(Find(t.get(), 2), D(2));
}

TEST_F(Eliminate, FullTableWithAnEmptyStripeRefuses) {
    // Two stripes: keys 0 and 2 are in stripe 0; an add in stripe 1 finds nothing to offer.
    Table t = Make({.thread_safe = 2, .max = 2, .expire_notify = Notify});
    Add(t.get(), 0);
    Add(t.get(), 2);
    EXPECT_EQ(Add(t.get(), 1), -3);
    EXPECT_TRUE(g_notified.empty());
    EXPECT_EQ(Add(t.get(), 4), 1); // stripe 0 gives room
    EXPECT_EQ(g_released, Ptrs{D(0)});
}

TEST_F(Eliminate, EliminationRunsBeforeTheDuplicateTest) {
    Table t = Make({.max = 2, .expire_notify = Notify});
    Add(t.get(), 1);
    Add(t.get(), 2);
    EXPECT_EQ(Add(t.get(), 2), -5); // made room by removing 1, then found 2 present
    EXPECT_EQ(g_released, Ptrs{D(1)});
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1);
}

TEST_F(Eliminate, SearchesShedOneItemEachWhileFull) {
    Table t = Make({.max = 3, .expire_notify = Notify});
    for (uint32_t k = 1; k <= 3; ++k) Add(t.get(), k);
    __TARN_htable_test_set_max_elem_num(t.get(), 2); // now over the limit by one
    EXPECT_EQ(Find(t.get(), 3), D(3));
    EXPECT_EQ(Find(t.get(), 3), D(3));
    EXPECT_EQ(g_released, (Ptrs{D(1), D(2)}));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1); // below the limit: the third search keeps 3
    EXPECT_EQ(Find(t.get(), 3), D(3));
    EXPECT_EQ(g_released.size(), 2u);
}

TEST_F(Eliminate, FifoRemovesInInsertionOrder) {
    Table t = Make({.max = 3, .expire_notify = Notify});
    for (uint32_t k = 1; k <= 3; ++k) Add(t.get(), k);
    g_consent = 0;    // a search in a full table offers the oldest too: keep it
    Find(t.get(), 1); // no effect on the order under FIFO
    g_consent = 1;
    Add(t.get(), 4);
    Add(t.get(), 5);
    EXPECT_EQ(g_released, (Ptrs{D(1), D(2)}));
}

TEST_F(Eliminate, LruRemovesTheLeastRecentlyUsed) {
    Table t = Make({.max = 3, .type = TARN_HTABLE_LRU, .expire_notify = Notify});
    for (uint32_t k = 1; k <= 3; ++k) Add(t.get(), k);
    // Searches in a full table offer the oldest item as well: refuse then.
    auto touch = [&](uint32_t k) {
        g_consent = 0;
        EXPECT_EQ(Find(t.get(), k), D(k));
        g_consent = 1;
    };
    touch(1);        // order now 2, 3, 1
    Add(t.get(), 4); // removes 2
    touch(3);        // order 1, 4, 3
    Add(t.get(), 5); // removes 1
    EXPECT_EQ(g_released, (Ptrs{D(2), D(1)}));
}

// The victim need not be last in its chain: an age walk can make any item the
// oldest. Keys 1, 17 and 33 share bucket 1 of 16; 17 is moved to the old end.
TEST_F(Eliminate, TheVictimLeavesTheMiddleOfItsChainAndTheRestStaysWhole) {
    Table t = Make({.max = 3, .expire_notify = Notify});
    for (uint32_t k : {1u, 17u, 33u}) Add(t.get(), k); // chain 33 -> 17 -> 1, ages 1, 17, 33
    auto make_17_oldest = [](const void *key, uint32_t, void *, void *) {
        uint32_t k;
        std::memcpy(&k, key, sizeof k);
        return k == 17 ? TARN_HTABLE_ITER_MOVE : 0;
    };
    ASSERT_EQ(TARN_htable_iterate_bytime(t.get(), TARN_HTABLE_ITER_FROM_NEWEST, make_17_oldest, nullptr), 0);
    EXPECT_EQ(Add(t.get(), 49), 3); // removes 17 from between 33 and 1: chain 49 -> 33 -> 1
    EXPECT_EQ(g_released, Ptrs{D(17)});
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 3);
    g_consent = 0; // the table is full: searches offer the oldest, keep it
    EXPECT_EQ(Find(t.get(), 17), nullptr);
    for (uint32_t k : {1u, 33u, 49u}) EXPECT_EQ(Find(t.get(), k), D(k)) << k;
    // The time list is whole too: manual removal takes the rest oldest first.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), nullptr, 1), 1);
    EXPECT_EQ(g_released, (Ptrs{D(17), D(1), D(33), D(49)}));
    EXPECT_EQ(Add(t.get(), 1), 1); // and the chain length byte went back to 0
}

TEST_F(Eliminate, LruItemsInUseNeverExpire) {
    Table t = Make({.type = TARN_HTABLE_LRU, .expire = 10});
    Add(t.get(), 1);
    for (int i = 0; i < 20; ++i) {
        g_now += 10;
        ASSERT_EQ(Find(t.get(), 1), D(1)) << g_now;
    }
    g_now += 11;
    EXPECT_EQ(Find(t.get(), 1), nullptr);
}

// Expiry adds the time stamp and the lifetime in 64 bits: a lifetime that reaches
// past 2^32 seconds never ends instead of wrapping round to a moment already past.
TEST_F(Eliminate, ALifetimeReachingPastTwoToThe32SecondsNeverEnds) {
    struct Case {
        uint32_t added_at, expire, now;
        bool expired;
    };
    const Case cases[] = {
        {0xfffffff0u, 0x20, 0xfffffff5u, false}, // the end lies past 2^32
        {100, UINT32_MAX, 101, false},           // create's expire_time UINT32_MAX
        {100, UINT32_MAX, UINT32_MAX, false},
        {100, UINT32_MAX - 99, UINT32_MAX, false},  // ends at exactly 2^32
        {100, UINT32_MAX - 100, UINT32_MAX, false}, // ends at UINT32_MAX, which is not past
        {100, UINT32_MAX - 101, UINT32_MAX, true},  // a second earlier: expired
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.added_at << " + " << c.expire << " at " << c.now);
        g_now = c.added_at;
        Table t = Make({.expire = c.expire});
        ASSERT_EQ(Add(t.get(), 1), 1);
        g_now = c.now;
        EXPECT_EQ(Find(t.get(), 1), c.expired ? nullptr : D(1));
    }
}

TEST_F(Eliminate, AStagedLifetimeOfMinusOneNeverEnds) {
    TARN_htable_handle *t = TARN_htable_born();
    const int forever = -1, off = 0;
    ASSERT_EQ(TARN_htable_set_opt(t, THO_EXPIRE_TIME, &forever, sizeof(int)), 0);
    ASSERT_EQ(TARN_htable_set_opt(t, THO_SCREEN_PRINT, &off, sizeof(int)), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    ASSERT_EQ(Add(t, 1), 1); // time 100
    g_now = 200;
    EXPECT_EQ(Find(t, 1), D(1));
    TARN_htable_destroy(t, nullptr);
}

TEST_F(Eliminate, DeleteNeverEliminates) {
    Table t = Make({.max = 1, .expire = 1, .expire_notify = Notify});
    Add(t.get(), 1);
    g_now = 200;
    uint32_t k = 9;
    EXPECT_EQ(TARN_htable_del(t.get(), &k, 4, nullptr), -6);
    EXPECT_TRUE(g_notified.empty());
}

// ---- TARN_htable_del_oldest_manual ---------------------------------------------

TEST_F(Eliminate, ManualWithNothingToDoCallsNothing) {
    Table t = Make({.expire_notify = Notify});
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), ReleaseByCall, 5), 0); // empty
    Add(t.get(), 1);
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), ReleaseByCall, 0), 0); // batch 0
    EXPECT_TRUE(g_notified.empty());
    EXPECT_TRUE(g_released_by_call.empty());
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1);
}

TEST_F(Eliminate, ManualLimitShrinksWithTheCount) {
    // One stripe, six items, batch 10: limits read are 6, 5, 4, 3 -> four removals.
    Table t = Make({});
    for (uint32_t k = 1; k <= 6; ++k) Add(t.get(), k);
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), nullptr, 10), 4);
    EXPECT_EQ(g_released, (Ptrs{D(1), D(2), D(3), D(4)}));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 2);
    EXPECT_EQ(Find(t.get(), 5), D(5));
}

TEST_F(Eliminate, ManualBatchOfTwoFromOneStripe) {
    Table t = Make({});
    for (uint32_t k = 1; k <= 6; ++k) Add(t.get(), k);
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), ReleaseByCall, 2), 2);
    EXPECT_EQ(g_released_by_call, (Ptrs{D(1), D(2)})); // the per-call function, not data_free
    EXPECT_TRUE(g_released.empty());
}

TEST_F(Eliminate, ManualPassTakesTheOldestOfEveryStripe) {
    Table t = Make({.thread_safe = 4, .expire_notify = Notify});
    g_consent = 0;                                    // ignored for manual removal
    for (uint32_t k = 0; k < 8; ++k) Add(t.get(), k); // stripes 0..3 hold {0,4} {1,5} {2,6} {3,7}
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), nullptr, 1), 4);
    EXPECT_EQ(g_notified, (Notes{{D(0), TARN_HTABLE_REASON_MANUAL},
                                 {D(1), TARN_HTABLE_REASON_MANUAL},
                                 {D(2), TARN_HTABLE_REASON_MANUAL},
                                 {D(3), TARN_HTABLE_REASON_MANUAL}}));
    EXPECT_EQ(g_released, (Ptrs{D(0), D(1), D(2), D(3)}));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 4);
}

TEST_F(Eliminate, ManualSkipsEmptyStripes) {
    Table t = Make({.thread_safe = 4});
    for (uint32_t k : {1u, 5u, 9u}) Add(t.get(), k);                  // all in stripe 1
    EXPECT_EQ(TARN_htable_del_oldest_manual(t.get(), nullptr, 3), 2); // limits 3, then 2 after two removals
    EXPECT_EQ(g_released, (Ptrs{D(1), D(5)}));
}

// ---- callbacks that call back into the table ------------------------------------
// A callback run while the caller holds items of its stripe (the victim offered
// to expire_notify, the next item of a walk) may search the full table: that
// search must not eliminate, or the held item would be freed under the caller.

namespace {

TARN_htable_handle *g_reentered;
void *g_search_when; // the datum whose callback searches the table
bool g_searching;

// Searches an absent key of stripe 0 once (not again from the nested callbacks).
void SearchFromCallback(void *data) {
    if (data != g_search_when || g_searching) return;
    g_searching = true;
    uint32_t absent = 15;
    TARN_htable_search(g_reentered, &absent, 4);
    g_searching = false;
}
int SearchingNotify(void *data, int) {
    SearchFromCallback(data);
    return 1;
}
int SearchingByTime(const void *, uint32_t, void *data, void *) {
    SearchFromCallback(data);
    return 0;
}
void SearchingByBucket(const void *, uint32_t, void *data, void *) { SearchFromCallback(data); }

} // namespace

TEST_F(Eliminate, ACallbackThatSearchesTheFullTableRemovesNothingItsCallerHolds) {
    // One stripe holding keys 1, 17, 33 (oldest first; 17 and 33 share bucket 1 with
    // key 1), the table full: an unguarded search from the callback removes key 1.
    struct Case {
        const char *what;
        uint32_t searcher; // the key whose datum makes the callback search
        std::function<void(TARN_htable_handle *)> call;
        int count_after;
        bool key1_released; // by the call's own removal
    };
    const Case cases[] = {
        {"expire_notify asked by add", 1, [&](TARN_htable_handle *t) { EXPECT_GT(Add(t, 2), 0); }, 3, true},
        {"expire_notify told by del_oldest_manual", 1,
         [&](TARN_htable_handle *t) { EXPECT_EQ(TARN_htable_del_oldest_manual(t, nullptr, 1), 1); }, 2, true},
        {"iterate_bytime from the newest, at the walk's next item", 17,
         [&](TARN_htable_handle *t) {
             EXPECT_EQ(TARN_htable_iterate_bytime(t, TARN_HTABLE_ITER_FROM_NEWEST, SearchingByTime, nullptr), 0);
         },
         3, false},
        {"iterate, at the chain's next item", 17,
         [&](TARN_htable_handle *t) { EXPECT_EQ(TARN_htable_iterate(t, SearchingByBucket, nullptr), 0); }, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_released.clear();
        Table t = Make({.max = 3, .expire_notify = SearchingNotify});
        for (uint32_t k : {1u, 17u, 33u}) ASSERT_GT(Add(t.get(), k), 0);
        g_reentered = t.get();
        g_search_when = D(c.searcher);
        c.call(t.get());
        EXPECT_EQ(TARN_htable_get_elem_num(t.get()), c.count_after);
        EXPECT_EQ(g_released, c.key1_released ? Ptrs{D(1)} : Ptrs{});
    }
}
