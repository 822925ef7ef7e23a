// TARN_htable_destroy on every kind of table: one-shot and staged (born only,
// matured, failed mature), with and without items. Release callbacks record each
// pointer they get, so every datum and every duplicated key must show up exactly
// once; the sanitizer builds show that nothing else is left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_support.h"

namespace {

// What the release callbacks saw: pointer -> number of calls.
std::map<void *, int> g_by_table_free; // the table's data_free
std::map<void *, int> g_by_call_free;  // the function given to destroy
std::map<void *, int> g_keys_freed;    // complex_key_free
// Counts the copies made, to be compared with the number of distinct pointers in g_keys_freed.
int g_keys_made = 0;

// Counts without freeing, because the data are addresses inside the fixture's data_ array and not
// heap blocks. The per-call function has a separate map, so a test can tell which of the two
// destroy used.
void table_free(void *data) { ++g_by_table_free[data]; }
void call_free(void *data) { ++g_by_call_free[data]; }

void *key_dup(const void *key, uint32_t len) {
    ++g_keys_made;
    void *copy = malloc(len);
    memcpy(copy, key, len);
    return copy;
}
void key_free(void *key, uint32_t) {
    // The address serves as the key, which works while no key is copied after one was freed. A
    // test mixing adds and deletes could see malloc hand out the same address again and count it
    // twice.
    ++g_keys_freed[key];
    free(key);
}
// Zero means equal; other results carry no order. Different lengths return 1 at once, so memcmp
// never runs past the shorter key: "key-1" and "key-10" (5 and 6 bytes) are not compared at all.
int key_comp(const void *k1, uint32_t l1, const void *k2, uint32_t l2) { return l1 == l2 ? memcmp(k1, k2, l1) : 1; }

constexpr int kItems = 200;

class Destroy : public testing::Test {
  protected:
    // The callbacks are plain functions without a context argument, so their records are globals
    // and would otherwise carry over from one test to the next.
    void SetUp() override {
        g_by_table_free.clear();
        g_by_call_free.clear();
        g_keys_freed.clear();
        g_keys_made = 0;
    }

    // Stores kItems keys whose data are the addresses of data_[i].
    void fill(TARN_htable_handle *t) {
        for (int i = 0; i < kItems; ++i) {
            // The string dies at the end of each pass, so the table cannot keep this pointer and
            // has to hold its own copy of the bytes.
            std::string key = "key-" + std::to_string(i);
            // A failed ASSERT leaves fill, not the test that called it; that test goes on to
            // destroy the table, and its own checks then fail as well.
            ASSERT_GT(TARN_htable_add(t, key.data(), static_cast<uint32_t>(key.size()), &data_[i]), 0);
        }
        ASSERT_EQ(TARN_htable_get_elem_num(t), kItems);
    }

    // Every datum was given to `seen` exactly once, and nothing else was.
    void expect_each_datum_once(const std::map<void *, int> &seen) {
        // The size check is what excludes foreign pointers: with 200 entries in the map and all
        // 200 data found among them, there is no room for another.
        ASSERT_EQ(seen.size(), static_cast<size_t>(kItems));
        for (int i = 0; i < kItems; ++i) {
            auto it = seen.find(&data_[i]);
            // Fatal, because the next line dereferences the iterator.
            ASSERT_NE(it, seen.end()) << "datum " << i << " never released";
            EXPECT_EQ(it->second, 1) << "datum " << i;
        }
    }

    // Returns a born table with its options set but not yet matured; the caller matures it before
    // adding items, or destroys it as it is. The checks are EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    static TARN_htable_handle *staged(int mutex_num, int thread_safe) {
        TARN_htable_handle *t = TARN_htable_born();
        EXPECT_NE(t, nullptr);
        int slots = 1024;
        EXPECT_EQ(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, sizeof(slots)), 0);
        EXPECT_EQ(TARN_htable_set_opt(t, THO_MUTEX_NUM, &mutex_num, sizeof(mutex_num)), 0);
        EXPECT_EQ(TARN_htable_set_opt(t, THO_THREAD_SAFE, &thread_safe, sizeof(thread_safe)), 0);
        // For callbacks the function pointer itself is passed as the value, unlike the int options
        // above, which pass the address of a variable. 8 is the size of a pointer on a 64-bit
        // build.
        EXPECT_EQ(TARN_htable_set_opt(t, THO_DATA_FREE, reinterpret_cast<const void *>(table_free), 8), 0);
        TARN_htable_print_crtl(t, 0);
        return t;
    }

    static TARN_htable_handle *one_shot(uint32_t thread_safe) {
        TARN_htable_create_args args{};
        args.thread_safe = thread_safe;
        args.hash_slot_size = 256;
        args.data_free = table_free;
        TARN_htable_handle *t = TARN_htable_create(&args, sizeof(args));
        EXPECT_NE(t, nullptr);
        TARN_htable_print_crtl(t, 0);
        return t;
    }

    // Just the addresses matter: each element is a distinct datum, and the array outlives the
    // tables, which are destroyed inside the test body.
    int data_[kItems] = {};
};

