// List queue on one thread: orders at both ends, the element limit, buffer
// lengths, argument checks, the test-and-take, status texts, destroy and the
// allocation failure of a join. Each behaviour runs on a queue with and without
// locking, which must agree wherever neither waits.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TARN_lqueue.h"
#include "queue_status_cases.h"

// A join of an impossible size must come back as a null malloc, not a sanitizer
// abort, so that the library's -4 path is what gets tested.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// ThreadSanitizer's runtime looks this hook up by its exact name as it starts, so it needs C
// linkage and must stay outside the unnamed namespace.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using queue_test::kStatusCases;
using queue_test::QueueStatusText;
using JoinFn = int (*)(TARN_lqueue_handle *, const void *, int64_t);
using GetFn = int (*)(TARN_lqueue_handle *, void *, int64_t *);

// Passes the bytes without a terminating zero, so lengths in the tests are those of the text
// itself. The default form adds at the tail, so a row of plain Join calls leaves the elements in
// call order from front to back.
int Join(TARN_lqueue_handle *q, const std::string &s, JoinFn join = TARN_lqueue_try_join_tail) {
    return join(q, s.data(), static_cast<int64_t>(s.size()));
}

// The element a get or read gives, or "rc=N" when it fails.
std::string Take(TARN_lqueue_handle *q, GetFn get = TARN_lqueue_try_get_head, int64_t size = 64) {
    std::string buf(static_cast<size_t>(size), '\0');
    // In: the room in buf. Out, on success: the element's length, which may be shorter.
    int64_t len = size;
    int rc = get(q, buf.data(), &len);
    // Turning the code into text lets one comparison check both the status and the bytes; a
    // refused call shows up as "rc=-5" where an element was expected.
    if (rc != 0) return "rc=" + std::to_string(rc);
    buf.resize(static_cast<size_t>(len));
    return buf;
}

// With one thread nothing changes between the calls, so the plain and the _exactly queries must
// give the same numbers. mem counts the bytes of the elements alone: "0123456789" and "abcde" make
// 15.
void ExpectSizes(TARN_lqueue_handle *q, int64_t count, int64_t mem) {
    EXPECT_EQ(TARN_lqueue_get_count(q), count);
    EXPECT_EQ(TARN_lqueue_get_count_exactly(q), count);
    EXPECT_EQ(TARN_lqueue_get_mem_used(q), mem);
    EXPECT_EQ(TARN_lqueue_get_mem_used_exactly(q), mem);
}

// Parameter: the thread_safe argument of create.
class LqueueOps : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { Remake(0); }
    // A test that destroys the queue itself must set q_ to null, or this would destroy it a second
    // time. Destroying null does nothing.
    void TearDown() override { TARN_lqueue_destroy(q_, nullptr, nullptr); }
    // Replaces the queue, dropping whatever the old one still holds. The first call comes from
    // SetUp with q_ still null.
    void Remake(int64_t max_elem_num) {
        TARN_lqueue_destroy(q_, nullptr, nullptr);
        q_ = TARN_lqueue_create(GetParam(), max_elem_num);
        ASSERT_NE(q_, nullptr);
    }
    TARN_lqueue_handle *q_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Locking, LqueueOps, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "ThreadSafe" : "Unlocked"; });

TEST_P(LqueueOps, FreshQueueIsEmpty) { ExpectSizes(q_, 0, 0); }

TEST_P(LqueueOps, CountAndMemUsedFollowJoinsAndGets) {
    ASSERT_EQ(Join(q_, "0123456789"), 0);
    ASSERT_EQ(Join(q_, "abcde"), 0);
    ExpectSizes(q_, 2, 15);
    EXPECT_EQ(Take(q_), "0123456789");
    ExpectSizes(q_, 1, 5);
    EXPECT_EQ(Take(q_, TARN_lqueue_try_read_head), "abcde"); // a read removes nothing
    ExpectSizes(q_, 1, 5);
}

