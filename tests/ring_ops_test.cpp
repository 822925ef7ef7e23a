// Ring queue on one thread: options and lifecycle, the results of read, get and
// join in each mode, the storage of short, long and fixed-size elements, order
// across wraps, destroy's release callback, status texts and argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TARN_ring_queue.h"
#include "queue_status_cases.h"
#include "ring_test_hooks.h"
#include "ring_test_support.h"

using namespace ring_test;
using queue_test::kStatusCases;
using queue_test::QueueStatusText;
using Bytes = std::vector<unsigned char>;

// ---- Options and lifecycle ---------------------------------------------------

TEST(RingLifecycle, DefaultQueueIsThreadSafeAndHolds10000ElementsOfAnyLength) {
    // The Ring handle destroys its queue at the end of the test; the cases that destroy by hand
    // use a plain pointer or call release() first.
    Ring rq(TARN_ring_queue_born());
    ASSERT_NE(rq, nullptr);
    ASSERT_EQ(TARN_ring_queue_mature(rq.get()), 0);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
    // One element of 100000 bytes goes in first, and the loop then adds numbers 1 to 9999, so the
    // ring holds exactly 10000 when the next join is refused.
    EXPECT_EQ(join(rq.get(), element(0, 100000)), 0);
    for (int i = 1; i < 10000; ++i) ASSERT_EQ(join(rq.get(), element(i, 1)), 0) << i;
    EXPECT_EQ(join(rq.get(), element(0, 1)), -3);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 10000);
    // Thread-safe mode: a try_ form meets a held mutex.
    ASSERT_EQ(__TARN_rq_test_lock(rq.get()), 0);
    // The attempt comes from a second thread while this one holds the lock. It has to return -7 at
    // once; a get that waited for the mutex would hang the test at the join below.
    std::thread other([&] { EXPECT_EQ(try_get(rq.get()).first, -7); });
    // Joined before the unlock, so the attempt is certain to have run while the mutex was held.
    other.join();
    ASSERT_EQ(__TARN_rq_test_unlock(rq.get()), 0);
    EXPECT_EQ(try_get(rq.get(), 100000).second, element(0, 100000));
}

TEST(RingLifecycle, UnknownOptionIsRefusedAndChangesNothing) {
    Ring rq(TARN_ring_queue_born());
    // These ids match no option. A refused id must leave the queue unmatured and usable, which the
    // mature and join below confirm.
    for (int id : {4, -1, 100}) EXPECT_EQ(set_int(rq.get(), id, 1), -1) << id;
    ASSERT_EQ(TARN_ring_queue_mature(rq.get()), 0); // still the thread-safe default
    EXPECT_EQ(join(rq.get(), element(1, 3)), 0);
}

