// Insert, search and delete on one thread: status codes, chain lengths, release
// of keys and data, LRU moves, messages and their switch, search statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "list_steps.h"
#include "htable_test_hooks.h"
#include "htable_test_support.h"

namespace {

using htable_test::Table;

// Keys are 4-byte numbers whose hash is the number itself, so a test picks buckets.
using htable_test::IdHash;

// Every release of data is recorded: each datum must be released exactly once.
std::map<void *, int> g_released;
void Release(void *data) { ++g_released[data]; }
void ReleaseOther(void *data) { g_released[data] += 100; }

// A quiet table of s whose keys choose their buckets; its data go to Release
// unless release is false.
Table Make(htable_test::TableSettings s, bool release = true) {
    s.key2index = IdHash;
    s.data_free = release ? Release : nullptr;
    return htable_test::MakeTable(s);
}

int Add(TARN_htable_handle *t, uint32_t key, void *data) { return TARN_htable_add(t, &key, sizeof(key), data); }
int Del(TARN_htable_handle *t, uint32_t key, TARN_htable_data_free_fn fn = nullptr) {
    return TARN_htable_del(t, &key, sizeof(key), fn);
}
void *Find(TARN_htable_handle *t, uint32_t key) { return TARN_htable_search(t, &key, sizeof(key)); }

// Keys of chain b, first to last.
std::vector<uint32_t> Chain(TARN_htable_handle *t, uint32_t b) {
    std::vector<uint32_t> keys;
    for (hash_item *i = htable_link_item(&t->bucket[b]); i; i = i->next)
        keys.push_back(*static_cast<uint32_t *>(htable_item_key(t, i)));
    return keys;
}
// Keys of the time list of index, oldest first.
std::vector<uint32_t> TimeList(TARN_htable_handle *t, uint32_t index) {
    std::vector<uint32_t> keys;
    TARN_list_head *l = htable_time_list_of(t, index);
    for (TARN_list_node *n = l->next; n != __TARN_list_as_node(l); n = n->next)
        keys.push_back(*static_cast<uint32_t *>(htable_item_key(t, hash_item_of_node(n))));
    return keys;
}

class HtableOps : public testing::Test {
  protected:
    void SetUp() override { g_released.clear(); }
    int data_[8] = {};
};

using Keys = std::vector<uint32_t>;

} // namespace

TEST_F(HtableOps, AddReturnsTheChainLength) {
    Table t = Make({.thread_safe = 4, .slots = 4});
    EXPECT_EQ(Add(t.get(), 1, &data_[0]), 1); // first key of an empty bucket
    EXPECT_EQ(Add(t.get(), 5, &data_[1]), 2); // 5 % 4 == 1: same bucket
    EXPECT_EQ(Add(t.get(), 2, &data_[2]), 1);
    EXPECT_EQ(Chain(t.get(), 1), (Keys{5, 1})); // new items go first
    EXPECT_EQ(TimeList(t.get(), 1), (Keys{1, 5}));
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 3);
}

TEST_F(HtableOps, ChainLengthStopsAt255) {
    Table t = Make({.thread_safe = 0, .slots = 1}, false);
    for (uint32_t k = 1; k <= 300; ++k) ASSERT_EQ(Add(t.get(), k, nullptr), k < 255 ? int(k) : 255) << k;
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 300);
    for (uint32_t k = 1; k <= 300; ++k) ASSERT_EQ(Del(t.get(), k), 0);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 0);
    EXPECT_EQ(t->bucket[0], nullptr);
}

TEST_F(HtableOps, DuplicateKeyKeepsTheStoredData) {
    Table t = Make({});
    ASSERT_EQ(Add(t.get(), 3, &data_[0]), 1);
    EXPECT_EQ(Add(t.get(), 3, &data_[1]), -5);
    EXPECT_EQ(Find(t.get(), 3), &data_[0]);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1);
    EXPECT_TRUE(g_released.empty()); // the refused data is not released
}