// One pairing of a join form with a get form; name only labels the trace when a case fails.
struct OrderCase {
    const char *name;
    JoinFn join;
    GetFn get;
    const char *expected; // what three gets return after joining a, b, c
};

// All cases share one queue, so each has to leave it empty for the next; the size check at the end
// of the loop makes sure of that. The waiting forms have nothing to wait for here: there is no
// limit, and each get finds an element.
TEST_P(LqueueOps, EveryJoinAndGetFormKeepsItsEnd) {
    const OrderCase cases[] = {
        {"join_head/get_head", TARN_lqueue_join_head, TARN_lqueue_get_head, "cba"},
        {"try_join_head/try_get_head", TARN_lqueue_try_join_head, TARN_lqueue_try_get_head, "cba"},
        {"join_tail/get_head", TARN_lqueue_join_tail, TARN_lqueue_get_head, "abc"},
        {"try_join_tail/try_get_head", TARN_lqueue_try_join_tail, TARN_lqueue_try_get_head, "abc"},
        {"join_tail/get_tail", TARN_lqueue_join_tail, TARN_lqueue_get_tail, "cba"},
        {"try_join_tail/try_get_tail", TARN_lqueue_try_join_tail, TARN_lqueue_try_get_tail, "cba"},
        {"join_head/get_tail", TARN_lqueue_join_head, TARN_lqueue_get_tail, "abc"},
        {"try_join_head/try_get_tail", TARN_lqueue_try_join_head, TARN_lqueue_try_get_tail, "abc"},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Joining at the head puts c in front, so the queue reads c, b, a and gets from the head
        // return "cba", while gets from the tail return "abc".
        for (const char *s : {"a", "b", "c"}) ASSERT_EQ(Join(q_, s, c.join), 0);
        std::string got;
        for (int i = 0; i < 3; ++i) got += Take(q_, c.get);
        EXPECT_EQ(got, c.expected);
        ExpectSizes(q_, 0, 0);
    }
}

// Lengths up to 300 bytes reach every size class of the element blocks that a
// queue keeps for reuse, and the exact-size blocks beyond them.
TEST_P(LqueueOps, MixedOperationsMatchADequeModel) {
    // Larger than the longest element, 300 bytes, so no get or read in this test is refused for a
    // short buffer.
    constexpr int64_t kBuf = 512;
    // A fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
    std::mt19937 rng(7);
    std::deque<std::string> model;
    int64_t mem = 0;
    auto accept_even = [](const void *, int64_t len, void *) { return static_cast<int>(len % 2 == 0); };
    // Mirrors a removal in the model. The size is subtracted before the pop, because s refers to
    // the string that the pop destroys.
    auto drop = [&](bool front) {
        const std::string &s = front ? model.front() : model.back();
        mem -= static_cast<int64_t>(s.size());
        front ? model.pop_front() : model.pop_back();
    };
    // The mix changes every 200 steps and repeats after 600: steps 0 to 199 draw from all six
    // operations, 200 to 399 only join, and 400 to 599 only get, read or detect.
    for (int i = 0; i < 4000; ++i) {
        std::string s(1 + rng() % 300, static_cast<char>('A' + i % 26));
        // The two ends carry the step number, so mixed-up or cut elements differ from the model:
        // step 1000 is 0x3E8, giving 0xE8 first and 0x03 last. With a length of 1 both writes hit
        // the same byte and the second one stays.
        s[0] = static_cast<char>(i);
        s.back() = static_cast<char>(i >> 8);
        // Runs of joins and of gets now and then, so that more blocks are kept than fit.
        unsigned op = (i / 200) % 3 == 1 ? rng() % 2 : (i / 200) % 3 == 2 ? 2 + rng() % 4 : rng() % 6;
        switch (op) {
            case 0:
            case 1:
                ASSERT_EQ(Join(q_, s, op == 0 ? TARN_lqueue_try_join_head : TARN_lqueue_join_tail), 0);
                op == 0 ? model.push_front(s) : model.push_back(s);
                mem += static_cast<int64_t>(s.size());
                break;
            case 2:
            case 3: {
                bool front = op == 2;
                std::string got = Take(q_, front ? TARN_lqueue_try_get_head : TARN_lqueue_try_get_tail, kBuf);
                if (model.empty()) {
                    ASSERT_EQ(got, "rc=-5");
                } else {
                    // Compared before drop, which removes this very element from the model.
                    ASSERT_EQ(got, front ? model.front() : model.back());
                    drop(front);
                }
                break;
            }
            case 4:
                // A read leaves the element in place, so the model is not touched.
                ASSERT_EQ(Take(q_, TARN_lqueue_try_read_head, kBuf), model.empty() ? "rc=-5" : model.front());
                break;
            case 5: {
                char buf[kBuf];
                int64_t len = kBuf;
                int rc = TARN_lqueue_detect_get_head(q_, accept_even, buf, &len, nullptr);
                // 0 says only that there was a front element to show to the callback, not that it
                // was taken. Whether buf and len were filled follows from the parity of the
                // model's front.
                ASSERT_EQ(rc, model.empty() ? -5 : 0);
                if (!model.empty() && model.front().size() % 2 == 0) {
                    ASSERT_EQ(std::string(buf, static_cast<size_t>(len)), model.front());
                    drop(true);
                }
                break;
            }
        }
        // Checked after every step, so a wrong count or byte total is reported at the operation
        // that caused it.
        ASSERT_EQ(TARN_lqueue_get_count(q_), static_cast<int64_t>(model.size()));
        ASSERT_EQ(TARN_lqueue_get_mem_used(q_), mem);
    }
}

