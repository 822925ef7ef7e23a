// Iteration: the bucket walk, and the walk by age with its action bits, their
// precedence, the marker that ends a list's walk at the first moved item, the
// stop bit, the illegal-value and illegal-type messages, and the stripe order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "list_steps.h"
#include "htable_test_support.h"

namespace {

using htable_test::IdHash;
using htable_test::Table;

// The release callback gets nothing but the datum, so the log of released keys has to be global.
// Its order is the order of release.
std::vector<uint32_t> g_released;
void Release(void *data) { g_released.push_back(*static_cast<uint32_t *>(data)); }

// IdHash makes the place of a small key predictable, and the expected orders in the tests rest on
// that: with 4 slots, for example, keys 0, 4 and 8 share bucket 0.
Table Make(uint32_t stripes, uint32_t slots = 16) {
    return htable_test::MakeTable({.thread_safe = stripes, .slots = slots, .key2index = IdHash, .data_free = Release});
}

using Keys = std::vector<uint32_t>;

// The walk callback: records each key it is offered and answers from a script
// (by position; 0 once the script runs out).
struct Script {
    std::vector<int> answers;
    Keys offered;
};
int Scripted(const void *key, uint32_t len, void *, void *arg) {
    EXPECT_EQ(len, 4u);
    auto *s = static_cast<Script *>(arg);
    uint32_t k;
    // memcpy reads the key without assuming that the pointer is aligned for a uint32_t.
    memcpy(&k, key, 4);
    // The position is taken before the key is recorded, so the first key offered gets answers[0].
    const size_t i = s->offered.size();
    s->offered.push_back(k);
    return i < s->answers.size() ? s->answers[i] : 0;
}
Script Answers(std::vector<int> a) { return Script{std::move(a), {}}; }
// 64 answers are more than the items in any table of these tests, so every item offered gets r.
Script Always(int r, size_t n = 64) { return Script{std::vector<int>(n, r), {}}; }

// Reads one stripe's time list straight from the table, oldest item first. It takes no lock, so it
// may only run while no other thread uses the table.
Keys TimeList(TARN_htable_handle *t, uint32_t j) {
    Keys keys;
    TARN_list_head *l = &t->stripes[j].time_list;
    // The list is circular and its head is no item: the loop ends when it comes back to the head,
    // and an empty list yields no keys.
    for (TARN_list_node *n = l->next; n != __TARN_list_as_node(l); n = n->next)
        keys.push_back(*static_cast<uint32_t *>(htable_item_key(t, hash_item_of_node(n))));
    return keys;
}

class Iterate : public testing::Test {
  protected:
    // Tests that loop over several cases call this again by hand, so that one case does not see
    // keys released in another.
    void SetUp() override { g_released.clear(); }
    // Adds keys in order; each key's datum holds the key.
    void Fill(TARN_htable_handle *t, const Keys &keys) {
        // Keys must be below 64, as each one indexes data_. The table is given pointers into the
        // fixture, which outlives the tables local to a test body.
        for (uint32_t k : keys) {
            data_[k] = k;
            ASSERT_GT(TARN_htable_add(t, &k, 4, &data_[k]), 0);
        }
    }
    // Runs a walk and returns what it printed on standard error.
    std::string Walk(TARN_htable_handle *t, int type, Script *s, int *result) {
        // The captured text is the return value, so the walk's own result goes out through the
        // pointer.
        return htable_test::Capture([&] { *result = TARN_htable_iterate_bytime(t, type, Scripted, s); }).err;
    }
    uint32_t data_[64] = {};
};

void Collect(const void *key, uint32_t, void *, void *arg) {
    uint32_t k;
    memcpy(&k, key, 4);
    static_cast<Keys *>(arg)->push_back(k);
}

} // namespace