TEST_F(HtableOps, ArgumentErrors) {
    Table t = Make({});
    uint32_t k = 1;
    EXPECT_EQ(TARN_htable_add(nullptr, &k, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_add(t.get(), nullptr, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_add(t.get(), &k, 0, nullptr), -7);
    EXPECT_EQ(TARN_htable_del(nullptr, &k, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_del(t.get(), nullptr, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_del(t.get(), &k, 0, nullptr), -7);
    EXPECT_EQ(TARN_htable_search(nullptr, &k, 4), nullptr);
    EXPECT_EQ(TARN_htable_search_cb(nullptr, &k, 4, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(TARN_htable_get_elem_num(nullptr), -2);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 0);
}

TEST_F(HtableOps, SearchMessagesFollowTheScreenSwitch) {
    Table t = Make({.thread_safe = 2});
    uint32_t k = 1;
    const std::string warning =
        "Warning! Use 'TARN_htable_search' in thread safe mode!\n\tIf you know this risk and determine to running\n"
        "\tYou should call 'TARN_htable_print_crtl' or 'TARN_htable_set_opt' to close the screen print. \n"
        "\tBut, be careful, good luck!!!\n ";
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { TARN_htable_search(t.get(), nullptr, 4); }, "TARN_htable_search() error, Invalid args!\n"},
        {[&] { TARN_htable_search(t.get(), &k, 0); }, "TARN_htable_search() error, Invalid key size!\n"},
        {[&] { TARN_htable_search_cb(t.get(), nullptr, 4, nullptr, nullptr, nullptr); },
         "TARN_htable_search_cb() error, Invalid args!\n"},
        {[&] { TARN_htable_search_cb(t.get(), &k, 0, nullptr, nullptr, nullptr); },
         "TARN_htable_search_cb() error, Invalid args!\n"},
        {[&] { TARN_htable_search(t.get(), &k, 4); }, warning}, // every call on a thread-safe table
        {[&] { TARN_htable_search(t.get(), &k, 4); }, warning},
        {[&] { TARN_htable_search_cb(t.get(), &k, 4, nullptr, nullptr, nullptr); },
         "TARN_htable_search_cb() warning, thread_safe is 2 and 'cb' is NULL!\n"},
    };
    for (int on : {1, 0}) {
        TARN_htable_print_crtl(t.get(), on ? 1 : 256); // 256: low byte 0, off
        for (const auto &tc : cases) {
            EXPECT_EQ(htable_test::Capture(tc.call).err, on ? tc.message : "");
        }
    }
}

TEST_F(HtableOps, NoSearchWarningWithoutLocks) {
    Table t = Make({.thread_safe = 0});
    TARN_htable_print_crtl(t.get(), 1);
    const htable_test::Printed p = htable_test::Capture([&] {
        Find(t.get(), 1);
        uint32_t k = 1;
        TARN_htable_search_cb(t.get(), &k, 4, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(p.err, "");
}

TEST_F(HtableOps, DeleteReleasesThroughTheRightFunction) {
    Table t = Make({});
    Add(t.get(), 1, &data_[1]);
    Add(t.get(), 2, &data_[2]);
    EXPECT_EQ(Del(t.get(), 9), -6);
    EXPECT_EQ(Del(t.get(), 1), 0);               // the table's data_free
    EXPECT_EQ(Del(t.get(), 2, ReleaseOther), 0); // the per-call function instead
    EXPECT_EQ(g_released, (std::map<void *, int>{{&data_[1], 1}, {&data_[2], 100}}));
    EXPECT_EQ(Del(t.get(), 1), -6);
    EXPECT_EQ(Find(t.get(), 1), nullptr);
    EXPECT_TRUE(TimeList(t.get(), 0).empty());
}

TEST_F(HtableOps, DeleteWithoutReleaseLeavesDataToTheCaller) {
    Table t = Make({}, false);
    Add(t.get(), 1, &data_[1]);
    EXPECT_EQ(Del(t.get(), 1), 0);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(HtableOps, DestroyReleasesEveryDatumOnce) {
    Table t = Make({.slots = 2});
    for (uint32_t k = 0; k < 8; ++k) Add(t.get(), k, &data_[k]);
    TARN_htable_destroy(t.release(), nullptr);
    ASSERT_EQ(g_released.size(), 8u);
    for (auto &[d, n] : g_released) EXPECT_EQ(n, 1);
}

TEST_F(HtableOps, LimitRefusesBeforeTheDuplicateTest) {
    Table t = Make({.max = 2});
    EXPECT_EQ(Add(t.get(), 1, &data_[1]), 1);
    EXPECT_EQ(Add(t.get(), 2, &data_[2]), 1);
    EXPECT_EQ(Add(t.get(), 3, &data_[3]), -3);
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 2);
    EXPECT_EQ(Add(t.get(), 1, &data_[4]), -3); // present, but full comes first
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(Del(t.get(), 2), 0);
    EXPECT_EQ(Add(t.get(), 3, &data_[3]), 1);
}

TEST_F(HtableOps, LruHitMovesTheItemFirstAndNewest) {
    // before: chain 4 -> [8, 4, 0]   time list [0, 4, 8]
    // after a hit on 0: chain [0, 8, 4]   time list [4, 8, 0]
    Table t = Make({.slots = 4, .type = 1});
    for (uint32_t k : {0u, 4u, 8u}) Add(t.get(), k, &data_[k / 4]);
    EXPECT_EQ(Find(t.get(), 0), &data_[0]);
    EXPECT_EQ(Chain(t.get(), 0), (Keys{0, 8, 4}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{4, 8, 0}));
    void *ret = nullptr;
    uint32_t k = 4;
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &k, 4, nullptr, nullptr, &ret), &data_[1]);
    EXPECT_EQ(Chain(t.get(), 0), (Keys{4, 0, 8}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{8, 0, 4}));
    Find(t.get(), 4); // already first and newest: nothing moves
    EXPECT_EQ(Chain(t.get(), 0), (Keys{4, 0, 8}));
}

TEST_F(HtableOps, FifoHitChangesNothing) {
    Table t = Make({.slots = 4});
    for (uint32_t k : {0u, 4u, 8u}) Add(t.get(), k, &data_[k / 4]);
    Find(t.get(), 0);
    EXPECT_EQ(Chain(t.get(), 0), (Keys{8, 4, 0}));
    EXPECT_EQ(TimeList(t.get(), 0), (Keys{0, 4, 8}));
}

namespace {
uint32_t g_now = 1000;
uint32_t FakeNow() { return g_now; }
} // namespace

TEST_F(HtableOps, LruHitRefreshesTheTimeWhenItemsExpire) {
    __TARN_htable_set_time_source(FakeNow);
    Table t = Make({.type = 1, .expire = 100});
    g_now = 1000;
    Add(t.get(), 1, &data_[1]);
    hash_item *item = htable_link_item(&t->bucket[1]);
    EXPECT_EQ(htable_item_time(t.get(), item), 1000u);
    g_now = 1050;
    Find(t.get(), 1);
    EXPECT_EQ(htable_item_time(t.get(), item), 1050u);
    __TARN_htable_set_time_source(nullptr);
}

namespace {
struct CbRecord {
    void *data = reinterpret_cast<void *>(1);
    std::string key;
    void *arg = nullptr;
    int calls = 0;
};
void *RecordCb(void *data, const void *key, uint32_t len, void *arg) {
    auto *r = static_cast<CbRecord *>(arg);
    r->data = data;
    r->key.assign(static_cast<const char *>(key), len);
    r->arg = arg;
    ++r->calls;
    return reinterpret_cast<void *>(0x5eed);
}
} // namespace

TEST_F(HtableOps, SearchCbCallsTheCallbackForHitsAndMisses) {
    Table t = Make({});
    Add(t.get(), 1, &data_[1]);
    uint32_t hit = 1, miss = 2;
    CbRecord r;
    void *ret = nullptr;
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &hit, 4, RecordCb, &r, &ret), &data_[1]);
    EXPECT_EQ(r.data, &data_[1]);
    EXPECT_EQ(r.key, std::string(reinterpret_cast<char *>(&hit), 4));
    EXPECT_EQ(r.arg, &r);
    EXPECT_EQ(ret, reinterpret_cast<void *>(0x5eed));
    ret = nullptr;
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &miss, 4, RecordCb, &r, &ret), nullptr);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(ret, reinterpret_cast<void *>(0x5eed));
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &miss, 4, RecordCb, &r, nullptr), nullptr); // nothing stored
    EXPECT_EQ(r.calls, 3);
    ret = &data_[0];
    EXPECT_EQ(TARN_htable_search_cb(t.get(), &hit, 4, nullptr, nullptr, &ret), &data_[1]);
    EXPECT_EQ(ret, &data_[0]); // no callback: cb_ret untouched
}