TEST_F(Destroy, NullHandleIsRefused) { EXPECT_EQ(TARN_htable_destroy(nullptr, nullptr), -2); }

// {thread_safe given to create} for the one-shot tables.
class DestroyOneShot : public Destroy, public testing::WithParamInterface<uint32_t> {};

TEST_P(DestroyOneShot, ReleasesEveryDatumThroughDataFree) {
    TARN_htable_handle *t = one_shot(GetParam());
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
    expect_each_datum_once(g_by_table_free);
    EXPECT_TRUE(g_by_call_free.empty());
}

TEST_P(DestroyOneShot, GivenFunctionReplacesDataFree) {
    TARN_htable_handle *t = one_shot(GetParam());
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    expect_each_datum_once(g_by_call_free);
    EXPECT_TRUE(g_by_table_free.empty());
}

// 2000 is above the limit, so creation cuts it to 1024 stripes. With 256 buckets at least 768 of
// them can never hold an item, and destroy must pass over those empty stripes.
INSTANTIATE_TEST_SUITE_P(LockCounts, DestroyOneShot, testing::Values(0u, 1u, 16u, 2000u));

// {mutex_num, thread_safe} of the staged tables; thread_safe 0 with 8 keeps 8
// locks that are never taken, thread_safe 0 set last drops them.
struct StagedShape {
    int mutex_num;
    int thread_safe;
};

class DestroyStaged : public Destroy, public testing::WithParamInterface<StagedShape> {};

TEST_P(DestroyStaged, MaturedTableReleasesEveryDatumThroughDataFree) {
    TARN_htable_handle *t = staged(GetParam().mutex_num, GetParam().thread_safe);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
    expect_each_datum_once(g_by_table_free);
    EXPECT_TRUE(g_by_call_free.empty());
}

TEST_P(DestroyStaged, GivenFunctionReplacesDataFree) {
    TARN_htable_handle *t = staged(GetParam().mutex_num, GetParam().thread_safe);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    expect_each_datum_once(g_by_call_free);
    EXPECT_TRUE(g_by_table_free.empty());
}

