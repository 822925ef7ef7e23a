// Automatic expansion: the doubling of the bucket array, the claim that keeps
// operations out while it runs, the THO_AUTO_EXPAND handlers, and the readers of
// the search statistics (THO_MAX_SEARCH_TIMES, THO_AVG_SEARCH_TIMES).

#include <math.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "htable_guard.h"
#include "htable_internal.h"
#include "htable_test_hooks.h"
#include "list_steps.h"
#include "platform.h"

// ============================================================================
// Expansion
// ============================================================================
//
// HOW IT WORKS. A doubling replaces bucket, bucket_len and hash_slot_size, so
// it runs only while no operation is inside the table. Two sides meet on the
// table's expanding flag and the stripes' busy counters, all seq_cst:
//
//   operation (htable_guard.h)            doubling (__TARN_hash_auto_expand)
//   1. wait while expanding != 0          1. expanding 0 -> 1 (claim); a loser drops its trigger
//   2. hash, index, stripe lock           2. wait until every busy counter reads 0
//   3. busy += 1, then read expanding     3. relink every item (__TARN_hash_item_move)
//   4. set: busy -= 1, unlock, go to 1    4. expanding = 0
//   5. work; unlock; busy -= 1 (leave)
//
// In the single total order of seq_cst operations either the operation's read
// of expanding (3) follows the claim (1), and it backs out, or its busy += 1
// precedes the doubling's read of that counter (2), and the doubling waits for
// it to leave. So once step 2 of the doubling finds every counter at 0 no
// operation is inside and none can get in until step 4. Leaving (busy -= 1)
// releases the operation's writes to the doubling; expanding = 0 releases the
// doubling's writes to every operation that then reads 0 in step 1 or 3.
//
// A thread that is already inside the table (a callback that calls back into
// it) is never turned away and never claims: the doubling waits for its outer
// entry, so waiting for the doubling or claiming one would wait for itself.
// Each thread keeps its entries as a list of frames on its own stack
// (htable_guard.h), so this holds however many tables it is inside at once.
//
// Both waits sleep rather than spin, since either may last as long as a
// callback inside the table runs. An operation held back in 1 sleeps on
// expand_done, which ending the claim advances before waking every sleeper
// (end_claim, htable_guard.h). The doubling in 2 looks at a counter a few times,
// then sleeps on the counter itself; whoever lowers a counter to 0 and then
// reads expanding as set wakes it (busy_leave). Its read of the counter follows
// the claim, so the decrement it waits for comes after the claim in the seq_cst
// order and the read of expanding that follows that decrement sees the claim.
//
// With auto_expand 0 each step is one branch on a field that never changes.