TEST(RingLifecycle, ConflictingModesPrintTheMessageAndLeaveTheQueueBorn) {
    Ring rq(TARN_ring_queue_born());
    // Only the lock-free flag is set here. The conflict arises because thread_safe is on by
    // default, as the expected message shows with its value 1.
    ASSERT_EQ(set_int(rq.get(), RQO_MULTI_THREAD_LOCK_FREE, 1), 0);
    // This message goes to stdout, unlike those of the argument checks, which are captured from
    // stderr.
    testing::internal::CaptureStdout();
    EXPECT_EQ(TARN_ring_queue_mature(rq.get()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[41mTARN_ring_queue opt conflict! thread_safe is 1, and  multi_thread_lock_free is:1!\033[0m\n");
    EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), "x", 1), -2); // not matured
    // Clearing one of the two flags ends the conflict, and the same queue then matures: a failed
    // mature can be retried.
    ASSERT_EQ(set_int(rq.get(), RQO_THREAD_SAFE, 0), 0);
    EXPECT_EQ(TARN_ring_queue_mature(rq.get()), 0);
}

// Every option value is read as an int: a shorter one is refused before it is
// read (the sanitizer build sees any read past the caller's byte).
TEST(RingLifecycle, OptionShorterThanAnIntIsRefusedAndChangesNothing) {
    Ring rq(TARN_ring_queue_born());
    // The capacity is set to 2 first so that a refused call that still stored its value would
    // show. With 5 stored, the third join below would succeed instead of giving -3.
    ASSERT_EQ(set_int(rq.get(), RQO_MAX_ELEMENT_NUM, 2), 0);
    const char one_byte = 5;
    const short two_bytes = 5;
    EXPECT_EQ(TARN_ring_queue_set_opt(rq.get(), RQO_MAX_ELEMENT_NUM, &one_byte, 1), -1);
    EXPECT_EQ(TARN_ring_queue_set_opt(rq.get(), RQO_MAX_ELEMENT_NUM, &two_bytes, sizeof two_bytes), -1);
    EXPECT_EQ(TARN_ring_queue_set_opt(rq.get(), RQO_THREAD_SAFE, &one_byte, 0), -1);
    // A negative length has to be compared as signed: converted to an unsigned size, -4 would
    // become a huge number and pass a test for being too short.
    EXPECT_EQ(TARN_ring_queue_set_opt(rq.get(), RQO_THREAD_SAFE, &one_byte, -4), -1);
    ASSERT_EQ(TARN_ring_queue_mature(rq.get()), 0);
    EXPECT_EQ(join(rq.get(), element(0, 4)), 0);
    EXPECT_EQ(join(rq.get(), element(1, 4)), 0);
    EXPECT_EQ(join(rq.get(), element(2, 4)), -3); // still a ring of two
}

// A ring that could hold nothing would keep every waiting join waiting for ever.
TEST(RingLifecycle, RingOfZeroElementsFailsMatureAndStaysBorn) {
    for (Mode mode : {Mode::thread_safe, Mode::lock_free, Mode::unsync}) {
        SCOPED_TRACE(mode_name(mode));
        // make_ring hides the failed queue behind a null result, so the steps are repeated by hand
        // below to look at the queue after its failed mature.
        EXPECT_EQ(make_ring(mode, 0), nullptr);
        Ring rq(TARN_ring_queue_born());
        // Both flags are written in each mode, because thread_safe starts switched on: lock_free
        // needs it off, and unsync needs both off.
        set_int(rq.get(), RQO_THREAD_SAFE, mode == Mode::thread_safe);
        set_int(rq.get(), RQO_MULTI_THREAD_LOCK_FREE, mode == Mode::lock_free);
        ASSERT_EQ(set_int(rq.get(), RQO_MAX_ELEMENT_NUM, 0), 0);
        EXPECT_EQ(TARN_ring_queue_mature(rq.get()), -1);
        EXPECT_EQ(TARN_ring_queue_join(rq.get(), "x", 1), -2); // not matured: refused, not waiting
        // A capacity of 1 is the smallest that works, and correcting the option is enough to
        // mature the same queue.
        ASSERT_EQ(set_int(rq.get(), RQO_MAX_ELEMENT_NUM, 1), 0);
        ASSERT_EQ(TARN_ring_queue_mature(rq.get()), 0);
        EXPECT_EQ(TARN_ring_queue_join(rq.get(), "x", 1), 0);
    }
}

TEST(RingLifecycle, OptionsAndMatureAreRefusedOnceMatured) {
    Ring rq = make_ring(Mode::unsync, 3);
    // A change that slipped through would show in the joins below: a capacity of 5 would admit the
    // fourth element.
    EXPECT_EQ(set_int(rq.get(), RQO_MAX_ELEMENT_NUM, 5), -1);
    EXPECT_EQ(set_int(rq.get(), RQO_THREAD_SAFE, 1), -1);
    EXPECT_EQ(TARN_ring_queue_mature(rq.get()), -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(join(rq.get(), element(i, 4)), 0);
    EXPECT_EQ(join(rq.get(), element(3, 4)), -3); // still 3, and unsynchronised
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 3);
}

TEST(RingLifecycle, BornQueueThatNeverMaturedIsDestroyedClean) {
    // Held as a plain pointer because the test destroys it itself; a Ring would destroy it a
    // second time.
    TARN_ring_queue_head *rq = TARN_ring_queue_born();
    ASSERT_NE(rq, nullptr);
    TARN_ring_queue_destroy(rq, nullptr, nullptr);
    // A null queue must be accepted too; the test passes if the call simply returns.
    TARN_ring_queue_destroy(nullptr, nullptr, nullptr);
}

TEST(RingLifecycle, MatureThatCannotAllocateLeavesTheQueueBorn) {
    for (int failing : {1, 2}) { // the slots; with fixed-size storage also the buffers
        Ring rq(TARN_ring_queue_born());
        // 32 is above the 8 bytes up to which the size option still means variable storage, so
        // mature has element buffers to allocate as well as slots.
        set_int(rq.get(), RQO_FIXED_ELEMENT_SIZE, 32);
        __TARN_rq_test_fail_next_allocs(failing);
        EXPECT_EQ(TARN_ring_queue_mature(rq.get()), -1);
        // Ends the injected failures, so the second mature on the same queue can allocate and
        // succeed.
        __TARN_rq_test_fail_next_allocs(0);
        EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), "x", 1), -2);
        EXPECT_EQ(TARN_ring_queue_mature(rq.get()), 0);
        EXPECT_EQ(TARN_ring_queue_try_join(rq.get(), "x", 1), 0);
    }
    Ring huge(TARN_ring_queue_born()); // (2^32 slots) x (2^32-byte buffers) overflows
    set_int(huge.get(), RQO_MAX_ELEMENT_NUM, -1);
    set_int(huge.get(), RQO_FIXED_ELEMENT_SIZE, -1);
    EXPECT_EQ(TARN_ring_queue_mature(huge.get()), -1);
}