TEST_F(HtableOps, NullDataLooksAbsentToSearch) {
    Table t = Make({});
    Add(t.get(), 1, nullptr);
    EXPECT_EQ(Find(t.get(), 1), nullptr);
    CbRecord r;
    uint32_t k = 1;
    TARN_htable_search_cb(t.get(), &k, 4, RecordCb, &r, nullptr);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(Add(t.get(), 1, &data_[0]), -5); // but it is there
    EXPECT_EQ(Del(t.get(), 1), 0);
    EXPECT_EQ(g_released[nullptr], 1); // release is called for null data too
}

TEST_F(HtableOps, DefaultComparisonNeedsSameLengthAndBytes) {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = 1;
    a.hash_slot_size = 1; // one chain: every key meets every other
    Table t(TARN_htable_create(&a, sizeof(a)));
    TARN_htable_print_crtl(t.get(), 0);
    EXPECT_EQ(TARN_htable_add(t.get(), "abc", 3, &data_[0]), 1);
    EXPECT_EQ(TARN_htable_add(t.get(), "ab", 2, &data_[1]), 2);
    EXPECT_EQ(TARN_htable_add(t.get(), "abd", 3, &data_[2]), 3);
    EXPECT_EQ(TARN_htable_search(t.get(), "ab", 2), &data_[1]);
    EXPECT_EQ(TARN_htable_search(t.get(), "abc", 3), &data_[0]);
    EXPECT_EQ(TARN_htable_search(t.get(), "abcd", 4), nullptr);
}