// With a limit of 2, two joins fit and a third gets -3 at either end. One get frees one place, "y"
// fills it, and "z" is refused again.
TEST_P(LqueueOps, LimitRefusesJoinsUntilAnElementLeaves) {
    for (int64_t max : {1, 2}) {
        SCOPED_TRACE(max);
        Remake(max);
        for (int64_t i = 0; i < max; ++i) ASSERT_EQ(Join(q_, "x"), 0);
        EXPECT_EQ(Join(q_, "y", TARN_lqueue_try_join_tail), -3);
        EXPECT_EQ(Join(q_, "y", TARN_lqueue_try_join_head), -3);
        // Each element is one byte long, so the count and the bytes used are both max.
        ExpectSizes(q_, max, max);
        EXPECT_EQ(Take(q_), "x");
        EXPECT_EQ(Join(q_, "y"), 0);
        EXPECT_EQ(Join(q_, "z"), -3);
    }
}

TEST_P(LqueueOps, ZeroLimitNeverRefusesAndNegativeLimitAlwaysDoes) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Join(q_, "e"), 0);
    ExpectSizes(q_, 1000, 1000);
    // A negative limit refuses even the first join on an empty queue; only 0 means no limit.
    Remake(-1);
    EXPECT_EQ(Join(q_, "e", TARN_lqueue_try_join_tail), -3);
    EXPECT_EQ(Join(q_, "e", TARN_lqueue_try_join_head), -3);
    ExpectSizes(q_, 0, 0);
}