// ---- Results of the operations, per mode ---------------------------------------

class RingOps : public testing::TestWithParam<Mode> {
  protected:
    // The mode comes from the test parameter, so each TEST_P body runs once per mode. An elem_size
    // of 0 selects variable-length storage.
    Ring make(int max_num, int elem_size = 0) { return make_ring(GetParam(), max_num, elem_size); }
};

// The mode's name becomes the suffix of the test name, so mode_name may return only characters
// that GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, RingOps, testing::Values(Mode::thread_safe, Mode::lock_free, Mode::unsync),
                         [](const auto &info) { return std::string(mode_name(info.param)); });

TEST_P(RingOps, EmptyQueueGivesMinus5AndLeavesTheBufferAlone) {
    Ring rq = make(4);
    unsigned char buf[16] = {0xAA};
    // The length goes in as the buffer's capacity and comes out as the element's length. With
    // nothing to copy it must keep its 16.
    int len = sizeof buf;
    EXPECT_EQ(TARN_ring_queue_try_get(rq.get(), buf, &len), -5);
    EXPECT_EQ(TARN_ring_queue_try_read(rq.get(), buf, &len), -5);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

TEST_P(RingOps, ReadCopiesTheOldestAndLeavesItQueued) {
    Ring rq = make(4);
    ASSERT_EQ(join(rq.get(), element(1, 5)), 0);
    ASSERT_EQ(join(rq.get(), element(2, 5)), 0);
    // The second pass must see the same element and the same count, which shows that the first
    // read removed nothing.
    for (int i = 0; i < 2; ++i) {
        // The buffer holds exactly 5 bytes although len claims 64, so the call must write no more
        // than the element's own length.
        Bytes buf(5);
        int len = 64; // larger than the element: set to its length
        ASSERT_EQ(TARN_ring_queue_try_read(rq.get(), buf.data(), &len), 0);
        EXPECT_EQ(len, 5);
        EXPECT_EQ(buf, element(1, 5));
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 2);
    }
    EXPECT_EQ(try_get(rq.get()).second, element(1, 5));
    EXPECT_EQ(try_get(rq.get()).second, element(2, 5));
}