TEST_F(HtableOps, KeyIsCopiedAtInsertion) {
    Table t = Make({});
    uint32_t k = 6;
    TARN_htable_add(t.get(), &k, 4, &data_[0]);
    k = 7; // the caller's buffer changes; the stored key does not
    EXPECT_EQ(Find(t.get(), 6), &data_[0]);
    EXPECT_EQ(Find(t.get(), 7), nullptr);
}

namespace {
// Complex keys: the stored key is a boxed copy; the comparison sees (stored, raw).
struct Box {
    uint32_t magic;
    uint32_t value;
};
int g_dups, g_key_frees;
bool g_dup_fails;
void *BoxDup(const void *key, uint32_t) {
    if (g_dup_fails) return nullptr;
    ++g_dups;
    auto *b = static_cast<Box *>(malloc(sizeof(Box)));
    b->magic = 0xB0B0;
    memcpy(&b->value, key, 4);
    return b;
}
void BoxFree(void *key, uint32_t len) {
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(static_cast<Box *>(key)->magic, 0xB0B0u);
    ++g_key_frees;
    free(key);
}
int BoxComp(const void *stored, uint32_t, const void *raw, uint32_t) {
    const auto *b = static_cast<const Box *>(stored);
    EXPECT_EQ(b->magic, 0xB0B0u); // first argument is the stored key
    return memcmp(&b->value, raw, 4) != 0;
}
Table MakeBoxed() {
    TARN_htable_create_args a;
    memset(&a, 0, sizeof(a));
    a.thread_safe = 1;
    a.hash_slot_size = 2;
    a.key_comp = BoxComp;
    a.key2index = IdHash;
    a.complex_key_dup = BoxDup;
    a.complex_key_free = BoxFree;
    a.data_free = Release;
    Table t(TARN_htable_create(&a, sizeof(a)));
    TARN_htable_print_crtl(t.get(), 0);
    return t;
}
} // namespace

