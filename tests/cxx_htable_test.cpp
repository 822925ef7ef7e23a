// tarn::htable: what the C++ owner adds over the C table: the options builder, ownership
// and moves, the callables kept for the table's life and when they are released, the
// per-call callables (with, iterate, release), exceptions from any of them, and the
// thread-local scope under nesting and threads.
#include <tarn/htable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cxx_test_support.h"

namespace {

using tarn::status;

// Quiet, one lock, so that elimination is predictable.
tarn::htable_options small_options() { return std::move(tarn::htable::options().slots(1024).screen_print(false)); }

// Records every datum handed to it; counts its own destruction.
struct ReleaseLog {
    // In order of release. The tests compare the pointers as tags and do not follow them.
    std::vector<void *> released;
    // Counts live copies, because the callable may be copied or moved on its way into the table.
    int callables_alive = 0;
    // Rises each time the live count falls to 0, so 1 after the table's end means the callable
    // went away exactly once.
    int callables_destroyed = 0;
    // The size of released when the last copy of the callable went away.
    std::size_t released_when_destroyed = 0;
};

// A data_free callable that logs into a ReleaseLog and marks when it is destroyed.
struct LoggingRelease {
    // Not owned: the log must outlive each copy of the callable, so tests declare it before the
    // table.
    ReleaseLog *log;
    explicit LoggingRelease(ReleaseLog *l) : log(l) { ++log->callables_alive; }
    LoggingRelease(const LoggingRelease &o) : log(o.log) { ++log->callables_alive; }
    // A moved-from object still runs its destructor, so a move has to count as one more live
    // object. A temporary makes 1, moving it makes 2, and destroying the temporary returns to 1;
    // without the increment it would reach 0 too early.
    LoggingRelease(LoggingRelease &&o) noexcept : log(o.log) { ++log->callables_alive; }
    ~LoggingRelease() {
        if (--log->callables_alive == 0) {
            ++log->callables_destroyed;
            // Taken at the last destruction, so a test can tell whether the data were released
            // before the callable went.
            log->released_when_destroyed = log->released.size();
        }
    }
    void operator()(void *data) const { log->released.push_back(data); }
};

// Reverses datum: slots_of(datum(3)) is 3.
int slots_of(void *p) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(p)); }
// Packs a small number into a pointer that must not be dereferenced. The tests count from 1, which
// keeps their tags apart from a null datum.
void *datum(int i) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(i)); }

TEST(CxxHtableBuilder, AppliesTheTypedOptions) {
    tarn::result<tarn::htable> t =
        tarn::htable::options().slots(1 << 16).locks(64).lru().limit(1000).auto_expand(4).screen_print(false).build();
    ASSERT_TRUE(t) << tarn::to_string(t.status());
    EXPECT_EQ(t->auto_expand_factor().value_or(0), 4);
    int x = 0;
    // The first add to an empty table yields 1; the fallback of 0 stands for a failure.
    EXPECT_EQ(t->add("k", &x).value_or(0), 1u);
    EXPECT_EQ(t->search("k"), &x);
    EXPECT_EQ(t->size(), 1u);
}

