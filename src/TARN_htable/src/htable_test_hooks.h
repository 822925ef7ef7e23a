// Test-only hooks of the hash table: hidden symbols, reached by the test
// programs through the static archive; callers of the shared library never see them.
#pragma once

#include <cstdint>

// Replaces the system time (time()) that tables without a running clock read,
// so tests can move time by whole seconds without sleeping; null restores time().
// Applies to every such table of the process from the next time stamp on.
void __TARN_htable_set_time_source(uint32_t (*now_fn)(void));

// Makes the allocations of the next `count` doublings (of any table) fail, so
// tests can see a doubling abandoned with the table left as it was.
void __TARN_htable_fail_doubling_allocs(int count);

struct TARN_htable_handle;

// Moves the cached second of a table's running clock (THO_AUTO_UPDATE_TIME) to
// now, as if the clock thread had stored it; the thread goes on from there.
void __TARN_htable_test_set_clock_now(TARN_htable_handle *table, uint32_t now);

// Raises (1) or lowers (0) a table's doubling claim, as if another thread had
// claimed a doubling and not yet run it.
void __TARN_htable_test_set_expanding(TARN_htable_handle *table, int64_t value);

// Changes the element limit of a table in use, so that tests can put a table
// over its limit without inserting.
void __TARN_htable_test_set_max_elem_num(TARN_htable_handle *table, uint32_t max_elem_num);

// Replaces the seed murmur3_32_algo reads from the table.
void __TARN_htable_test_set_hash_seed(TARN_htable_handle *table, uint32_t seed);

// The search statistics of a table as get_opt combines them: the longest
// search, the number of searches and their steps in all.
void __TARN_htable_test_search_totals(TARN_htable_handle *table, int32_t *max_steps, int64_t *count, int64_t *steps);

// Whether TARN_htable_search walks the table's chains without the stripe lock.
bool __TARN_htable_test_searches_unlocked(const TARN_htable_handle *table);
