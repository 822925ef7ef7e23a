// Search statistics: one record per stripe (searches under its lock) and one
// per thread and table (searches that walk without the lock, htable_readers.h);
// get_opt combines them all (max of maxima, sums of sums).
#pragma once

#include <atomic>
#include <cstdint>

struct htable_search_stats {
    std::atomic<int32_t> max_search_times;
    std::atomic<int64_t> search_count;
    std::atomic<int64_t> search_len_total;

    // Records one search of `steps`. Only one thread at a time writes a record
    // (the lock holder, or the record's thread): relaxed loads and stores, no
    // read-modify-write; unlocked readers may lag.
    void record(int32_t steps) {
        if (steps > max_search_times.load(std::memory_order_relaxed))
            max_search_times.store(steps, std::memory_order_relaxed);
        search_count.store(search_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        search_len_total.store(search_len_total.load(std::memory_order_relaxed) + steps, std::memory_order_relaxed);
    }

    // Adds the record to the totals; relaxed: self-contained counters, read unlocked.
    void add_to(int32_t *max_steps, int64_t *count, int64_t *steps) const {
        const int32_t m = max_search_times.load(std::memory_order_relaxed);
        if (m > *max_steps) *max_steps = m;
        *count += search_count.load(std::memory_order_relaxed);
        *steps += search_len_total.load(std::memory_order_relaxed);
    }
};
