// The clock thread of a staged table: the cached second it keeps, that it never
// runs backwards, that time stamps read it, and that every way a clock record
// ends (destroy after mature, destroy before mature, the option set again)
// stops the thread and releases the record.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "TARN_htable.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"

namespace {

uint32_t system_second() { return static_cast<uint32_t>(time(nullptr)); }

int set_clock(TARN_htable_handle *t, int value) { return TARN_htable_set_opt(t, THO_AUTO_UPDATE_TIME, &value, 4); }

TARN_htable_handle *born_quiet() {
    TARN_htable_handle *t = TARN_htable_born();
    int zero = 0, slots = 1024;
    EXPECT_EQ(TARN_htable_set_opt(t, THO_SCREEN_PRINT, &zero, 4), 0);
    EXPECT_EQ(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, 4), 0);
    return t;
}

TARN_htable_handle *matured_with_clock(int value) {
    TARN_htable_handle *t = born_quiet();
    EXPECT_EQ(set_clock(t, value), 0);
    EXPECT_EQ(TARN_htable_mature(t), 0);
    return t;
}

// Waits long enough for the clock thread to tick several times.
void let_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(Clock, NowIsTheSystemSecondRightAfterMature) {
    const uint32_t before = system_second();
    TARN_htable_handle *t = matured_with_clock(1);
    const uint32_t now = __TARN_htable_get_time_now(t);
    EXPECT_GE(now, before);
    EXPECT_LE(now, system_second());
    ASSERT_NE(t->clock, nullptr);
    EXPECT_TRUE(t->clock->thread_started);
    TARN_htable_destroy(t, nullptr);
}

TEST(Clock, AnyNonZeroValueTurnsItOnAndIsKept) {
    TARN_htable_handle *t = matured_with_clock(7);
    ASSERT_NE(t->clock, nullptr);
    EXPECT_EQ(t->clock->enabled, 7);
    EXPECT_TRUE(t->clock->thread_started);
    TARN_htable_destroy(t, nullptr);
}

uint32_t fixed_time() { return 1000; }

TEST(Clock, WithoutTheOptionTimeComesFromTheSystemOnEveryRead) {
    for (bool set_zero : {false, true}) {
        TARN_htable_handle *t = born_quiet();
        if (set_zero) {
            ASSERT_EQ(set_clock(t, 0), 0);
        }
        ASSERT_EQ(TARN_htable_mature(t), 0);
        EXPECT_EQ(t->clock, nullptr);
        __TARN_htable_set_time_source(fixed_time);
        EXPECT_EQ(__TARN_htable_get_time_now(t), 1000u);
        __TARN_htable_set_time_source(nullptr);
        TARN_htable_destroy(t, nullptr);
    }
}

TEST(Clock, ItFollowsTheSystemForwardButNeverBackwards) {
    TARN_htable_handle *t = matured_with_clock(1);
    // As if the system clock had been set back by an hour: now keeps the later value.
    const uint32_t later = system_second() + 3600;
    __TARN_htable_test_set_clock_now(t, later);
    let_clock_tick();
    EXPECT_EQ(__TARN_htable_get_time_now(t), later);
    // Behind the system time, the next tick catches up.
    __TARN_htable_test_set_clock_now(t, system_second() - 100);
    let_clock_tick();
    EXPECT_GE(__TARN_htable_get_time_now(t) + 1, system_second());
    TARN_htable_destroy(t, nullptr);
}

TEST(Clock, ExpiryReadsTheCachedSecond) {
    TARN_htable_handle *t = born_quiet();
    int ten = 10;
    ASSERT_EQ(TARN_htable_set_opt(t, THO_EXPIRE_TIME, &ten, 4), 0);
    ASSERT_EQ(set_clock(t, 1), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    int data = 0;
    ASSERT_GT(TARN_htable_add(t, "k", 1, &data), 0);
    EXPECT_EQ(TARN_htable_search(t, "k", 1), &data);
    // Eleven seconds later by the table's clock, though not by the system's.
    __TARN_htable_test_set_clock_now(t, t->clock->now.load(std::memory_order_relaxed) + 11);
    EXPECT_EQ(TARN_htable_search(t, "k", 1), nullptr);
    EXPECT_EQ(TARN_htable_get_elem_num(t), 0);
    TARN_htable_destroy(t, nullptr);
}

TEST(Clock, TwoTablesRunTwoIndependentClocks) {
    TARN_htable_handle *a = matured_with_clock(1);
    TARN_htable_handle *b = matured_with_clock(1);
    ASSERT_NE(a->clock, b->clock);
    EXPECT_FALSE(pthread_equal(a->clock->thread, b->clock->thread));
    __TARN_htable_test_set_clock_now(a, 5);
    TARN_htable_destroy(b, nullptr); // a's clock goes on without b's
    let_clock_tick();
    EXPECT_GE(__TARN_htable_get_time_now(a) + 1, system_second());
    TARN_htable_destroy(a, nullptr);
}

// The sanitizer builds report a record or thread left behind.
TEST(ClockLifecycle, ABornTableWithTheOptionIsDestroyedWithoutAThread) {
    TARN_htable_handle *t = born_quiet();
    ASSERT_EQ(set_clock(t, 1), 0);
    ASSERT_NE(t->clock, nullptr);
    EXPECT_FALSE(t->clock->thread_started);
    EXPECT_EQ(TARN_htable_destroy(t, nullptr), 0);
}

TEST(ClockLifecycle, SettingTheOptionAgainReplacesTheRecord) {
    TARN_htable_handle *t = born_quiet();
    ASSERT_EQ(set_clock(t, 1), 0);
    ASSERT_EQ(set_clock(t, 7), 0);
    EXPECT_EQ(t->clock->enabled, 7);
    ASSERT_EQ(set_clock(t, 0), 0);
    EXPECT_EQ(t->clock, nullptr);
    ASSERT_EQ(set_clock(t, 3), 0);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    EXPECT_EQ(t->clock->enabled, 3);
    EXPECT_TRUE(t->clock->thread_started);
    TARN_htable_destroy(t, nullptr);
}

TEST(ClockLifecycle, TheOptionIsRefusedWithAWrongLengthOrAfterMature) {
    TARN_htable_handle *t = born_quiet();
    int one = 1;
    EXPECT_EQ(TARN_htable_set_opt(t, THO_AUTO_UPDATE_TIME, &one, 8), -1);
    EXPECT_EQ(t->clock, nullptr);
    ASSERT_EQ(TARN_htable_mature(t), 0);
    EXPECT_EQ(set_clock(t, 1), -1);
    EXPECT_EQ(t->clock, nullptr);
    TARN_htable_destroy(t, nullptr);
}

TEST(ClockLifecycle, DestroyStopsAThreadThatJustStarted) {
    for (int i = 0; i < 20; ++i) TARN_htable_destroy(matured_with_clock(1), nullptr);
}

} // namespace
