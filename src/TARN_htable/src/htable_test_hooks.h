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