// Limit 3 on one stripe: which of "a", "b" goes when "d" arrives after a search of "a"
// (made while the table is below its limit, so that the search eliminates nothing).
TEST(CxxHtableBuilder, EliminationOrderFollowsFifoOrLru) {
    struct Case {
        bool lru;
        const char *evicted;
    };
    for (const Case c : {Case{false, "a"}, Case{true, "b"}}) {
        // Declared before the table because expire_notify writes to it by reference.
        std::vector<std::pair<std::string, tarn::eviction_reason>> asked;
        auto opts = small_options();
        opts.limit(3).expire_notify([&](void *data, tarn::eviction_reason why) {
            // Each datum is an array holding its own key's text, so the datum alone tells which
            // item was offered for eviction.
            asked.emplace_back(static_cast<const char *>(data), why);
            return true;
        });
        if (c.lru) opts.lru();
        else opts.fifo();
        tarn::result<tarn::htable> t = opts.build();
        ASSERT_TRUE(t);
        char a[] = "a", b[] = "b", cc[] = "c", d[] = "d";
        ASSERT_TRUE(t->add("a", a));
        ASSERT_TRUE(t->add("b", b));
        // Under LRU this search makes "a" more recent than "b", so the order after adding "c" is
        // b, a, c and "b" goes first. Under FIFO the search changes nothing and "a" goes first.
        ASSERT_EQ(t->search("a"), a);
        ASSERT_TRUE(t->add("c", cc));
        // Three items reach the limit without passing it, so nothing has been asked yet.
        ASSERT_TRUE(asked.empty());
        ASSERT_TRUE(t->add("d", d));
        // Fatal on a mismatch, since the next lines index element 0.
        ASSERT_EQ(asked.size(), 1u) << "lru " << c.lru;
        EXPECT_EQ(asked[0].first, c.evicted);
        EXPECT_EQ(asked[0].second, tarn::eviction_reason::full);
        // One item left and one came in, so the count stays at the limit.
        EXPECT_EQ(t->size(), 3u);
    }
}

TEST(CxxHtableBuilder, ReportsRefusedValuesAndSecondBuilds) {
    struct Case {
        const char *what;
        tarn::htable_options opts;
        status expected;
    };
    // The setters hand back a reference to a temporary, so std::move carries the options into the
    // row before that temporary ends. 0x80000000 is INT_MAX + 1, the smallest count over the
    // limit. The log path is given its length of 10, because a view built from the bare literal
    // would stop after "log".
    Case cases[] = {
        {"zero slots (mature fails)", std::move(small_options().slots(0)), status::error},
        {"zero locks (set_opt refuses)", std::move(small_options().locks(0)), status::error},
        {"slot count above INT_MAX", std::move(small_options().slots(0x80000000u)), status::invalid_argument},
        {"negative lifetime", std::move(small_options().expire_after(std::chrono::seconds(-1))),
         status::invalid_argument},
        {"lifetime beyond an int of seconds", std::move(small_options().expire_after(std::chrono::hours::max())),
         status::invalid_argument},
        {"null plain data_free", std::move(small_options().data_free(static_cast<TARN_htable_data_free_fn>(nullptr))),
         status::invalid_argument},
        {"log path with a zero byte (the library would cut it there)",
         std::move(small_options().runtime_log(std::string_view("log\0/x.log", 10))), status::invalid_argument},
    };
    // The reference is not const because build uses up the options. A failed row does not stop the
    // later ones.
    for (Case &c : cases) EXPECT_EQ(c.opts.build().status(), c.expected) << c.what;

    // Kept in a named variable so the same builder can be asked twice; the first table is
    // destroyed at once with its temporary result.
    auto once = small_options();
    ASSERT_TRUE(once.build());
    EXPECT_EQ(once.build().status(), status::invalid_argument); // its callables are gone
}

TEST(CxxHtableBuilder, ExpiryIsRoundedUpToWholeSeconds) {
    // 1 ms becomes 1 s, not 0 (which would mean "never expires"): an item stays searchable
    // for now, and an expired item would need a clock 2 s ahead, which no test waits for.
    tarn::result<tarn::htable> t = small_options().expire_after(std::chrono::milliseconds(1)).build();
    ASSERT_TRUE(t);
    int x = 0;
    ASSERT_TRUE(t->add("k", &x));
    EXPECT_EQ(t->search("k"), &x);
}

TEST(CxxHtableBuilder, ThrowingConstructorThrowsTheBuildStatus) {
    try {
        // Zero slots makes build() return status::error, and the constructor has no result to
        // return, so the same status has to arrive inside the exception.
        tarn::htable t(small_options().slots(0));
        FAIL() << "no exception";
    } catch (const tarn::error &e) {
        EXPECT_EQ(e.code(), status::error);
    }
    tarn::htable ok(small_options());
    EXPECT_TRUE(ok);
}