TEST_P(LqueueOps, BufferOfExactLengthFitsAndOneByteShortIsRefused) {
    ASSERT_EQ(Join(q_, "12345"), 0);
    EXPECT_EQ(Take(q_, TARN_lqueue_try_read_head, 5), "12345");
    // A short buffer gives -6 from the gets but -2 from the reads. The refused element stays
    // queued, which the last get with room for exactly 5 bytes relies on.
    EXPECT_EQ(Take(q_, TARN_lqueue_try_get_head, 4), "rc=-6");
    EXPECT_EQ(Take(q_, TARN_lqueue_try_get_tail, 4), "rc=-6");
    EXPECT_EQ(Take(q_, TARN_lqueue_try_read_head, 4), "rc=-2");
    // Called directly, because Take does not show what became of the length after a failure.
    char buf[8];
    int64_t len = 4;
    EXPECT_EQ(TARN_lqueue_try_get_head(q_, buf, &len), -6);
    EXPECT_EQ(TARN_lqueue_try_read_head(q_, buf, &len), -2);
    EXPECT_EQ(len, 4); // refusals leave *data_len alone
    ExpectSizes(q_, 1, 5);
    EXPECT_EQ(Take(q_, TARN_lqueue_try_get_head, 5), "12345");
}

TEST_P(LqueueOps, BadArgumentsAreRefusedAndChangeNothing) {
    char buf[8] = "abc";
    int64_t len = sizeof buf;
    // Zero is refused like a negative length, so an element has at least one byte.
    EXPECT_EQ(TARN_lqueue_try_join_tail(q_, buf, 0), -2);
    EXPECT_EQ(TARN_lqueue_join_head(q_, buf, -1), -2);
    EXPECT_EQ(TARN_lqueue_join_tail(q_, nullptr, 3), -2);
    ExpectSizes(q_, 0, 0);
    EXPECT_EQ(TARN_lqueue_try_read_head(q_, nullptr, nullptr), -5); // a read tests for an element first
    // From here on an element is present, so a read gets past its test for emptiness and the -2
    // comes from the bad argument.
    ASSERT_EQ(Join(q_, "abc"), 0);
    EXPECT_EQ(TARN_lqueue_try_get_head(q_, nullptr, &len), -2);
    EXPECT_EQ(TARN_lqueue_get_tail(q_, buf, nullptr), -2);
    EXPECT_EQ(TARN_lqueue_try_read_head(q_, nullptr, &len), -2);
    EXPECT_EQ(TARN_lqueue_read_head(q_, buf, nullptr), -2);
    auto accept = [](const void *, int64_t, void *) { return 1; };
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, nullptr, buf, &len, nullptr), -2);
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, accept, nullptr, &len, nullptr), -2);
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, accept, buf, nullptr, nullptr), -2);
    ExpectSizes(q_, 1, 3);
}

