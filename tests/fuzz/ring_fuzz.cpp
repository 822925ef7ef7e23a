// Ring-queue fuzz target. The input sets options (mode, capacity including 0,
// fixed element size, option values passed through buffers of 1 to 8 bytes),
// tries the calls a born handle must refuse, matures (again after a refusal),
// then runs joins, reads, gets and counts with elements and buffers of every
// size against a deque of at most capacity elements. One thread only: the
// plain forms are called only where they cannot wait.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "TARN_ring_queue.h"
#include "fuzz_check.h"

namespace {

// Mirrors the options the ring should hold, starting from the values a born ring is expected to
// have. The predictions for mature, joins and waiting rest on it.
struct Options {
    int thread_safe = 1;
    int max_num = 10000;
    int fixed = 0;
    int lock_free = 0;
};

// set_opt from a buffer of exactly opt_len bytes, so that a read past it shows.
int set_opt(TARN_ring_queue_head *rq, Options &o, FuzzedDataProvider &in) {
    static constexpr int kValues[] = {0, 1, 2, 3, 7, 64, 9, 8, 16, 33};
    // With a 4-byte int, lengths 4 and 8 are long enough and 1, 2 and 3 must be refused; repeating
    // 4 makes valid calls the commoner case.
    static constexpr int kLengths[] = {4, 4, 4, 4, 1, 2, 3, 8};
    // The range goes one past the last known option, so 4 tests an option that must be refused.
    int opt = in.ConsumeIntegralInRange<int>(0, 4);
    int value = kValues[in.ConsumeIntegralInRange<size_t>(0, std::size(kValues) - 1)];
    int len = kLengths[in.ConsumeIntegralInRange<size_t>(0, std::size(kLengths) - 1)];
    auto *buf = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len)));
    // For length 8 the int fills the first four bytes and the rest stay zero; for shorter lengths
    // only the leading bytes of the value fit.
    std::memset(buf, 0, static_cast<size_t>(len));
    std::memcpy(buf, &value, std::min<size_t>(sizeof value, static_cast<size_t>(len)));
    int rc = TARN_ring_queue_set_opt(rq, opt, buf, len);
    std::free(buf);
    // The condition is the whole "or": option 4 with length 4 gives -1, option 1 with length 3
    // gives -1, option 1 with length 8 gives 0.
    int want = opt > 3 || len < static_cast<int>(sizeof(int)) ? -1 : 0;
    FUZZ_CHECK(rc == want, "set_opt result");
    // A refused call must leave the ring's option as it was, so the mirror moves only on success.
    if (rc == 0) {
        if (opt == RQO_THREAD_SAFE) o.thread_safe = value;
        if (opt == RQO_MAX_ELEMENT_NUM) o.max_num = value;
        if (opt == RQO_FIXED_ELEMENT_SIZE) o.fixed = value;
        if (opt == RQO_MULTI_THREAD_LOCK_FREE) o.lock_free = value;
    }
    return rc;
}

// Valid arguments are used, so the -2 can only come from the ring not being matured. The try_
// forms keep a ring that wrongly accepts the calls from blocking.
void check_unmatured_refuses(TARN_ring_queue_head *rq) {
    char c = 'x';
    int len = 1, join, get, read, count;
    {
        QuietStderr quiet; // the checks below stay outside, so a finding is printed
        join = TARN_ring_queue_try_join(rq, &c, 1);
        get = TARN_ring_queue_try_get(rq, &c, &len);
        read = TARN_ring_queue_try_read(rq, &c, &len);
        count = TARN_ring_queue_get_count(rq);
    }
    FUZZ_CHECK(join == -2, "join on a born ring");
    FUZZ_CHECK(get == -2, "get on a born ring");
    FUZZ_CHECK(read == -2, "read on a born ring");
    FUZZ_CHECK(count == -2, "count of a born ring");
}

// May run on a full or an empty ring. It expects -2 in both, so the arguments must be judged
// before the state, and no element may be added or lost.
void check_bad_arguments(TARN_ring_queue_head *rq) {
    char c = 'z';
    int len = 1, zero, null_data, null_buf;
    {
        QuietStderr quiet;
        zero = TARN_ring_queue_try_join(rq, &c, 0);
        null_data = TARN_ring_queue_try_join(rq, nullptr, 1);
        null_buf = TARN_ring_queue_try_get(rq, nullptr, &len);
    }
    FUZZ_CHECK(zero == -2, "join of zero bytes");
    FUZZ_CHECK(null_data == -2, "join of null data");
    FUZZ_CHECK(null_buf == -2, "get into null");
}

// Keeps a copy of each element in the order destroy hands them over.
void collect(void *data, int64_t len, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<char *>(data), static_cast<size_t>(len));
}

struct Ring {
    TARN_ring_queue_head *rq;
    Options o;
    std::deque<std::string> q;
    // Tells whether the mode has waiting forms that block; any non-zero option value counts as on.
    // Callers combine it with full or empty to decide when the try_ form is compulsory.
    bool can_wait() const { return o.thread_safe || o.lock_free; }
    // After a successful mature max_num is at least 1, so an empty ring is never full.
    bool full() const { return static_cast<int>(q.size()) >= o.max_num; }
};