TEST_P(RingOps, ShortBufferGivesMinus6AndTheElementStays) {
    // Elements of up to 8 bytes lie in the slot and longer ones in an allocated copy, so 8 and 9
    // test either side of that boundary.
    for (size_t size : {size_t{4}, size_t{8}, size_t{9}, size_t{200}}) {
        Ring rq = make(4);
        ASSERT_EQ(join(rq.get(), element(7, size)), 0);
        Bytes buf(size, 0xEE);
        // One byte too few, for instance 199 for the element of 200. The refusal must copy
        // nothing, not even the part that would fit, and must not report the needed length through
        // len.
        int len = static_cast<int>(size) - 1;
        EXPECT_EQ(TARN_ring_queue_try_get(rq.get(), buf.data(), &len), -6);
        EXPECT_EQ(TARN_ring_queue_try_read(rq.get(), buf.data(), &len), -6);
        EXPECT_EQ(len, static_cast<int>(size) - 1);
        EXPECT_EQ(buf, Bytes(size, 0xEE));
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
        // A buffer of exactly the element's length is enough, and the refused calls have not used
        // the element up.
        len = static_cast<int>(size);
        EXPECT_EQ(TARN_ring_queue_get(rq.get(), buf.data(), &len), 0);
        EXPECT_EQ(len, static_cast<int>(size));
        EXPECT_EQ(buf, element(7, size));
    }
}

TEST_P(RingOps, FullQueueGivesMinus3AtExactlyMaxNum) {
    for (int max_num : {1, 2, 10}) {
        Ring rq = make(max_num);
        for (int i = 0; i < max_num; ++i) ASSERT_EQ(join(rq.get(), element(i, 12)), 0) << max_num;
        EXPECT_EQ(join(rq.get(), element(99, 12)), -3) << max_num;
        // The limit counts elements, not bytes: a 2-byte element is refused just like the 12-byte
        // one.
        EXPECT_EQ(join(rq.get(), element(99, 2)), -3) << max_num;
        EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), max_num);
        for (int i = 0; i < max_num; ++i) EXPECT_EQ(try_get(rq.get()).second, element(i, 12));
        EXPECT_EQ(try_get(rq.get()).first, -5);
    }
}

TEST_P(RingOps, ElementsOf1_8_9And200BytesComeOutByteForByteInOrder) {
    Ring rq = make(8);
    const size_t sizes[] = {1, 8, 9, 200};
    for (size_t i = 0; i < 4; ++i) ASSERT_EQ(join(rq.get(), element(i, sizes[i])), 0);
    for (size_t i = 0; i < 4; ++i) {
        auto [rc, bytes] = try_get(rq.get());
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(bytes, element(i, sizes[i])) << sizes[i];
    }
}

// Short elements are copied in a few overlapping moves whose widths depend on the
// length: every length up to past the largest of them must come out exact, with
// the caller's bytes after it untouched, in variable and in fixed-size storage.
TEST_P(RingOps, EveryLengthUpTo80ComesOutExactAndNothingPastItIsWritten) {
    constexpr int kMaxLen = 80;
    // 0 gives variable storage. 80 gives fixed slots that the longest element fills exactly.
    for (int elem_size : {0, kMaxLen}) {
        Ring rq = make(3, elem_size);
        for (int len = 1; len <= kMaxLen; ++len) {
            ASSERT_EQ(join(rq.get(), element(len, len)), 0);
            // The buffer is 96 bytes and its full size is passed as capacity, so the capacity
            // cannot hide an overrun. For length 5, bytes 0 to 4 must match the element and bytes
            // 5 to 95 must still be 0xEE.
            Bytes buf(kMaxLen + 16, 0xEE);
            int got = static_cast<int>(buf.size());
            ASSERT_EQ(TARN_ring_queue_try_get(rq.get(), buf.data(), &got), 0);
            ASSERT_EQ(got, len);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), element(len, len)) << "length " << len;
            EXPECT_EQ(Bytes(buf.begin() + len, buf.end()), Bytes(buf.size() - len, 0xEE)) << "length " << len;
        }
    }
}