TEST_F(HtableOps, ComplexKeysAreDuplicatedComparedAndFreed) {
    g_dups = g_key_frees = 0;
    g_dup_fails = false;
    {
        Table t = MakeBoxed();
        for (uint32_t k = 0; k < 5; ++k) ASSERT_GT(Add(t.get(), k, &data_[k]), 0);
        EXPECT_EQ(Add(t.get(), 3, &data_[7]), -5);
        EXPECT_EQ(Find(t.get(), 3), &data_[3]);
        EXPECT_EQ(Del(t.get(), 3), 0);
        EXPECT_EQ(g_key_frees, 1);
    }
    EXPECT_EQ(g_dups, 5);
    EXPECT_EQ(g_key_frees, 5); // destroy freed the other four
    EXPECT_EQ(g_released.size(), 5u);
}

TEST_F(HtableOps, FailedKeyDuplicationLeavesTheTableAsItWas) {
    g_dups = g_key_frees = 0;
    Table t = MakeBoxed();
    ASSERT_EQ(Add(t.get(), 0, &data_[0]), 1);
    g_dup_fails = true;
    EXPECT_EQ(Add(t.get(), 2, &data_[2]), -4);
    g_dup_fails = false;
    EXPECT_EQ(TARN_htable_get_elem_num(t.get()), 1);
    EXPECT_EQ(t->bucket_len[0], 1);
    EXPECT_EQ(TARN_list_count_get_count(&t->stripes[0].time_list), 1);
    EXPECT_EQ(Find(t.get(), 2), nullptr);
    EXPECT_EQ(Add(t.get(), 2, &data_[2]), 2); // the stripe lock was released
    EXPECT_TRUE(g_released.empty());
}

// The search statistics as get_opt combines them.
struct SearchTotals {
    int32_t max_steps;
    int64_t count, steps;
    bool operator==(const SearchTotals &) const = default;
};
SearchTotals Totals(TARN_htable_handle *t) {
    SearchTotals s{};
    __TARN_htable_test_search_totals(t, &s.max_steps, &s.count, &s.steps);
    return s;
}

// A search under the stripe lock (search_cb with a callback).
void *FindLocked(TARN_htable_handle *t, uint32_t key) {
    return TARN_htable_search_cb(
        t, &key, sizeof(key), [](void *d, const void *, uint32_t, void *) { return d; }, nullptr, nullptr);
}

// Both searches count the same steps, whether they walk under the lock or not.
class HtableSearchStatistics : public HtableOps, public testing::WithParamInterface<bool> {};

TEST_P(HtableSearchStatistics, CountChainSteps) {
    Table t = Make({.slots = 4});
    ASSERT_TRUE(__TARN_htable_test_searches_unlocked(t.get())); // a plain table with a lock
    auto find = GetParam() ? FindLocked : Find;
    find(t.get(), 1); // empty bucket: 1 step
    EXPECT_EQ(Totals(t.get()), (SearchTotals{1, 1, 1}));
    for (uint32_t k : {0u, 4u, 8u}) Add(t.get(), k, nullptr); // chain [8, 4, 0]; adds are not counted
    EXPECT_EQ(Totals(t.get()).count, 1);
    find(t.get(), 12); // miss in a chain of 3: 4 steps
    EXPECT_EQ(Totals(t.get()).max_steps, 4);
    find(t.get(), 8); // first item: 1 step
    find(t.get(), 0); // third item: 3 steps
    EXPECT_EQ(Totals(t.get()), (SearchTotals{4, 4, 1 + 4 + 1 + 3}));
}
INSTANTIATE_TEST_SUITE_P(UnlockedAndLocked, HtableSearchStatistics, testing::Bool());