TEST(CxxHtableOwnership, DestructorReleasesEveryDatumOnceThenTheCallable) {
    ReleaseLog log;
    {
        tarn::result<tarn::htable> t = small_options().data_free(LoggingRelease(&log)).build();
        ASSERT_TRUE(t);
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(t->add(std::to_string(i), datum(i)));
        // The temporary callable is gone by now, so 0 shows that the table keeps a live copy of
        // its own.
        EXPECT_EQ(log.callables_destroyed, 0);
    }
    // The order of release at destruction is not assumed. A multiset, unlike a set, would still
    // show a datum released twice.
    std::multiset<void *> released(log.released.begin(), log.released.end());
    EXPECT_EQ(released, (std::multiset<void *>{datum(1), datum(2), datum(3), datum(4), datum(5)}));
    EXPECT_EQ(log.callables_destroyed, 1);
    EXPECT_EQ(log.released_when_destroyed, 5u); // the callable outlived the C table
}

TEST(CxxHtableOwnership, MovesCarryTheTableAndItsCallables) {
    ReleaseLog first, second;
    tarn::result<tarn::htable> a = small_options().data_free(LoggingRelease(&first)).build();
    tarn::result<tarn::htable> b = small_options().data_free(LoggingRelease(&second)).build();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->add("a", datum(1)));
    ASSERT_TRUE(b->add("b", datum(2)));

    tarn::htable moved(std::move(*a));
    EXPECT_FALSE(*a);
    // A moved-from owner holds no table, yet its methods may still be called: they answer
    // invalid_argument, and size answers 0.
    EXPECT_EQ(a->add("x", nullptr).status(), status::invalid_argument);
    EXPECT_EQ(a->del("a"), status::invalid_argument);
    EXPECT_EQ(a->size(), 0u);
    EXPECT_EQ(moved.del("a"), status::ok); // the moved table still reaches its data_free
    EXPECT_EQ(first.released, std::vector<void *>{datum(1)});
    // Puts a datum back so that the assignment below has something to release from the old table.
    ASSERT_TRUE(moved.add("a", datum(3)));

    moved = std::move(*b); // the table moved into destroys its own first
    EXPECT_EQ(first.released, (std::vector<void *>{datum(1), datum(3)}));
    EXPECT_EQ(first.callables_destroyed, 1);
    EXPECT_EQ(moved.search("b"), datum(2));
    moved.reset();
    // Only datum 2 appears, and only now: the move assignment handed over the second table without
    // releasing its contents.
    EXPECT_EQ(second.released, std::vector<void *>{datum(2)});
    EXPECT_EQ(second.callables_destroyed, 1);
}

TEST(CxxHtableOwnership, AdoptsATableMadeByTheCFunctions) {
    TARN_htable_create_args args = {};
    args.hash_slot_size = 16;
    // A lambda converts to a C function pointer only if it captures nothing, so the counter must
    // be static. It is set to 0 here because a static keeps its value if the test runs again in
    // the same process.
    static std::atomic<int> freed{0};
    freed.store(0, std::memory_order_relaxed);
    args.data_free = [](void *) { freed.fetch_add(1, std::memory_order_relaxed); };
    {
        // The owner takes over the raw table, so leaving the block destroys it and no separate C
        // destroy call is made.
        tarn::htable t(TARN_htable_create(&args, sizeof args));
        ASSERT_TRUE(t);
        ASSERT_TRUE(t.add("k", nullptr));
    }
    // A null datum is handed to data_free like any other, hence 1.
    EXPECT_EQ(freed.load(std::memory_order_relaxed), 1);
}

