// Shared by the ring queue tests: queues made per mode, owned by a unique_ptr,
// and deterministic element contents that a reader can check.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TARN_ring_queue.h"

namespace ring_test {

enum class Mode { thread_safe, lock_free, unsync };

inline const char *mode_name(Mode mode) {
    switch (mode) {
        case Mode::thread_safe:
            return "ThreadSafe";
        case Mode::lock_free:
            return "LockFree";
        case Mode::unsync:
            return "Unsynchronised";
    }
    return "?";
}
inline void PrintTo(Mode mode, std::ostream *os) { *os << mode_name(mode); }

struct RingDeleter {
    void operator()(TARN_ring_queue_head *rq) const { TARN_ring_queue_destroy(rq, nullptr, nullptr); }
};
using Ring = std::unique_ptr<TARN_ring_queue_head, RingDeleter>;

inline int set_int(TARN_ring_queue_head *rq, int opt, int value) {
    return TARN_ring_queue_set_opt(rq, opt, &value, sizeof value);
}

// A matured queue of the mode, or null when mature fails.
inline Ring make_ring(Mode mode, int max_num, int elem_size = 0) {
    Ring rq(TARN_ring_queue_born());
    if (!rq) return rq;
    set_int(rq.get(), RQO_THREAD_SAFE, mode == Mode::thread_safe);
    set_int(rq.get(), RQO_MULTI_THREAD_LOCK_FREE, mode == Mode::lock_free);
    set_int(rq.get(), RQO_MAX_ELEMENT_NUM, max_num);
    set_int(rq.get(), RQO_FIXED_ELEMENT_SIZE, elem_size);
    if (TARN_ring_queue_mature(rq.get()) != 0) rq.reset();
    return rq;
}

// Element number seq: len bytes that depend on seq and position, with seq itself
// in the first bytes when they fit, so that a reader can tell elements apart.
inline std::vector<unsigned char> element(uint64_t seq, size_t len) {
    std::vector<unsigned char> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>((seq * 131 + i * 7 + 1) & 0xFF);
    for (size_t i = 0; i < len && i < sizeof seq; ++i) bytes[i] = static_cast<unsigned char>(seq >> (8 * i));
    return bytes;
}

// Lengths that cover the three storage cases: inside the slot (1..8) and heap copies.
inline size_t mixed_length(uint64_t seq) {
    static constexpr size_t kLengths[] = {8, 1, 9, 200, 3, 8, 16, 57, 8, 300, 2, 64};
    return kLengths[seq % (sizeof kLengths / sizeof kLengths[0])];
}

inline int join(TARN_ring_queue_head *rq, const std::vector<unsigned char> &bytes) {
    return TARN_ring_queue_try_join(rq, bytes.data(), static_cast<int>(bytes.size()));
}

// try_get into a buffer of cap bytes; the element (or an empty vector) and the status.
inline std::pair<int, std::vector<unsigned char>> try_get(TARN_ring_queue_head *rq, int cap = 4096) {
    std::vector<unsigned char> buf(static_cast<size_t>(cap));
    int len = cap;
    const int rc = TARN_ring_queue_try_get(rq, buf.data(), &len);
    buf.resize(rc == 0 ? static_cast<size_t>(len) : 0);
    return {rc, buf};
}

} // namespace ring_test