// No buckets have been asked for yet, so destroy has to accept a handle that holds nothing but
// options, and must leave both release functions alone.
TEST_P(DestroyStaged, BornTableNeverMaturedHasNothingToRelease) {
    TARN_htable_handle *t = staged(GetParam().mutex_num, GetParam().thread_safe);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    EXPECT_TRUE(g_by_call_free.empty());
    EXPECT_TRUE(g_by_table_free.empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, DestroyStaged,
                         testing::Values(StagedShape{1, 1}, StagedShape{8, 1}, StagedShape{8, 0},
                                         StagedShape{1024, 1}));

TEST_F(Destroy, EmptyMaturedTableCallsNoRelease) {
    TARN_htable_handle *t = staged(4, 1);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    EXPECT_TRUE(g_by_call_free.empty());
    EXPECT_TRUE(g_by_table_free.empty());
}

TEST_F(Destroy, NullDataIsStillHandedToTheReleaseFunction) {
    TARN_htable_handle *t = staged(2, 1);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    ASSERT_GT(TARN_htable_add(t, "a", 1, nullptr), 0);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    // Indexing the map adds a zero count when the key is absent, so a skipped call shows up as 0
    // instead of 1. Release functions given to destroy therefore have to accept null.
    EXPECT_EQ(g_by_call_free[nullptr], 1);
}

TEST_F(Destroy, DuplicatedKeysGoThroughKeyFreeOnce) {
    TARN_htable_handle *t = staged(4, 1);
    // The key callbacks are set before mature and before the first add, so each stored key is a
    // copy made by key_dup and belongs to key_free.
    ASSERT_EQ(TARN_htable_set_opt(t, THO_KEY_DUP, reinterpret_cast<const void *>(key_dup), 8), 0);
    ASSERT_EQ(TARN_htable_set_opt(t, THO_KEY_FREE, reinterpret_cast<const void *>(key_free), 8), 0);
    ASSERT_EQ(TARN_htable_set_opt(t, THO_KEY_COMPARE, reinterpret_cast<const void *>(key_comp), 8), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
    expect_each_datum_once(g_by_table_free);
    // Together these checks leave no gap: 200 copies made, 200 different pointers freed, one call
    // for each.
    EXPECT_EQ(g_keys_made, kItems);
    EXPECT_EQ(g_keys_freed.size(), static_cast<size_t>(kItems));
    for (const auto &[key, calls] : g_keys_freed) EXPECT_EQ(calls, 1);
}

TEST_F(Destroy, OneShotDuplicatedKeysGoThroughKeyFreeOnce) {
    TARN_htable_create_args args{};
    args.thread_safe = 2;
    // 200 items in 64 buckets force chains (some bucket holds at least four), so destroy has to
    // free whole chains and not just their heads.
    args.hash_slot_size = 64;
    args.key_comp = key_comp;
    // Named although it is also the default, since creation refuses a dup function when the
    // caller's own record has no hash.
    args.key2index = BKDR_hash_algo;
    args.complex_key_dup = key_dup;
    args.complex_key_free = key_free;
    TARN_htable_handle *t = TARN_htable_create(&args, sizeof(args));
    ASSERT_NE(t, nullptr);
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    expect_each_datum_once(g_by_call_free);
    EXPECT_EQ(g_keys_freed.size(), static_cast<size_t>(kItems));
}

// ---- clock record and log path: what the option handlers own -----------------------

int set_int(TARN_htable_handle *t, int opt, int value) { return TARN_htable_set_opt(t, opt, &value, sizeof(value)); }

int set_log_path(TARN_htable_handle *t, const char *path) {
    // The length passed leaves out the terminating null.
    return TARN_htable_set_opt(t, THO_RUNTIME_LOG, path, static_cast<int>(strlen(path)));
}

TEST_F(Destroy, BornTableReleasesItsClockRecordAndLogPath) {
    TARN_htable_handle *t = TARN_htable_born();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(set_int(t, THO_AUTO_UPDATE_TIME, 1), 0);
    ASSERT_EQ(set_int(t, THO_AUTO_UPDATE_TIME, 7), 0); // replaces the first record
    ASSERT_EQ(set_log_path(t, "/tmp/htable_destroy_test_born.log"), 0);
    ASSERT_NE(t->clock, nullptr);
    // Setting the option makes the record alone; the thread starts in mature. Destroy must
    // therefore free this record without joining a thread that never ran.
    EXPECT_FALSE(t->clock->thread_started);
    EXPECT_EQ(TARN_htable_destroy(t, call_free), 0);
    EXPECT_TRUE(g_by_call_free.empty());
}

TEST_F(Destroy, MaturedTableStopsItsClockAndReleasesEverything) {
    TARN_htable_handle *t = staged(4, 1);
    ASSERT_EQ(set_int(t, THO_AUTO_UPDATE_TIME, 1), 0);
    ASSERT_EQ(set_int(t, THO_EXPIRE_TIME, 3600), 0); // items take their time from the clock
    ASSERT_EQ(set_log_path(t, "/tmp/htable_destroy_test_matured.log"), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    ASSERT_NE(t->clock, nullptr);
    EXPECT_TRUE(t->clock->thread_started);
    fill(t);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0); // joins the clock thread before freeing its record
    expect_each_datum_once(g_by_table_free);
}

// A mature that fails (no buckets) releases the handle with what the earlier
// procs built and what the options made; the sanitizer build shows no leak.
TEST_F(Destroy, FailedMatureReleasesLocksClockRecordAndLogPath) {
    TARN_htable_handle *t = staged(32, 1);
    ASSERT_EQ(set_int(t, THO_AUTO_UPDATE_TIME, 1), 0);
    ASSERT_EQ(set_log_path(t, "/tmp/htable_destroy_test_failed.log"), 0);
    htable_test::Capture([&] { // the small-slot-count warning
        // Zero slots pass here with a warning and fail later, in mature. The ASSERT leaves the
        // lambda and not the test, hence the HasFatalFailure check that follows.
        ASSERT_EQ(set_int(t, THO_HASH_SLOT_SIZE, 0), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    // The failed call has already released the handle, so t must not be used or destroyed after
    // this line.
    EXPECT_EQ(TARN_htable_mature(t), -1);
}

TEST_F(Destroy, TablesWithClocksEndIndependently) {
    TARN_htable_handle *a = staged(1, 1);
    TARN_htable_handle *b = staged(1, 1);
    ASSERT_EQ(set_int(a, THO_AUTO_UPDATE_TIME, 1), 0);
    ASSERT_EQ(set_int(b, THO_AUTO_UPDATE_TIME, 1), 0);
    ASSERT_EQ(TARN_htable_mature(a), 0);
    ASSERT_EQ(TARN_htable_mature(b), 0);
    ASSERT_GT(TARN_htable_add(b, "k", 1, &data_[0]), 0);
    // Must stop and join a's clock thread alone; a clock shared between tables would leave b with
    // a dead one.
    EXPECT_EQ(TARN_htable_destroy(a, nullptr), 0);
    EXPECT_EQ(TARN_htable_search(b, "k", 1), &data_[0]); // b and its clock go on
    EXPECT_EQ(TARN_htable_destroy(b, call_free), 0);
    EXPECT_EQ(g_by_call_free[&data_[0]], 1);
}

} // namespace