TEST(CxxHtableCalls, WithReturnsTheCallablesResultAndSeesNullWhenAbsent) {
    tarn::result<tarn::htable> t = small_options().build();
    ASSERT_TRUE(t);
    int x = 41;
    ASSERT_TRUE(t->add("k", &x));
    // Dereferences without a null check, which is fine only because the key was just added; for an
    // absent key the callable still runs and gets null, as the next call shows.
    std::optional<int> got = t->with("k", [](void *d) { return *static_cast<int *>(d) + 1; });
    EXPECT_EQ(got, std::optional<int>(42));
    std::optional<bool> absent = t->with("nope", [](void *d) { return d == nullptr; });
    EXPECT_EQ(absent, std::optional<bool>(true));
    int calls = 0;
    EXPECT_TRUE(t->with("k", [&](void *) { ++calls; })); // void: "was called"
    EXPECT_EQ(calls, 1);
    // Not called at all: an empty key is refused before any lookup.
    EXPECT_FALSE(t->with("", [&](void *) { ++calls; }));
    // Still 1, so the refused empty key did not reach the callable, unlike an absent one.
    EXPECT_EQ(calls, 1);
}

TEST(CxxHtableCalls, WithRunsUnderTheStripeLock) {
    tarn::result<tarn::htable> t = small_options().build();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->add("k", nullptr));
    cxx_test::Watchdog watchdog("a delete racing with()");
    std::atomic<bool> inside_done{false}, deleter_saw_done{false};
    std::thread deleter;
    ASSERT_TRUE(t->with("k", [&](void *) {
        // Started inside the callable, while with() holds the lock, so that the delete has to wait
        // for it.
        deleter = std::thread([&] {
            EXPECT_EQ(t->del("k"), status::ok); // waits for the stripe lock held by with()
            deleter_saw_done.store(inside_done.load(std::memory_order_acquire), std::memory_order_relaxed);
        });
        // Gives the deleter time to reach del. If the lock were not held, del would finish during
        // this sleep and the deleter would read inside_done as false. A thread that starts late
        // still reads true.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        inside_done.store(true, std::memory_order_release); // pairs with the deleter's acquire load
    }));
    // Must come after with() returns: joining inside the callable would deadlock, as the deleter
    // waits for the lock held there.
    deleter.join();
    // A relaxed load is enough because join already orders the deleter's store before it.
    EXPECT_TRUE(deleter_saw_done.load(std::memory_order_relaxed));
}

TEST(CxxHtableCalls, PerCallReleaseTakesPrecedenceOverDataFree) {
    ReleaseLog table_log;
    tarn::result<tarn::htable> t = small_options().data_free(LoggingRelease(&table_log)).build();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(t->add(std::to_string(i), datum(i)));
    std::vector<void *> mine;
    EXPECT_EQ(t->del("1", [&](void *d) { mine.push_back(d); }), status::ok);
    // The key is already gone, so the release is not called and mine keeps a single datum 1.
    EXPECT_EQ(t->del("1", [&](void *d) { mine.push_back(d); }), status::key_not_found);
    // With "1" deleted, the two oldest are "2" and "3", which leaves "4" for the plain delete
    // below.
    tarn::result<int> removed = t->del_oldest(2, [&](void *d) { mine.push_back(d); });
    EXPECT_EQ(removed.value_or(-1), 2);
    EXPECT_EQ(mine, (std::vector<void *>{datum(1), datum(2), datum(3)}));
    EXPECT_TRUE(table_log.released.empty());
    EXPECT_EQ(t->del("4"), status::ok);
    // Only the delete without a callable of its own reached data_free.
    EXPECT_EQ(table_log.released, std::vector<void *>{datum(4)});
}