void join(Ring &r, FuzzedDataProvider &in) {
    std::string e = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 40));
    // Exhausted input yields an empty string, which would be refused as a bad argument.
    if (e.empty()) e = "y";
    bool try_form = (r.can_wait() && r.full()) || in.ConsumeBool();
    int len = static_cast<int>(e.size());
    int rc = try_form ? TARN_ring_queue_try_join(r.rq, e.data(), len) : TARN_ring_queue_join(r.rq, e.data(), len);
    // Full is tested first: an element that is also too long must still get -3 from a full ring.
    if (r.full()) {
        FUZZ_CHECK(rc == -3, "join into a full ring");
    } else if (r.o.fixed > 8 && len > r.o.fixed) {
        // The fixed size limits elements only above 8. With 9, a 10-byte element is refused; with
        // 7, the same element is accepted.
        FUZZ_CHECK(rc == -6, "join of an element longer than the fixed size");
    } else {
        FUZZ_CHECK(rc == 0, "join result");
        r.q.push_back(e);
    }
}

// One routine serves get and read, whose statuses must agree; they differ only in whether the
// front element leaves the ring.
void take(Ring &r, FuzzedDataProvider &in, bool remove) {
    bool try_form = (r.can_wait() && r.q.empty()) || in.ConsumeBool();
    // The 8 only serves to pick a capacity when there is no element; the expected -5 does not
    // depend on it.
    int want = r.q.empty() ? 8 : static_cast<int>(r.q.front().size());
    int cap;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            // One byte too few, which is a capacity of 0 for a one-byte element.
            cap = want - 1;
            break;
        case 1:
            cap = want;
            break;
        default:
            cap = 64;
            break;
    }
    std::vector<char> buf(64);
    int len = cap;
    int rc = remove ? (try_form ? TARN_ring_queue_try_get(r.rq, buf.data(), &len)
                                : TARN_ring_queue_get(r.rq, buf.data(), &len))
                    : (try_form ? TARN_ring_queue_try_read(r.rq, buf.data(), &len)
                                : TARN_ring_queue_read(r.rq, buf.data(), &len));
    if (r.q.empty()) {
        FUZZ_CHECK(rc == -5, "take from an empty ring");
    } else if (cap < want) {
        // Neither form may consume the element or touch len, so a later call with enough room must
        // still find it at the front.
        FUZZ_CHECK(rc == -6 && len == cap, "take into a short buffer");
    } else {
        FUZZ_CHECK(rc == 0 && len == want && std::memcmp(buf.data(), r.q.front().data(), r.q.front().size()) == 0,
                   "take result");
        if (remove) r.q.pop_front();
    }
}

} // namespace

// libFuzzer calls this once before the first input. Its own reports go to standard error, so
// silencing standard output hides no finding.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::freopen("/dev/null", "w", stdout); // mature's refusal of two modes is said on standard output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Ring r{TARN_ring_queue_born(), {}, {}};
    FUZZ_CHECK(r.rq != nullptr, "born failed");
    // Small rings by default, so that full rings are met often.
    int small = 1 + in.ConsumeIntegralInRange<int>(0, 7);
    FUZZ_CHECK(TARN_ring_queue_set_opt(r.rq, RQO_MAX_ELEMENT_NUM, &small, sizeof small) == 0, "capacity");
    r.o.max_num = small;
    // Up to six random settings may overwrite the small capacity, even with 0, which leads to the
    // refusal predicted below.
    for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) set_opt(r.rq, r.o, in);
    if (in.ConsumeBool()) check_unmatured_refuses(r.rq);
    int rc = TARN_ring_queue_mature(r.rq);
    // Thread safety is on by default, so turning on lock-free alone is enough for a refusal; it
    // has to be switched off as well for lock-free to mature.
    bool refused = (r.o.thread_safe && r.o.lock_free) || r.o.max_num <= 0;
    FUZZ_CHECK(rc == (refused ? -1 : 0), "mature result");
    if (refused) {
        // a refused mature leaves the ring born: mend the options and mature again
        check_unmatured_refuses(r.rq);
        // These values clear both causes of refusal whichever one applied. The fixed size keeps
        // what the input chose.
        int one = 1, zero = 0, cap = 3;
        TARN_ring_queue_set_opt(r.rq, RQO_MULTI_THREAD_LOCK_FREE, &zero, sizeof zero);
        TARN_ring_queue_set_opt(r.rq, RQO_THREAD_SAFE, &one, sizeof one);
        TARN_ring_queue_set_opt(r.rq, RQO_MAX_ELEMENT_NUM, &cap, sizeof cap);
        // The calls above bypass the local set_opt, so the mirror is brought into line by hand.
        r.o.lock_free = 0;
        r.o.thread_safe = 1;
        r.o.max_num = cap;
        FUZZ_CHECK(TARN_ring_queue_mature(r.rq) == 0, "mature after a refusal");
    }
    // Never entered in the mirror: options are frozen once the ring has matured, and a capacity of
    // 5 taken up anyway would show in later joins.
    int v = 5;
    FUZZ_CHECK(TARN_ring_queue_set_opt(r.rq, RQO_MAX_ELEMENT_NUM, &v, sizeof v) == -1, "set_opt after mature");
    FUZZ_CHECK(TARN_ring_queue_mature(r.rq) == -1, "second mature");
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            // Joins get two of the six draws and gets only one, so the ring tends to fill.
            case 0:
            case 1:
                join(r, in);
                break;
            case 2:
                take(r, in, true);
                break;
            case 3:
                take(r, in, false);
                break;
            case 4:
                check_bad_arguments(r.rq);
                break;
            default:
                FUZZ_CHECK(TARN_ring_queue_get_count(r.rq) == static_cast<int>(r.q.size()), "count");
                break;
        }
    }
    // Elements never taken must reach the callback front first, which also shows that the reads
    // removed nothing.
    std::vector<std::string> left;
    TARN_ring_queue_destroy(r.rq, collect, &left);
    FUZZ_CHECK(left == std::vector<std::string>(r.q.begin(), r.q.end()), "destroy handed over other elements");
    return 0;
}
