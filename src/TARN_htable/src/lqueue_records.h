// Records of the list queue and the internal helpers its operations share.
// Included by TARN_lqueue.cpp and by the list-queue tests, which reach the
// hidden helpers through the family's static archive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TARN_list.h"
#include "TARN_lqueue.h"
#include "queue_sync.h"

namespace tarn_lqueue {
// How an operation treats a lock it cannot take or a wait it would need.
enum lq_mode : int {
    kModeWait = 4,  // waiting forms; any other mode does not wait
    kModeTry = 8,   // try_ forms
};
// What the admission test checks for.
enum lq_op : int {
    kOpTake = 1,  // get and read: need an element; any op other than kOpJoin takes
    kOpJoin = 2,  // join: needs room
};
// Which end of the queue an operation works at.
enum lq_end : int {
    kEndFront = 1,  // list.next side; any other value is the back
    kEndBack = 2,
};
}  // namespace tarn_lqueue

// One queued byte string: the list node, then the address of its bytes, then
// their length. The bytes follow the record in the same heap block, so a join
// allocates once.
struct lq_node {
    TARN_list_node node;  // first member: a node pointer is the element pointer
    void *buf;            // the element's bytes: the block right after this record
    int64_t buf_len;      // at least 1
};
static_assert(sizeof(lq_node) % alignof(std::max_align_t) == 0, "bytes after the record stay aligned");

// The threads in a wait on one condition variable, guarded by the mutex.
// `waiting` counts every thread between entering and leaving its wait; `woken`
// counts the signals sent to them that no waiter has yet come back from. While
// waiting exceeds woken some waiter may still sleep, and a join or removal
// signals; otherwise every waiter is already on its way back, and a signal
// would wake nobody. A waiter leaving its wait takes back one signal, if any was
// sent: whatever woke it, this keeps woken at most the number of waiters woken
// and not yet back, so a sleeping waiter is never left without its signal.
struct lq_waiters {
    int waiting;
    int woken;
};

// The queue. Every field is guarded by mutex on a thread-safe queue; a queue
// without locking is used by one thread at a time.
struct TARN_lqueue_handle {
    TARN_list_head list;                 // front (next) to back (prev); list.count is the element count
    int64_t max_elem_num;                // 0: no limit; fixed at creation
    std::atomic<int64_t> mem_used;       // sum of buf_len; written under mutex, read unlocked (relaxed)
    std::atomic<int64_t> count_view;     // copy of list.count, written under mutex, read unlocked (relaxed)
    int thread_safe;                     // fixed at creation: sync exists
    tarn_queue::QueueSync sync;          // the mutex; cond_not_empty signalled once per join,
                                         // cond_not_full once per removal by get or test-and-take
    lq_waiters takers;                   // threads in a wait on cond_not_empty
    lq_waiters joiners;                  // threads in a wait on cond_not_full
};

// Lock the queue: mode 4 waits for the mutex, any other mode only tries. 0 when
// held (or the queue has no locking), -7 when the lock or the try failed.
int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_mode mode);
// Unlock; returns the unlock's own result, 0 without locking.
int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue);
// One wait with the mutex held, on cond_not_empty for op 1, else cond_not_full.
// -1 at once without locking or with a mode other than 4; 0 after a normal wake.
int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode);
// Admission test: 0 with the mutex held; -7, -3 (full, op 2) or -5 (empty) with
// nothing held. Waits at most once for room or an element, and only with mode 4.
int __can_i_do_it(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode);
// Unlink an element from its neighbours and free it with its bytes. Changes
// neither the count nor mem_used. Returns 0.
int TARN_lqueue_del_node(lq_node *node);

// The workers behind the exported operations (end 1 front, else back).
int TARN_q_join_v3(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len, tarn_lqueue::lq_end end,
                   tarn_lqueue::lq_mode mode);
int TARN_q_get_v3(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, tarn_lqueue::lq_end end,
                  tarn_lqueue::lq_mode mode);
int __TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, tarn_lqueue::lq_mode mode);