TEST(CxxHtableCalls, NullFunctionPointerReleaseLeavesItToDataFree) {
    // As in C, a null release function means the table's own.
    ReleaseLog table_log;
    tarn::result<tarn::htable> t = small_options().data_free(LoggingRelease(&table_log)).build();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(t->add(std::to_string(i), datum(i)));
    // Typed as the C release function, so the calls below pass a release that is present but null.
    const TARN_htable_data_free_fn none = nullptr;
    EXPECT_EQ(t->del("1", none), status::ok);
    // Removes "2", the oldest once "1" is gone. "3" stays until the table is destroyed.
    EXPECT_EQ(t->del_oldest(1, none).value_or(-1), 1);
    EXPECT_EQ(table_log.released, (std::vector<void *>{datum(1), datum(2)}));
}

TEST(CxxHtableCalls, IterationsPassKeysAndHonourActions) {
    ReleaseLog log;
    tarn::result<tarn::htable> t = small_options().data_free(LoggingRelease(&log)).build();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(t->add(std::string("key") + std::to_string(i), datum(i)));
    // A set, because iterate promises no order here; iterate_bytime below is checked against an
    // ordered vector.
    std::set<std::string> seen;
    EXPECT_EQ(t->iterate([&](std::string_view key, void *) { seen.emplace(key); }), status::ok);
    EXPECT_EQ(seen, (std::set<std::string>{"key1", "key2", "key3", "key4"}));

    // Oldest first: remove the first, keep the second, stop at the third.
    std::vector<std::string> order;
    status s = t->iterate_bytime(tarn::time_order::oldest_first, [&](std::string_view key, void *) {
        // Copies the key, so the recorded text stays valid after its item is removed. The size
        // after this push is the number of the visit, which picks the action.
        order.emplace_back(key);
        if (order.size() == 1) return tarn::iter_action::remove;
        if (order.size() == 3) return tarn::iter_action::stop;
        return tarn::iter_action::keep;
    });
    // Ending early is reported as stopped, which tells it apart from a full walk that returns ok.
    EXPECT_EQ(s, status::stopped);
    EXPECT_EQ(order, (std::vector<std::string>{"key1", "key2", "key3"}));
    EXPECT_EQ(log.released, std::vector<void *>{datum(1)});
    // Four less the one removed; the item at which the walk stopped stays in the table.
    EXPECT_EQ(t->size(), 3u);
}

TEST(CxxHtableCalls, OversizedKeysAreRefusedBeforeTheLibrary) {
    tarn::result<tarn::htable> t = small_options().build();
    ASSERT_TRUE(t);
    const char byte = 'k';
    const tarn::bytes_view huge(&byte, std::size_t{1} << 32); // never read: refused by its length
    EXPECT_EQ(t->add(huge, nullptr).status(), status::invalid_argument);
    EXPECT_EQ(t->del(huge), status::invalid_argument);
    // search has no status to return, so a refused key looks the same as one that is absent.
    EXPECT_EQ(t->search(huge), nullptr);
    EXPECT_FALSE(t->with(huge, [](void *) {}));
    EXPECT_EQ(t->add("", nullptr).status(), status::empty_key);
    EXPECT_EQ(t->add(tarn::bytes_view(&byte, 1), nullptr).value_or(0), 1u);
    // The key added as one byte equals the string "k": only the bytes count, not the form they
    // were passed in.
    EXPECT_EQ(t->add("k", nullptr).status(), status::key_exists);
}

// A type of its own, so that EXPECT_THROW accepts just the exception thrown by the callable and
// not some other runtime_error.
struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

TEST(CxxHtableExceptions, WithRethrowsAfterTheLockIsReleased) {
    tarn::result<tarn::htable> t = small_options().build();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->add("k", nullptr));
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and select the other form of with().
    EXPECT_THROW((void)t->with("k", [](void *) -> int { throw Boom(); }), Boom);
    // The stripe lock was released: another thread can take it.
    cxx_test::Watchdog watchdog("a delete after a throwing with()");
    // A second thread is used because a recursive mutex would let its own holder through even if
    // it were still locked.
    std::thread other([&] { EXPECT_EQ(t->del("k"), status::ok); });
    other.join();
}