namespace {

// Waits until no operation is inside stripe s: a few looks, then sleeps on the
// counter, which the operation that brings it to 0 wakes (busy_leave in
// htable_guard.h). An operation inside may run a callback for as long as it likes.
void wait_until_stripe_left(std::atomic<uint32_t> &busy) {
    for (int looks = 0;; ++looks) {
        // seq_cst: the doubling's half of the handshake; reading 0 acquires the
        // writes of every operation that left this stripe
        const uint32_t inside = busy.load(std::memory_order_seq_cst);
        if (inside == 0) return;
        if (looks < kBusySpinsBeforeSleep) tarn::cpu_relax();
        else htable_futex_wait(busy, inside);
    }
}

// Waits until no operation is inside any stripe (the doubling's wait after its claim).
void wait_until_quiet(TARN_htable_handle *table) {
    uint32_t n = htable_stripe_count(table);
    for (uint32_t s = 0; s < n; ++s) wait_until_stripe_left(table->stripes[s].busy);
}

// The slot count a doubling of old would reach, or 0 when that is beyond the
// limit: auto_expand times the base, and 32 bits.
uint32_t doubled_slot_size(const TARN_htable_handle *table, uint32_t old) {
    uint64_t doubled = static_cast<uint64_t>(old) * 2;
    if (doubled > UINT32_MAX) return 0;
    if (static_cast<int64_t>(doubled) > static_cast<int64_t>(table->init_slot_size) * table->auto_expand) return 0;
    return static_cast<uint32_t>(doubled);
}

// Test hook: doublings whose allocations are to fail (see htable_test_hooks.h).
std::atomic<int> g_failing_doublings{0};

// One time list taken off its head: its oldest and newest nodes, null when empty.
struct detached_list {
    TARN_list_node *first;
    TARN_list_node *last;
};

// What a doubling allocates before it moves the first item.
struct doubled_arrays {
    hash_item **bucket;   // the new chain heads, all empty
    uint8_t *bucket_len;  // the new chain lengths, all 0
    detached_list *lists; // the old time lists while their items move
};

void free_doubled_arrays(doubled_arrays *a) {
    free(a->bucket);
    free(a->bucket_len);
    free(a->lists);
}

// The new arrays of a doubling to `slots` buckets, or false with nothing allocated.
bool alloc_doubled_arrays(uint32_t slots, uint32_t lists, doubled_arrays *a) {
    // relaxed: a test's own counter, orders nothing
    if (g_failing_doublings.load(std::memory_order_relaxed) > 0) {
        g_failing_doublings.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    a->bucket = static_cast<hash_item **>(htable_calloc_array(slots, sizeof(hash_item *)));
    a->bucket_len = static_cast<uint8_t *>(htable_calloc_array(slots, 1));
    a->lists = static_cast<detached_list *>(malloc(sizeof(detached_list) * lists));
    if (a->bucket != nullptr && a->bucket_len != nullptr && a->lists != nullptr) return true;
    free_doubled_arrays(a);
    return false;
}

// A monotonic time in microseconds: the cost of a doubling, unaffected by clock changes.
int64_t steady_microseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes every time list off its head and leaves the heads empty, so that the
// items can be appended to their new lists while the old ones are walked.
void detach_time_lists(TARN_htable_handle *table, detached_list *lists, uint32_t count) {
    for (uint32_t j = 0; j < count; ++j) {
        TARN_list_head *head = &table->stripes[j].time_list;
        lists[j] =
            TARN_list_count_is_empty(head) ? detached_list{nullptr, nullptr} : detached_list{head->next, head->prev};
        TARN_list_count_init_head(head);
    }
}

// Pushes one item onto the front of its new bucket's chain and counts it there.
void place_on_chain(hash_item *item, uint32_t b, hash_item **bucket, uint8_t *bucket_len) {
    htable_head_push(&bucket[b], item, true);
    if (bucket_len[b] < kChainLenMax) ++bucket_len[b];
    htable_head_len_store(&bucket[b], bucket_len[b]);
}

// Calls place(item, new bucket) for the time-list nodes first..last, oldest
// first. A node's successor is read before the node is placed, so place may
// relink it.
template <class Place>
void relink_list(TARN_list_node *first, TARN_list_node *last, uint32_t slots, Place place) {
    for (TARN_list_node *node = first; node != nullptr;) {
        TARN_list_node *next = node == last ? nullptr : node->next;
        if (next != nullptr) __builtin_prefetch(next->next); // the walk is a chain of loads
        hash_item *item = hash_item_of_node(node);
        place(item, htable_mod(item->hash, slots));
        node = next;
    }
}

// True when every item stays on the time list with the same index: there is one
// list, or mutex_num divides the old slot count (and so the new one), so that
// an item's new bucket maps to the stripe of its old one.
bool time_lists_stay(const TARN_htable_handle *table, uint32_t old_slots) {
    return htable_time_list_count(table) == 1 || old_slots % table->mutex_num == 0;
}

// The relink when the time lists stay: only the chains are rebuilt, from the
// lists in index order, each oldest first; the lists are left as they are.
void relink_chains_only(TARN_htable_handle *table, uint32_t slots, const doubled_arrays &fresh, uint32_t lists) {
    for (uint32_t j = 0; j < lists; ++j) {
        TARN_list_head *head = &table->stripes[j].time_list;
        if (TARN_list_count_is_empty(head)) continue;
        relink_list(head->next, head->prev, slots,
                    [&](hash_item *item, uint32_t b) { place_on_chain(item, b, fresh.bucket, fresh.bucket_len); });
    }
}

// The relink when items may change stripes: every time list is taken off its
// head, then each item goes to the end of its new stripe's list and the front
// of its new chain, old lists in index order, each oldest first.
void relink_chains_and_lists(TARN_htable_handle *table, uint32_t slots, const doubled_arrays &fresh, uint32_t lists) {
    detach_time_lists(table, fresh.lists, lists);
    auto place = [&](hash_item *item, uint32_t b) {
        place_on_chain(item, b, fresh.bucket, fresh.bucket_len);
        TARN_list_count_add_tail(&htable_stripe_of(table, b)->time_list, &item->time_link);
    };
    for (uint32_t j = 0; j < lists; ++j) relink_list(fresh.lists[j].first, fresh.lists[j].last, slots, place);
}

} // namespace

// The claim: takes expanding 0 -> 1, waits until no operation is inside, doubles and
// releases; -1 when another thread holds the claim or this one is inside the table.
int __TARN_hash_auto_expand(TARN_htable_handle *table) {
    if (table->auto_expand == 0) return -1;
    if (thread_is_inside(table)) return -1; // it would wait for its own entry
    // The slot count only grows: a stale read can only make this test pass.
    if (doubled_slot_size(table, htable_slot_size_load(table)) == 0) return 0;
    if (expansion_claimed(table)) return -1;
    int64_t idle = 0;
    // seq_cst: the claim, the doubling's half of the handshake (HOW IT WORKS above)
    if (!table->expanding.compare_exchange_strong(idle, 1, std::memory_order_seq_cst, std::memory_order_seq_cst))
        return -1;
    wait_until_quiet(table);
    __TARN_hash_item_move(table);
    end_claim(table);
    return 0;
}

// The doubling: relinks every item into twice the buckets, keeping each time list's order.
void __TARN_hash_item_move(TARN_htable_handle *table) {
    uint32_t old_slots = table->hash_slot_size;
    uint32_t new_slots = doubled_slot_size(table, old_slots);
    if (new_slots == 0) return;
    int64_t start = steady_microseconds();
    // Everything is allocated before the first item moves: a failure leaves the table as it was.
    const uint32_t count = htable_time_list_count(table);
    doubled_arrays fresh;
    if (!alloc_doubled_arrays(new_slots, count, &fresh)) return;
    // Relinking keeps every item, so elem_num stays as it is. Old lists in index
    // order, each oldest first: a new list gets its items in that order, and each
    // new chain holds its items newest first.
    if (time_lists_stay(table, old_slots)) relink_chains_only(table, new_slots, fresh, count);
    else relink_chains_and_lists(table, new_slots, fresh, count);
    free(table->bucket);
    free(table->bucket_len);
    free(fresh.lists);
    table->bucket = fresh.bucket;
    table->bucket_len = fresh.bucket_len;
    htable_slot_size_store(table, new_slots);
    long cost = static_cast<long>(steady_microseconds() - start);
    __TARN_hash_log(table, "Finish htable expand, THO_HASH_SLOT_SIZE from %u to %u, time cost %ld us\n", old_slots,
                    new_slots, cost);
}

void __TARN_htable_fail_doubling_allocs(int count) {
    g_failing_doublings.store(count, std::memory_order_relaxed); // relaxed: see alloc_doubled_arrays
}

int __THO_set_opt_auto_expand(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    table->auto_expand = value; // widened with its sign
    return 0;
}

int __THO_get_opt_auto_expand(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    return write_opt(opt_val, opt_len, static_cast<int>(table->auto_expand));
}

int __THO_proc_opt_auto_expand(TARN_htable_handle *table) {
    table->init_slot_size = table->hash_slot_size;
    // relaxed: mature runs before the table is shared; the busy counters are the
    // stripes' own, zeroed when the stripes were made
    table->expanding.store(0, std::memory_order_relaxed);
    return 0;
}

// ---- search statistics --------------------------------------------------------

namespace {

struct search_totals {
    int32_t max_steps = 0;
    int64_t count = 0;
    int64_t steps = 0;
};

// Combines the stripes' figures; each may be a little behind a search running now.
search_totals collect_search_totals(const TARN_htable_handle *table) {
    search_totals t;
    if (table->stripes == nullptr) return t; // born, not yet matured
    uint32_t n = htable_stripe_count(table);
    for (uint32_t s = 0; s < n; ++s) table->stripes[s].stats.add_to(&t.max_steps, &t.count, &t.steps);
    htable_readers_add_totals(table->readers, &t.max_steps, &t.count, &t.steps); // the walks without the lock
    return t;
}

} // namespace

int __THO_get_opt_max_search_times(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    return write_opt(opt_val, opt_len, static_cast<int>(collect_search_totals(table).max_steps));
}

int __THO_get_opt_avg_search_times(TARN_htable_handle *table, int, void *opt_val, int *opt_len) {
    search_totals t = collect_search_totals(table);
    double mean = t.count == 0 ? NAN : static_cast<double>(t.steps) / static_cast<double>(t.count);
    return write_opt(opt_val, opt_len, mean);
}

void __TARN_htable_test_search_totals(TARN_htable_handle *table, int32_t *max_steps, int64_t *count, int64_t *steps) {
    const search_totals t = collect_search_totals(table);
    *max_steps = t.max_steps;
    *count = t.count;
    *steps = t.steps;
}

bool __TARN_htable_test_searches_unlocked(const TARN_htable_handle *table) { return table->readers != nullptr; }

void __TARN_htable_test_set_expanding(TARN_htable_handle *table, int64_t value) {
    if (value == 0) end_claim(table);
    else table->expanding.store(value, std::memory_order_seq_cst); // seq_cst: as the claim
}