TEST_P(RingOps, OrderHoldsAcrossManyWraps) {
    const int max_num = 7;
    Ring rq = make(max_num);
    // The two totals also serve as sequence numbers. An element's bytes and length follow from its
    // number, so the expected value is rebuilt at the take and nothing needs storing.
    uint64_t joined = 0, taken = 0;
    for (int round = 0; round < 200; ++round) {
        // Fill a varying part of the ring so that full and empty meet at every slot.
        const int fill = 1 + round % max_num;
        // The count is tested before each join, so fill is an upper bound. In round 6 it is 7, but
        // 4 elements are still queued, so only 3 go in.
        for (int i = 0; i < fill && TARN_ring_queue_get_count(rq.get()) < max_num; ++i, ++joined)
            ASSERT_EQ(join(rq.get(), element(joined, mixed_length(joined))), 0);
        // The step of 3 puts the drains out of phase with the fills: 1, 4, 7, 3, 6, 2, 5 against 1
        // to 7. The count after rounds 0 to 6 is therefore 0, 0, 0, 1, 0, 4, 2.
        const int drain = 1 + (round * 3) % max_num;
        for (int i = 0; i < drain && taken < joined; ++i, ++taken) {
            auto [rc, bytes] = try_get(rq.get());
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(bytes, element(taken, mixed_length(taken))) << taken;
        }
        ASSERT_EQ(TARN_ring_queue_get_count(rq.get()), static_cast<int>(joined - taken));
    }
    // Makes sure the loop really moved elements: more than 70, which is ten times the capacity.
    EXPECT_GT(joined, 10u * max_num);
}

TEST_P(RingOps, FixedSizeStorageRefusesLongerElements) {
    Ring rq = make(4, 16);
    // One byte over the slot size gives -6, the same code a get returns for a short buffer, and
    // the refused join must not count as an element.
    EXPECT_EQ(join(rq.get(), element(1, 17)), -6);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
    ASSERT_EQ(join(rq.get(), element(2, 16)), 0);
    ASSERT_EQ(join(rq.get(), element(3, 5)), 0);
    Bytes buf(16);
    int len = 15;
    EXPECT_EQ(TARN_ring_queue_try_read(rq.get(), buf.data(), &len), -6);
    EXPECT_EQ(try_get(rq.get(), 16).second, element(2, 16));
    // A fixed slot keeps the length of what was joined: 5 comes back, not the slot's 16.
    auto [rc, five] = try_get(rq.get(), 16);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(five, element(3, 5));
}

TEST_P(RingOps, ElementSizeUpTo8MeansVariableStorage) {
    Ring rq = make(4, 8);
    // With a real fixed size of 8 this join of 100 bytes would give -6.
    ASSERT_EQ(join(rq.get(), element(5, 100)), 0);
    EXPECT_EQ(try_get(rq.get()).second, element(5, 100));
}

TEST_P(RingOps, JoinWhoseCopyCannotBeAllocatedGivesMinus4AndChangesNothing) {
    Ring rq = make(4);
    ASSERT_EQ(join(rq.get(), element(1, 3)), 0);
    __TARN_rq_test_fail_next_allocs(1);
    // Nine bytes is the shortest length that needs an allocated copy, so the injected failure
    // strikes this join.
    EXPECT_EQ(join(rq.get(), element(2, 9)), -4);
    __TARN_rq_test_fail_next_allocs(0);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 1);
    ASSERT_EQ(join(rq.get(), element(3, 9)), 0);
    // Elements 1 and 3 come out one after the other, so the failed join left no gap between them.
    EXPECT_EQ(try_get(rq.get()).second, element(1, 3));
    EXPECT_EQ(try_get(rq.get()).second, element(3, 9));
}