TEST_F(HtableOps, StatisticsCombineStripesAndThreads) {
    Table t = Make({.thread_safe = 2, .slots = 4}, false);
    Add(t.get(), 1, nullptr);
    Add(t.get(), 5, nullptr);
    FindLocked(t.get(), 1); // stripe 1, second item: 2 steps, in the stripe's record
    FindLocked(t.get(), 2); // stripe 0: 1 step
    EXPECT_EQ(t->stripes[1].stats.max_search_times.load(), 2);
    EXPECT_EQ(t->stripes[1].stats.search_len_total.load(), 2);
    EXPECT_EQ(t->stripes[0].stats.search_count.load(), 1);
    Find(t.get(), 5); // without the lock: 1 step, in this thread's record
    std::thread([&] {
        Find(t.get(), 9); // another thread's record: a miss in a chain of 2, 3 steps
    }).join();
    EXPECT_EQ(Totals(t.get()), (SearchTotals{3, 4, 2 + 1 + 1 + 3}));
    EXPECT_EQ(t->stripes[1].stats.search_count.load(), 1); // the walks without the lock left the stripes alone
}

TEST_F(HtableOps, UnmaturedHandleIsRefused) {
    // A staged handle before mature has no buckets or locks: nothing may touch them.
    TARN_htable_handle *t = __TARN_htable_handle_alloc();
    ASSERT_NE(t, nullptr);
    uint32_t k = 1;
    CbRecord r;
    EXPECT_EQ(TARN_htable_add(t, &k, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_del(t, &k, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_search(t, &k, 4), nullptr);
    EXPECT_EQ(TARN_htable_search_cb(t, &k, 4, RecordCb, &r, nullptr), nullptr);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(TARN_htable_del_oldest_manual(t, nullptr, 5), 0);
    __TARN_htable_handle_release(t);

    TARN_htable_handle *born = TARN_htable_born();
    ASSERT_NE(born, nullptr);
    TARN_htable_print_crtl(born, 0);
    EXPECT_EQ(TARN_htable_add(born, &k, 4, nullptr), -2);
    EXPECT_EQ(TARN_htable_search(born, &k, 4), nullptr);
    ASSERT_EQ(TARN_htable_mature(born), 0);
    EXPECT_EQ(TARN_htable_add(born, &k, 4, nullptr), 1); // usable once matured
    EXPECT_EQ(TARN_htable_destroy(born, nullptr), 0);
}

TEST_F(HtableOps, StagedTableWithUnusedLocksKeepsOneTimeList) {
    // mutex_num 8 after thread_safe 0: eight locks that are never taken, and
    // every item on time list 0; a manual pass visits the eight stripe numbers,
    // each time taking the oldest item of that one list.
    TARN_htable_handle *t = TARN_htable_born();
    ASSERT_NE(t, nullptr);
    const int eight = 8, zero = 0, slots = 64;
    TARN_htable_key2index_fn hash = IdHash;
    TARN_htable_data_free_fn release = Release;
    htable_test::Capture([&] { // the small slot count is warned about
        ASSERT_EQ(TARN_htable_set_opt(t, THO_THREAD_SAFE, &zero, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &eight, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, 4), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_KEY2INDEX, reinterpret_cast<const void *>(hash), 8), 0);
        ASSERT_EQ(TARN_htable_set_opt(t, THO_DATA_FREE, reinterpret_cast<const void *>(release), 8), 0);
        ASSERT_EQ(TARN_htable_mature(t), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t k = 0; k < 10; ++k) ASSERT_GT(Add(t, k, &data_[k % 8]), 0);
    EXPECT_EQ(TimeList(t, 3), (Keys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(TARN_htable_del_oldest_manual(t, nullptr, 1), 8);
    EXPECT_EQ(TimeList(t, 0), (Keys{8, 9}));
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
}
