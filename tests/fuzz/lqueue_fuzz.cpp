// List-queue fuzz target. The input chooses a queue (locked or not, element
// limit including none and negative) and a sequence of joins at both ends, gets
// at both ends, reads, test-and-takes, size queries and bad arguments, with
// buffers shorter, equal and longer than the element. A deque predicts every
// status, every byte copied out, every count and the elements destroy hands to
// its callback. One thread only: a waiting form is called only where it cannot
// wait (a locked queue that is full or empty gets the try_ form instead).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "TARN_lqueue.h"
#include "fuzz_check.h"

namespace {

// The deque's front stands for the queue's head. Each helper changes it only after the call's
// status has matched the prediction, so the model always describes the queue as the next call will
// find it.
struct Model {
    bool locked;
    int64_t limit;
    std::deque<std::string> q;

    // A limit of 0 means no limit. A negative limit makes even an empty queue full, since 0 >= -1
    // holds, so every join with valid arguments is then predicted to fail and the queue stays
    // empty.
    bool full() const { return limit != 0 && static_cast<int64_t>(q.size()) >= limit; }
    // Payload bytes only: two elements of 3 and 5 bytes must be reported as 8, with no overhead
    // for nodes.
    int64_t bytes() const {
        int64_t n = 0;
        for (auto &e : q) n += static_cast<int64_t>(e.size());
        return n;
    }
};

// Travels through the void pointer of the test-and-take call. It brings the salt in and takes out
// what the callback was shown and how often it ran.
struct Detect {
    uint8_t salt;
    std::string seen;
    int calls = 0;
};
// Called by both the callback and the model, so the two reach the same verdict. For "x" (byte 120)
// salt 0 gives 121 % 3 = 1, accepted, while salt 2 gives 123 % 3 = 0, refused.
bool accepts(const std::string &e, uint8_t salt) {
    return (e.size() + static_cast<unsigned char>(e[0]) + salt) % 3 != 0;
}
// Copies the element, because the comparison is made after the call has returned and the element
// may be gone by then. A non-zero result accepts it.
int detect_cb(const void *data, int64_t len, void *arg) {
    auto *d = static_cast<Detect *>(arg);
    d->seen.assign(static_cast<const char *>(data), static_cast<size_t>(len));
    ++d->calls;
    return accepts(d->seen, d->salt);
}

// Appends in the order destroy calls it, so comparing the finished vector with the model checks
// order as well as content.
void collect(void *data, int64_t len, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<char *>(data), static_cast<size_t>(len));
}

// A buffer length relative to the element it is meant for: shorter, exact or roomier.
int64_t buffer_for(FuzzedDataProvider &in, int64_t len) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return len > 0 ? len - 1 : 0;
        case 1:
            return len;
        default:
            // Reached for draws 2 and 3. It must not exceed the 64-byte buffers of the callers,
            // and it is roomier than the longest element, which join caps at 40 bytes.
            return 64;
    }
}

void take(TARN_lqueue_handle *q, Model &m, FuzzedDataProvider &in, bool head) {
    // True when the waiting form would return at once: an unlocked queue does not wait, and a
    // locked one has something to hand out.
    bool can_wait = !m.locked || !m.q.empty();
    bool try_form = !can_wait || in.ConsumeBool();
    // With no element to measure, 8 merely gives buffer_for a length to work from; the call must
    // report empty whatever capacity results.
    int64_t want_len = m.q.empty() ? 8 : static_cast<int64_t>(head ? m.q.front().size() : m.q.back().size());
    int64_t cap = buffer_for(in, want_len);
    std::vector<char> buf(64);
    // In and out: the capacity goes in, and the element's length comes back on success.
    int64_t len = cap;
    int rc =
        head ? (try_form ? TARN_lqueue_try_get_head(q, buf.data(), &len) : TARN_lqueue_get_head(q, buf.data(), &len))
             : (try_form ? TARN_lqueue_try_get_tail(q, buf.data(), &len) : TARN_lqueue_get_tail(q, buf.data(), &len));
    // Emptiness is judged before capacity, so no short-buffer status is expected here.
    if (m.q.empty()) {
        FUZZ_CHECK(rc == -5, "get from an empty queue");
        return;
    }
    // A short buffer must cost nothing. For a 5-byte element and capacity 4 the status is -6, len
    // still reads 4, and the model keeps the element for a later get to find.
    if (cap < want_len) {
        FUZZ_CHECK(rc == -6 && len == cap, "get into a short buffer");
        return;
    }
    std::string e = head ? m.q.front() : m.q.back();
    FUZZ_CHECK(rc == 0 && len == want_len && std::memcmp(buf.data(), e.data(), e.size()) == 0, "get result");
    if (head) m.q.pop_front();
    else m.q.pop_back();
}

