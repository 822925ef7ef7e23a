// Shared by the list-queue tests that need a queue owned by the test's scope.
#pragma once

#include <cstdint>

#include "TARN_lqueue.h"

namespace lqueue_test {

// A list queue destroyed at the end of the scope (with nothing to release).
struct Queue {
    explicit Queue(int64_t max = 0, int thread_safe = 1) : q(TARN_lqueue_create(thread_safe, max)) {}
    ~Queue() { TARN_lqueue_destroy(q, nullptr, nullptr); }
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    TARN_lqueue_handle *q;
};

} // namespace lqueue_test