TEST(LqueueNullHandle, EveryCallRefusesANullQueue) {
    char buf[4] = "abc";
    int64_t len = sizeof buf;
    auto accept = [](const void *, int64_t, void *) { return 1; };
    for (JoinFn join :
         {TARN_lqueue_join_head, TARN_lqueue_try_join_head, TARN_lqueue_join_tail, TARN_lqueue_try_join_tail}) {
        EXPECT_EQ(join(nullptr, buf, 3), -2);
    }
    for (GetFn get : {TARN_lqueue_get_head, TARN_lqueue_try_get_head, TARN_lqueue_get_tail, TARN_lqueue_try_get_tail,
                      TARN_lqueue_read_head, TARN_lqueue_try_read_head}) {
        EXPECT_EQ(get(nullptr, buf, &len), -2);
    }
    EXPECT_EQ(TARN_lqueue_detect_get_head(nullptr, accept, buf, &len, nullptr), -2);
    for (auto query : {TARN_lqueue_get_count, TARN_lqueue_get_count_exactly, TARN_lqueue_get_mem_used,
                       TARN_lqueue_get_mem_used_exactly}) {
        // Cleared before each query, so that EINVAL must come from this call and not from the one
        // before.
        errno = 0;
        EXPECT_EQ(query(nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    TARN_lqueue_destroy(nullptr, nullptr, nullptr);
    // Still the size of buf: none of the refused gets, reads and detects above wrote to it.
    EXPECT_EQ(len, 4);
}

// Unlocked only: on a locking queue a waiting call could block this single thread, with no other
// thread to make room or add an element.
TEST(LqueueUnlocked, WaitingFormsReturnAtOnce) {
    TARN_lqueue_handle *q = TARN_lqueue_create(0, 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(Take(q, TARN_lqueue_get_head), "rc=-5");
    EXPECT_EQ(Take(q, TARN_lqueue_get_tail), "rc=-5");
    EXPECT_EQ(Take(q, TARN_lqueue_read_head), "rc=-1"); // the waiting read reports any failed admission as -1
    ASSERT_EQ(Join(q, "a", TARN_lqueue_join_tail), 0);
    EXPECT_EQ(Join(q, "b", TARN_lqueue_join_tail), -3);
    EXPECT_EQ(Join(q, "b", TARN_lqueue_join_head), -3);
    // The read leaves "a" in the queue, so the destroy below still has an element to free.
    EXPECT_EQ(Take(q, TARN_lqueue_read_head), "a");
    TARN_lqueue_destroy(q, nullptr, nullptr);
}

TEST_P(LqueueOps, EmptyQueueGivesEmptyToEveryTryForm) {
    EXPECT_EQ(Take(q_, TARN_lqueue_try_get_head), "rc=-5");
    EXPECT_EQ(Take(q_, TARN_lqueue_try_get_tail), "rc=-5");
    EXPECT_EQ(Take(q_, TARN_lqueue_try_read_head), "rc=-5");
    int calls = 0;
    // Counts through arg and would accept, since the count it returns is not zero. The checks
    // below show that an empty queue never calls it.
    auto count_calls = [](const void *, int64_t, void *arg) { return ++*static_cast<int *>(arg); };
    char buf[4];
    int64_t len = -1;
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, count_calls, buf, &len, &calls), -5);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(len, -1);
}

// answer is what the callback returns; seen keeps a copy of the bytes and the arg pointer of each
// call, to be checked after the element has left the queue.
struct DetectLog {
    int answer;
    std::vector<std::pair<std::string, void *>> seen;
};

int RecordingDetect(const void *data, int64_t len, void *arg) {
    auto *log = static_cast<DetectLog *>(arg);
    log->seen.emplace_back(std::string(static_cast<const char *>(data), static_cast<size_t>(len)), arg);
    return log->answer;
}

TEST_P(LqueueOps, DetectTakesTheFrontOnlyWhenTheCallbackAccepts) {
    ASSERT_EQ(Join(q_, "front"), 0);
    ASSERT_EQ(Join(q_, "back"), 0);
    DetectLog log{0, {}};
    char buf[16];
    // An impossible length, so any write to it shows. It does no harm as a buffer size, since a
    // declined element is not measured against the buffer.
    int64_t len = -1;
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, RecordingDetect, buf, &len, &log), 0);
    EXPECT_EQ(len, -1); // left: *data_len is not written
    ExpectSizes(q_, 2, 9);

    log.answer = 1;
    // Now the size matters: an accepted element is copied, so len must state the real room.
    len = sizeof buf;
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, RecordingDetect, buf, &len, &log), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "front");
    ExpectSizes(q_, 1, 4);
    // One callback for each detect call, both on the front element; after the first refusal "back"
    // was not offered instead.
    ASSERT_EQ(log.seen.size(), 2u);
    for (const auto &[data, arg] : log.seen) {
        EXPECT_EQ(data, "front");
        EXPECT_EQ(arg, &log);
    }
}

// The callback's yes does not override the length check: 5 bytes do not fit in 4, so the element
// stays, and a later call with room for 5 takes it.
TEST_P(LqueueOps, DetectRefusesAnAcceptedElementLongerThanTheBuffer) {
    ASSERT_EQ(Join(q_, "12345"), 0);
    DetectLog log{1, {}};
    char buf[8] = "-------";
    int64_t len = 4;
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, RecordingDetect, buf, &len, &log), -6);
    EXPECT_EQ(len, 4);
    EXPECT_STREQ(buf, "-------"); // nothing written past or into the short buffer
    ExpectSizes(q_, 1, 5);
    len = 5;
    EXPECT_EQ(TARN_lqueue_detect_get_head(q_, RecordingDetect, buf, &len, &log), 0);
    EXPECT_EQ(std::string(buf, 5), "12345");
    EXPECT_EQ(len, 5);
    ExpectSizes(q_, 0, 0);
}