void read(TARN_lqueue_handle *q, Model &m, FuzzedDataProvider &in) {
    // A locked, empty queue forces the try_ form, because the waiting one would block the only
    // thread for ever.
    bool try_form = (m.locked && m.q.empty()) || in.ConsumeBool();
    int64_t want_len = m.q.empty() ? 8 : static_cast<int64_t>(m.q.front().size());
    int64_t cap = buffer_for(in, want_len);
    std::vector<char> buf(64);
    int64_t len = cap;
    int rc = try_form ? TARN_lqueue_try_read_head(q, buf.data(), &len) : TARN_lqueue_read_head(q, buf.data(), &len);
    if (m.q.empty()) {
        // the waiting form, on a queue that cannot wait, reports the failed wait as -1
        FUZZ_CHECK(rc == (try_form ? -5 : -1), "read of an empty queue");
    } else if (cap < want_len) {
        // Reads report a short buffer as -2, where the gets use -6. The value left in len is not
        // checked in this case.
        FUZZ_CHECK(rc == -2, "read into a short buffer");
    } else {
        FUZZ_CHECK(rc == 0 && len == want_len && std::memcmp(buf.data(), m.q.front().data(), m.q.front().size()) == 0,
                   "read result");
    }
}

// This call has no try_ twin and is made on locked, empty queues too, so it has to return -5 there
// without waiting and without running the test.
void detect(TARN_lqueue_handle *q, Model &m, FuzzedDataProvider &in) {
    Detect d{in.ConsumeIntegral<uint8_t>(), {}};
    int64_t want_len = m.q.empty() ? 8 : static_cast<int64_t>(m.q.front().size());
    int64_t cap = buffer_for(in, want_len);
    std::vector<char> buf(64);
    int64_t len = cap;
    int rc = TARN_lqueue_detect_get_head(q, detect_cb, buf.data(), &len, &d);
    if (m.q.empty()) {
        FUZZ_CHECK(rc == -5 && d.calls == 0, "test-and-take on an empty queue");
        return;
    }
    const std::string e = m.q.front();
    // Checked before the capacity is considered: the test must run exactly once, on the head, even
    // if the buffer then proves too short.
    FUZZ_CHECK(d.calls == 1 && d.seen == e, "the test saw another element");
    // Refusal also returns 0, so the status alone does not tell it from a take. The element stays
    // at the head and len keeps the capacity passed in.
    if (!accepts(e, d.salt)) {
        FUZZ_CHECK(rc == 0 && len == cap, "a refused element");
    } else if (cap < want_len) {
        // The test's consent does not remove the element; it stays queued when it cannot be copied
        // out.
        FUZZ_CHECK(rc == -6 && len == cap, "an accepted element longer than the buffer");
    } else {
        FUZZ_CHECK(rc == 0 && len == want_len && std::memcmp(buf.data(), e.data(), e.size()) == 0, "test-and-take");
        m.q.pop_front();
    }
}