TEST(CxxHtableExceptions, ThrowingDataFreeStillRemovesAndRethrows) {
    int calls = 0;
    tarn::result<tarn::htable> t = small_options()
                                       .data_free([&](void *) {
                                           ++calls;
                                           throw Boom();
                                       })
                                       .build();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(t->add(std::to_string(i), datum(i)));
    // The item is unlinked although its release threw, and the exception reaches the caller of
    // del; the two checks below confirm the removal.
    EXPECT_THROW((void)t->del("1"), Boom);
    EXPECT_EQ(t->search("1"), nullptr);
    EXPECT_EQ(t->size(), 2u);
    t->reset(); // drops the exceptions and releases the rest
    // One call from del and two from the reset, so a throw for one datum does not keep the next
    // from being released.
    EXPECT_EQ(calls, 3);
}

TEST(CxxHtableExceptions, ThrowingExpireNotifyKeepsTheItem) {
    tarn::result<tarn::htable> t =
        small_options().limit(1).expire_notify([](void *, tarn::eviction_reason) -> bool { throw Boom(); }).build();
    ASSERT_TRUE(t);
    int a = 0, b = 0;
    ASSERT_TRUE(t->add("a", &a));
    // Adding "b" to a table limited to 1 asks about evicting "a". The throw counts as a refusal,
    // so the add fails and "a" stays.
    EXPECT_THROW((void)t->add("b", &b), Boom);
    std::vector<void *> stored;
    EXPECT_EQ(t->iterate([&](std::string_view, void *d) { stored.push_back(d); }), status::ok);
    // Shows both halves at once: "a" was not evicted and "b" was not stored.
    EXPECT_EQ(stored, std::vector<void *>{&a});
}

TEST(CxxHtableExceptions, ThrowingIterationCallablesStopTheWalk) {
    tarn::result<tarn::htable> t = small_options().build();
    ASSERT_TRUE(t);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(t->add(std::to_string(i), nullptr));
    int calls = 0;
    // This lambda returns void, so it also covers the form without actions; the one below must
    // name iter_action as its return type.
    EXPECT_THROW((void)t->iterate([&](std::string_view, void *) {
        ++calls;
        throw Boom();
    }),
                 Boom);
    // Five items are stored, so 1 means the walk ended at the throw instead of going on and
    // rethrowing at the end.
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_THROW((void)t->iterate_bytime(tarn::time_order::newest_first,
                                         [&](std::string_view, void *) -> tarn::iter_action {
                                             ++calls;
                                             throw Boom();
                                         }),
                 Boom);
    EXPECT_EQ(calls, 1);
    // A throw stops the walk without acting as a remove.
    EXPECT_EQ(t->size(), 5u);
}

// Table A's data_free deletes from table B: B's own data_free must get B's datum, and A's
// callable must be the one reached again once the nested call returns.
TEST(CxxHtableScope, NestedCallsReachEachTablesOwnCallables) {
    // The log and table B come before table A because A's callable uses B; destruction in reverse
    // order then ends A first.
    ReleaseLog b_log;
    tarn::result<tarn::htable> b = small_options().data_free(LoggingRelease(&b_log)).build();
    ASSERT_TRUE(b);
    std::vector<void *> a_released;
    tarn::result<tarn::htable> a = small_options()
                                       .data_free([&](void *d) {
                                           // The datum doubles as the key in B: datum 2 of A
                                           // deletes "2" from B, which releases datum 102.
                                           EXPECT_EQ(b->del(std::to_string(slots_of(d))), status::ok);
                                           a_released.push_back(d);
                                       })
                                       .build();
    ASSERT_TRUE(a);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(a->add(std::to_string(i), datum(i)));
        // The offset of 100 keeps the two tables' data distinct, so a datum sent to the wrong
        // callable would show in the sets below.
        ASSERT_TRUE(b->add(std::to_string(i), datum(100 + i)));
    }
    a->reset();
    std::multiset<void *> a_set(a_released.begin(), a_released.end());
    std::multiset<void *> b_set(b_log.released.begin(), b_log.released.end());
    EXPECT_EQ(a_set, (std::multiset<void *>{datum(1), datum(2), datum(3)}));
    EXPECT_EQ(b_set, (std::multiset<void *>{datum(101), datum(102), datum(103)}));
}