TEST_P(LqueueOps, JoinThatCannotAllocateReportsMemoryFullAndChangesNothing) {
    ASSERT_EQ(Join(q_, "kept"), 0);
    char byte = 'x'; // never read: the copy cannot be allocated
    // Adding anything to INT64_MAX leaves the range of int64_t, while INT64_MAX - 64 has room for
    // 64 more; both must end in -4, one at each end of the queue.
    EXPECT_EQ(TARN_lqueue_try_join_tail(q_, &byte, INT64_MAX), -4);
    EXPECT_EQ(TARN_lqueue_join_head(q_, &byte, INT64_MAX - 64), -4);
    ExpectSizes(q_, 1, 4); // the _exactly forms would hang on a mutex left held
    // The queue still works after the failures, and neither end holds a trace of them: "kept"
    // comes out first and "next" right after it.
    EXPECT_EQ(Join(q_, "next"), 0);
    EXPECT_EQ(Take(q_), "kept");
    EXPECT_EQ(Take(q_), "next");
}

struct Released {
    std::string data;
    int64_t len;
    void *arg;
};

// Copies the bytes, so the record does not depend on the element's memory once the callback has
// returned.
void RecordRelease(void *data, int64_t len, void *arg) {
    auto *out = static_cast<std::vector<Released> *>(arg);
    out->push_back({std::string(static_cast<char *>(data), static_cast<size_t>(len)), len, arg});
}

// The joins run in a different order from the queue: "a" goes in second but at the head. The
// lengths 1, 2 and 3 then match the position plus one.
TEST_P(LqueueOps, DestroyReleasesEveryElementFrontToBack) {
    ASSERT_EQ(Join(q_, "bb", TARN_lqueue_try_join_tail), 0);
    ASSERT_EQ(Join(q_, "a", TARN_lqueue_try_join_head), 0);
    ASSERT_EQ(Join(q_, "ccc", TARN_lqueue_try_join_tail), 0);
    std::vector<Released> released;
    TARN_lqueue_destroy(q_, RecordRelease, &released);
    // TearDown then destroys null instead of the queue that is already gone.
    q_ = nullptr;
    ASSERT_EQ(released.size(), 3u);
    const char *expected[] = {"a", "bb", "ccc"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(released[i].data, expected[i]);
        EXPECT_EQ(released[i].len, static_cast<int64_t>(i + 1));
        EXPECT_EQ(released[i].arg, &released);
    }
}

TEST_P(LqueueOps, DestroyWithoutCallbackFreesElements) {
    // The leak checker of the sanitizer build fails this test if an element stays allocated.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Join(q_, std::string(static_cast<size_t>(i + 1), 'z')), 0);
    TARN_lqueue_destroy(q_, nullptr, nullptr);
    q_ = nullptr;
}

// Combines this library's strerror with each entry of the shared status table, giving one test for
// each entry.
INSTANTIATE_TEST_SUITE_P(Lqueue, QueueStatusText,
                         ::testing::Combine(::testing::Values(&TARN_lqueue_strerror),
                                            ::testing::ValuesIn(kStatusCases)),
                         queue_test::StatusCaseName);

// The string's content equals its own identifier, and the number at its end equals the integer
// constant, so a version change has to touch all of them together.
TEST(LqueueVersion, ConstantsHoldDateAndOwnName) {
    EXPECT_EQ(TARN_LIST_QUEUE_VERSION_INT, 20160308);
    EXPECT_STREQ(TARN_lqueue_version_VERSION_20160308, "TARN_lqueue_version_VERSION_20160308");
}

} // namespace