TEST_F(Iterate, ArgumentErrors) {
    Table t = Make(1);
    // A missing handle, a missing callback and a handle that is not yet matured all give -2.
    EXPECT_EQ(TARN_htable_iterate(nullptr, Collect, nullptr), -2);
    EXPECT_EQ(TARN_htable_iterate(t.get(), nullptr, nullptr), -2);
    EXPECT_EQ(TARN_htable_iterate_bytime(nullptr, 2, Scripted, nullptr), -2);
    EXPECT_EQ(TARN_htable_iterate_bytime(t.get(), 2, nullptr, nullptr), -2);
    TARN_htable_handle *born = __TARN_htable_handle_alloc(); // staged, not matured
    EXPECT_EQ(TARN_htable_iterate(born, Collect, nullptr), -2);
    EXPECT_EQ(TARN_htable_iterate_bytime(born, 2, Scripted, nullptr), -2);
    __TARN_htable_handle_release(born);
}

TEST_F(Iterate, EmptyTableCallsNothing) {
    Table t = Make(4);
    Keys seen;
    Script s;
    int r;
    EXPECT_EQ(TARN_htable_iterate(t.get(), Collect, &seen), 0);
    EXPECT_EQ(Walk(t.get(), 1, &s, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(s.offered.empty());
}

TEST_F(Iterate, BucketWalkVisitsBucketsInIndexOrder) {
    Table t = Make(2, 4);
    Fill(t.get(), {3, 0, 4, 1, 8}); // chains: 0 -> [8, 4, 0], 1 -> [1], 3 -> [3]
    Keys seen;
    EXPECT_EQ(TARN_htable_iterate(t.get(), Collect, &seen), 0);
    // An insert goes to the head of its chain, so bucket 0 lists the newest key first. Bucket 2 is
    // empty and adds nothing.
    EXPECT_EQ(seen, (Keys{8, 4, 0, 1, 3}));
}

TEST_F(Iterate, BucketWalkCallbackMayDeleteItsItem) {
    Table t = Make(2, 4);
    Fill(t.get(), {0, 4, 8, 1});
    // The callback frees the item it was called for, so the walk must not depend on that item
    // afterwards. Key 4 stays in the middle of the chain 8, 4, 0 while both its neighbours go.
    TARN_htable_iterate(
        t.get(),
        [](const void *key, uint32_t len, void *, void *arg) {
            uint32_t k;
            memcpy(&k, key, 4);
            // Recursive mutexes: the delete takes the stripe lock again.
            if (k != 4) {
                EXPECT_EQ(TARN_htable_del(static_cast<TARN_htable_handle *>(arg), key, len, nullptr), 0);
            }
        },
        t.get());
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1);
    // The deletes pass null as their last argument, and the data still reach the table's own
    // release function, in walk order.
    EXPECT_EQ(g_released, (Keys{8, 0, 1}));
}

TEST_F(Iterate, ByTimeOrderFollowsTheType) {
    Table t = Make(1);
    // The keys are added out of numeric order, so a walk by age cannot be confused with one by key
    // or bucket.
    Fill(t.get(), {5, 2, 9, 1});
    Script oldest, newest, other;
    int r;
    Walk(t.get(), TARN_HTABLE_ITER_FROM_OLDEST, &oldest, &r);
    EXPECT_EQ(r, 0);
    Walk(t.get(), TARN_HTABLE_ITER_FROM_NEWEST, &newest, &r);
    EXPECT_EQ(r, 0);
    Walk(t.get(), 0, &other, &r); // other types walk as type 2
    EXPECT_EQ(r, 0);
    EXPECT_EQ(oldest.offered, (Keys{5, 2, 9, 1}));
    EXPECT_EQ(newest.offered, (Keys{1, 9, 2, 5}));
    EXPECT_EQ(other.offered, (Keys{5, 2, 9, 1}));
}

TEST_F(Iterate, MovingEveryItemOffersEachOnceAndKeepsTheOrder) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Table t = Make(1);
        // For type 2 each move takes the oldest item to the end: 2 3 4 1, then 3 4 1 2, then 4 1 2
        // 3, then 1 2 3 4. After four moves the list is back in its first order, and the walk ends
        // because the next item is the first one moved.
        Fill(t.get(), {1, 2, 3, 4});
        Script s = Always(TARN_HTABLE_ITER_MOVE);
        int r;
        Walk(t.get(), type, &s, &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s.offered, type == 2 ? (Keys{1, 2, 3, 4}) : (Keys{4, 3, 2, 1}));
        EXPECT_EQ(TimeList(t.get(), 0), (Keys{1, 2, 3, 4}));
    }
}