// Inside table A's callable, a C call made straight on table B's handle runs no callable,
// as anywhere outside an owner's method: B's datum reaches neither table's data_free.
TEST(CxxHtableScope, DirectCCallsInsideACallableRunNoCallable) {
    ReleaseLog a_log, b_log;
    tarn::result<tarn::htable> a = small_options().data_free(LoggingRelease(&a_log)).build();
    tarn::result<tarn::htable> b = small_options().data_free(LoggingRelease(&b_log)).build();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->add("k", datum(1)));
    ASSERT_TRUE(b->add("k", datum(2)));
    ASSERT_TRUE(b->add("j", datum(3)));
    (void)a->with("k", [&](void *) { EXPECT_EQ(TARN_htable_del(b->native_handle(), "k", 1, nullptr), 0); });
    EXPECT_EQ(a->del("k", [&](void *) { EXPECT_EQ(TARN_htable_del(b->native_handle(), "j", 1, nullptr), 0); }),
              status::ok);
    // A's own datum went to the callable passed to del, which ignores it, so this log stays empty
    // as well.
    EXPECT_TRUE(a_log.released.empty());
    EXPECT_TRUE(b_log.released.empty());
}

TEST(CxxHtableScope, ThreadsShareTheKeptCallables) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // Atomic because the callables run on several threads at once. Relaxed order suffices, as the
    // totals are read only after the joins.
    std::atomic<int> released{0}, asked{0};
    tarn::result<tarn::htable> t = tarn::htable::options()
                                       .slots(1024)
                                       .locks(16)
                                       .limit(kThreads * kPerThread / 2)
                                       .screen_print(false)
                                       .data_free([&](void *) { released.fetch_add(1, std::memory_order_relaxed); })
                                       .expire_notify([&](void *, tarn::eviction_reason) {
                                           asked.fetch_add(1, std::memory_order_relaxed);
                                           return true;
                                       })
                                       .build();
    ASSERT_TRUE(t);
    cxx_test::Watchdog watchdog("threads adding, reading and deleting");
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            for (int i = 0; i < kPerThread; ++i) {
                // Holds the thread's number, as in "3:17", so no two threads add the same key.
                const std::string key = std::to_string(id) + ":" + std::to_string(i);
                // Only accepted adds are counted, which keeps the comparison with released exact
                // even if one were refused.
                if (t->add(key, datum(i + 1))) added.fetch_add(1, std::memory_order_relaxed);
                (void)t->with(key, [](void *d) { return d; });
                // The result is ignored because the item may already have been evicted by another
                // thread's add.
                if (i % 3 == 0) (void)t->del(key);
            }
        });
    }
    // From here on no other thread touches the table, so the size and the counters are final.
    for (std::thread &th : threads) th.join();
    // Read before the reset, which empties the owner.
    const int left = static_cast<int>(t->size());
    t->reset();
    // Every datum that went in came out through data_free exactly once (counted, not
    // identified: data repeat across threads).
    EXPECT_EQ(released.load(std::memory_order_relaxed), added.load(std::memory_order_relaxed));
    // With 8000 adds and 667 deletes per thread, 8000 - 2668 = 5332 items would remain without
    // eviction. That is over the limit of 4000, so expire_notify must have been asked.
    EXPECT_GE(asked.load(std::memory_order_relaxed), 1);
    EXPECT_LE(left, kThreads * kPerThread / 2);
}

} // namespace