void join(TARN_lqueue_handle *q, Model &m, FuzzedDataProvider &in, bool head) {
    std::string e = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 40));
    // The string can be empty once the input has run out, and a join of zero bytes is refused as a
    // bad argument, which is not the status predicted below.
    if (e.empty()) e = "x";
    bool try_form = (m.locked && m.full()) || in.ConsumeBool();
    auto len = static_cast<int64_t>(e.size());
    int rc = head ? (try_form ? TARN_lqueue_try_join_head(q, e.data(), len) : TARN_lqueue_join_head(q, e.data(), len))
                  : (try_form ? TARN_lqueue_try_join_tail(q, e.data(), len) : TARN_lqueue_join_tail(q, e.data(), len));
    // The model has not been changed yet, so full() describes the queue as the join met it.
    if (m.full()) {
        FUZZ_CHECK(rc == -3, "join into a full queue");
        return;
    }
    FUZZ_CHECK(rc == 0, "join result");
    if (head) m.q.push_front(e);
    else m.q.push_back(e);
}

// The -2 is expected in any state, so arguments must be judged before a full or empty queue is.
// The model is left alone, and later comparisons would show a refused call that altered the queue.
void bad_arguments(TARN_lqueue_handle *q, FuzzedDataProvider &in) {
    char c = 'x';
    int64_t len = 1;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            FUZZ_CHECK(TARN_lqueue_try_join_tail(q, nullptr, 1) == -2, "join of null data");
            break;
        case 1:
            FUZZ_CHECK(TARN_lqueue_try_join_head(q, &c, 0) == -2, "join of zero bytes");
            break;
        case 2:
            FUZZ_CHECK(TARN_lqueue_try_join_tail(q, &c, -5) == -2, "join of a negative length");
            break;
        case 3:
            FUZZ_CHECK(TARN_lqueue_try_get_head(q, nullptr, &len) == -2, "get into null");
            break;
        case 4:
            FUZZ_CHECK(TARN_lqueue_detect_get_head(q, nullptr, &c, &len, nullptr) == -2, "null test");
            break;
        default:
            FUZZ_CHECK(TARN_lqueue_try_get_tail(nullptr, &c, &len) == -2, "get from a null queue");
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // 0 is unlimited and -1 is always full; the small positive limits are reached after a few
    // joins.
    static constexpr int64_t kLimits[] = {0, 1, 2, 3, 5, -1};
    FuzzedDataProvider in(data, size);
    Model m;
    m.locked = in.ConsumeBool();
    m.limit = kLimits[in.ConsumeIntegralInRange<size_t>(0, std::size(kLimits) - 1)];
    TARN_lqueue_handle *q = TARN_lqueue_create(m.locked, m.limit);
    FUZZ_CHECK(q != nullptr, "create failed");
    // The draw below takes at least one byte while input remains, so the loop ends.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
            case 0:
                join(q, m, in, true);
                break;
            case 1:
                join(q, m, in, false);
                break;
            case 2:
                take(q, m, in, true);
                break;
            case 3:
                take(q, m, in, false);
                break;
            case 4:
                read(q, m, in);
                break;
            case 5:
                detect(q, m, in);
                break;
            case 6:
                bad_arguments(q, in);
                break;
            // Draws 7 and 8 both land here. With a single thread nothing can change between calls,
            // so the plain and the exact queries must agree with the model.
            default:
                FUZZ_CHECK(TARN_lqueue_get_count(q) == static_cast<int64_t>(m.q.size()), "count");
                FUZZ_CHECK(TARN_lqueue_get_count_exactly(q) == static_cast<int64_t>(m.q.size()), "exact count");
                FUZZ_CHECK(TARN_lqueue_get_mem_used(q) == m.bytes(), "bytes used");
                FUZZ_CHECK(TARN_lqueue_get_mem_used_exactly(q) == m.bytes(), "exact bytes used");
                break;
        }
    }
    // Whatever the operations left behind must come out of destroy from head to tail, each element
    // once.
    std::vector<std::string> left;
    TARN_lqueue_destroy(q, collect, &left);
    FUZZ_CHECK(left == std::vector<std::string>(m.q.begin(), m.q.end()), "destroy handed over other elements");
    return 0;
}