TEST_F(Iterate, MovingTheFirstItemOnly) {
    // type 2, before: A B C; A goes to the end: B C A, each offered once.
    Table t = Make(1);
    Fill(t.get(), {10, 11, 12});
    Script s = Answers({TARN_HTABLE_ITER_MOVE});
    int r;
    Walk(t.get(), 2, &s, &r);
    EXPECT_EQ(r, 0);
    // Key 10 now stands at the end of the list, where the walk reaches it again; as the first item
    // moved it ends the walk and is not offered twice.
    EXPECT_EQ(s.offered, (Keys{10, 11, 12}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{11, 12, 10}));
    // type 1, before: B C A; the newest (A) moves to the front: A B C.
    Script back = Answers({TARN_HTABLE_ITER_MOVE});
    Walk(t.get(), 1, &back, &r);
    EXPECT_EQ(back.offered, (Keys{10, 12, 11}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{10, 11, 12}));
}

TEST_F(Iterate, MovesChangeNeitherChainsNorCount) {
    // One slot keeps all three keys in one chain, so its order shows whether a move by age also
    // touched the chain.
    Table t = Make(1, 1);
    Fill(t.get(), {1, 2, 3});
    Script s = Always(TARN_HTABLE_ITER_MOVE);
    int r;
    Walk(t.get(), 2, &s, &r);
    Keys chain;
    TARN_htable_iterate(t.get(), Collect, &chain);
    // The chain still runs from the newest insert to the oldest, although every item was moved in
    // the time list.
    EXPECT_EQ(chain, (Keys{3, 2, 1}));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 3);
}

TEST_F(Iterate, RemoveReleasesDataAndUnlinkDoesNot) {
    const struct {
        int bit;
        Keys released;
    } cases[] = {{TARN_HTABLE_ITER_REMOVE, {2, 1, 3}}, {TARN_HTABLE_ITER_UNLINK, {}}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.bit);
        SetUp();
        // With two stripes key 2 lies in stripe 0 and keys 1 and 3 in stripe 1.
        Table t = Make(2);
        Fill(t.get(), {1, 2, 3});
        Script s = Always(tc.bit);
        int r;
        Walk(t.get(), 2, &s, &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s.offered, (Keys{2, 1, 3})); // stripe 0 first
        EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 0);
        // Remove hands each datum to the release function; unlink drops the items from the table
        // but leaves their data to the caller, so nothing is logged.
        EXPECT_EQ(g_released, tc.released);
        uint32_t k = 1;
        EXPECT_EQ(TARN_htable_search(t.get(), &k, 4), nullptr);
        // Key 1 was in bucket 1, so the length kept for that bucket has to fall back to 0 as well.
        EXPECT_EQ(t->bucket_len[1], 0);
    }
}

TEST_F(Iterate, ActionPrecedenceAndTheIllegalValueMessage) {
    const struct {
        int answer;
        bool illegal;
        Keys left;     // time list after the walk
        Keys released; // data released
    } cases[] = {
        {4 | 8, true, {2, 3, 1}, {}},                                           // move wins over remove
        {8 | 16, true, {2, 3, 1}, {}},                                          // move wins over unlink
        {4 | 16, true, {2, 3}, {1}},                                            // remove wins over unlink
        {4 | 8 | 16, true, {2, 3, 1}, {}}, {1 | 32 | 64, false, {1, 2, 3}, {}}, // other bits are ignored
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.answer);
        SetUp();
        Table t = Make(1);
        // Printing is switched on because the message is part of what is checked.
        TARN_htable_print_crtl(t.get(), 1);
        Fill(t.get(), {1, 2, 3});
        // Only the first item, key 1, gets the tested answer. The others get 0 and stay where they
        // are.
        Script s = Answers({tc.answer});
        int r;
        EXPECT_EQ(Walk(t.get(), 2, &s, &r), tc.illegal ? "cb_fun return value illegal!\n" : "");
        // A clash of action bits is reported but does not fail the walk: one action is chosen by
        // precedence and the walk goes on to its normal result 0.
        EXPECT_EQ(r, 0);
        EXPECT_EQ(TimeList(t.get(), 0), tc.left);
        EXPECT_EQ(g_released, tc.released);
    }
}