TEST_P(RingOps, UnmaturedOrNullArgumentsGiveMinus2WithAMessage) {
    // This queue stays unmatured for the "queue matured" cases, while rq is matured so that its
    // cases fail on their arguments alone.
    Ring born(TARN_ring_queue_born());
    Ring rq = make(4);
    char buf[8];
    int len = 8;
    using Call = std::tuple<std::function<int()>, const char *>;
    // Each call is paired with the condition text its message must contain. The "((void *)0)" is
    // NULL after macro expansion, so those texts depend on how the C headers define NULL. Several
    // calls are waiting forms and would hang here if they waited before checking.
    const Call calls[] = {
        {[&] { return TARN_ring_queue_read(nullptr, buf, &len); }, "rq_head && data && data_len"},
        {[&] { return TARN_ring_queue_try_read(rq.get(), nullptr, &len); }, "rq_head && data && data_len"},
        {[&] { return TARN_ring_queue_get(rq.get(), buf, nullptr); }, "rq_head && data && data_len"},
        {[&] { return TARN_ring_queue_try_get(born.get(), buf, &len); }, "queue matured"},
        {[&] { return TARN_ring_queue_join(rq.get(), nullptr, 1); }, "rq_head && data && (data_len > 0)"},
        {[&] { return TARN_ring_queue_try_join(rq.get(), buf, 0); }, "rq_head && data && (data_len > 0)"},
        {[&] { return TARN_ring_queue_join(rq.get(), buf, -5); }, "rq_head && data && (data_len > 0)"},
        {[&] { return TARN_ring_queue_join(born.get(), buf, 1); }, "queue matured"},
        {[&] { return TARN_ring_queue_set_opt(nullptr, RQO_THREAD_SAFE, &len, 4); }, "rq != ((void *)0)"},
        {[&] { return TARN_ring_queue_set_opt(born.get(), RQO_THREAD_SAFE, nullptr, 4); }, "opt_val != ((void *)0)"},
        {[&] { return TARN_ring_queue_mature(nullptr); }, "rq != ((void *)0)"},
        {[&] { return TARN_ring_queue_get_count(nullptr); }, "rq != ((void *)0)"},
        {[&] { return TARN_ring_queue_get_count(born.get()); }, "queue matured"},
    };
    for (const auto &[call, condition] : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(), -2) << condition;
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(condition), std::string::npos) << message;
        // The first newline must be the last character, so the message is a single finished line.
        // For an empty message both sides would equal npos; the check before this one rules that
        // case out.
        EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    }
    EXPECT_EQ(len, 8);
    EXPECT_EQ(TARN_ring_queue_get_count(rq.get()), 0);
}

// ---- Destroy ---------------------------------------------------------------------

struct Released {
    // Copies made inside the callback, so they can still be compared after destroy has freed the
    // queue.
    std::vector<Bytes> elements;
    std::vector<void *> args;
};

// Runs once per element still stored. The Released to fill arrives through cb_arg, and the
// callback copies len bytes without freeing data.
void record_release(void *data, int64_t len, void *cb_arg) {
    auto *released = static_cast<Released *>(cb_arg);
    const auto *bytes = static_cast<const unsigned char *>(data);
    released->elements.emplace_back(bytes, bytes + len);
    // Keeps the pointer received, so the test can check that each call was given the caller's own
    // argument.
    released->args.push_back(cb_arg);
}

TEST_P(RingOps, DestroyReleasesTheStoredElementsOldestFirst) {
    // In variable storage the lengths 1, 9 and 32 cover both an element in its slot and allocated
    // copies; in fixed storage, 32 fills its slot exactly.
    for (int elem_size : {0, 32}) {
        Ring rq = make(4, elem_size);
        // Wrap once first, so that the stored elements straddle the ring's start.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(join(rq.get(), element(100 + i, 2)), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(try_get(rq.get()).first, 0);
        const Bytes stored[] = {element(1, 1), element(2, 9), element(3, 32)};
        for (const Bytes &e : stored) ASSERT_EQ(join(rq.get(), e), 0);
        Released released;
        // release() gives up the Ring's ownership first, otherwise the queue would be destroyed
        // again when rq goes out of scope.
        TARN_ring_queue_destroy(rq.release(), record_release, &released);
        ASSERT_EQ(released.elements.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(released.elements[i], stored[i]);
            EXPECT_EQ(released.args[i], &released);
        }
    }
    Released none;
    // An empty ring must not call the callback at all.
    TARN_ring_queue_destroy(make(4).release(), record_release, &none);
    EXPECT_TRUE(none.elements.empty());
    Ring silent = make(4); // elements released without a callback (the leak check sees the rest)
    // At 50 bytes the element is an allocated copy, so there is memory beyond the ring itself to
    // free.
    ASSERT_EQ(join(silent.get(), element(1, 50)), 0);
}

// ---- Texts and version -----------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Ring, QueueStatusText,
                         ::testing::Combine(::testing::Values(&TARN_ring_queue_strerror),
                                            ::testing::ValuesIn(kStatusCases)),
                         queue_test::StatusCaseName);

TEST(RingVersion, ConstantsHoldDateAndOwnName) {
    EXPECT_EQ(TARN_RING_QUEUE_VERSION_INT, 20160708);
    EXPECT_STREQ(TARN_rqueue_version_VERSION_20160708, "TARN_rqueue_version_VERSION_20160708");
}