TEST_F(Iterate, StopEndsTheWalkAfterTheItemsAction) {
    Table t = Make(2);
    Fill(t.get(), {0, 2, 4, 1});
    // The second item carries both bits. Its removal is done before the walk ends, which is why
    // key 2 is released while 4 and 1 are not even offered.
    Script s = Answers({0, TARN_HTABLE_ITER_STOP | TARN_HTABLE_ITER_REMOVE});
    int r;
    Walk(t.get(), 2, &s, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s.offered, (Keys{0, 2})); // stripe 1 never visited
    EXPECT_EQ(g_released, Keys{2});
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 3);
    // The lock was released: the table still works.
    uint32_t k = 2;
    EXPECT_GT(TARN_htable_add(t.get(), &k, 4, &data_[2]), 0);
}

TEST_F(Iterate, IllegalTypeFailsAtTheFirstMove) {
    Table t = Make(1);
    TARN_htable_print_crtl(t.get(), 1);
    Fill(t.get(), {1, 2, 3, 4});
    // A walk of type 3 starts from the oldest item and can still remove and unlink. Only a move
    // depends on the type, to choose the end of the list the item goes to, so the fourth answer is
    // the one that fails.
    Script s = Answers({0, TARN_HTABLE_ITER_REMOVE, TARN_HTABLE_ITER_UNLINK, TARN_HTABLE_ITER_MOVE});
    int r;
    EXPECT_EQ(Walk(t.get(), 3, &s, &r), "iterate_type value illegal!\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s.offered, (Keys{1, 2, 3, 4}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{1, 4})); // 4 not moved; 2 removed, 3 unlinked
    EXPECT_EQ(g_released, Keys{2});
    TARN_htable_print_crtl(t.get(), 0);
    Script quiet = Answers({TARN_HTABLE_ITER_MOVE});
    EXPECT_EQ(Walk(t.get(), 3, &quiet, &r), "");
    // Without the message the result -1 is the only sign, and it is the same value that a walk
    // ended by the stop bit returns.
    EXPECT_EQ(r, -1);
}

TEST_F(Iterate, SeveralStripesWarnAndWalkStripeZeroFirst) {
    Table t = Make(4);
    TARN_htable_print_crtl(t.get(), 1);
    // The keys spread as 4 and 0 in stripe 0, 1 and 5 in stripe 1, 6 in stripe 2 and 3 in stripe
    // 3.
    Fill(t.get(), {3, 6, 1, 4, 0, 5});
    Script s;
    int r;
    EXPECT_EQ(Walk(t.get(), 2, &s, &r),
              "thread_safe is:4, in TARN_htable_iterate_bytime(), the result is not exact!\n");
    EXPECT_EQ(r, 0);
    // Age order holds within a stripe only: key 3 was added first of all and is offered last,
    // which is what the warning means by not exact.
    EXPECT_EQ(s.offered, (Keys{4, 0, 1, 5, 6, 3}));
    TARN_htable_print_crtl(t.get(), 0);
    Script quiet;
    EXPECT_EQ(Walk(t.get(), 2, &quiet, &r), "");
}

TEST_F(Iterate, WithoutLocksOneTimeListHoldsEverything) {
    Table t = Make(0);
    TARN_htable_print_crtl(t.get(), 1);
    Fill(t.get(), {3, 6, 1});
    Script s;
    int r;
    // With a single time list the order by age is exact, so there is no warning even with printing
    // on.
    EXPECT_EQ(Walk(t.get(), 1, &s, &r), "");
    EXPECT_EQ(s.offered, (Keys{1, 6, 3}));
}

TEST(CheckRetVal, TwoOrMoreExclusiveBitsAreIllegal) {
    const struct {
        int value, result;
    } cases[] = {{0, 0},      {2, 0},       {4, 0},       {8, 0},           {16, 0},  {2 | 4, 0},
                 {4 | 8, -1}, {4 | 16, -1}, {8 | 16, -1}, {4 | 8 | 16, -1}, {~0, -1}, {1 | 32 | 128, 0}};
    // 2 | 4 is accepted because 2 is not one of the exclusive bits 4, 8 and 16, while ~0 contains
    // all three of them.
    for (const auto &tc : cases) EXPECT_EQ(__check_ret_val(tc.value), tc.result) << tc.value;
}
