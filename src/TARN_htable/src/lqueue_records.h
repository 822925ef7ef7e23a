// Records of the list queue and the internal helpers its operations share.
// Included by TARN_lqueue.cpp and by the list-queue tests, which reach the
// hidden helpers through the family's static archive.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TARN_list.h"
#include "TARN_lqueue.h"
#include "queue_sync.h"

namespace tarn_lqueue {
// How an operation treats a lock it cannot take or a wait it would need.
enum lq_mode : int {
    kModeWait = 4,   // waiting forms: wait once
    kModeTry = 8,    // try_ forms; any mode other than these three does not wait
    kModeTimed = 16, // timed forms: wait until the deadline, testing again after every wake-up
};
// What the admission test checks for.
enum lq_op : int {
    kOpTake = 1, // get and read: need an element; any op other than kOpJoin takes
    kOpJoin = 2, // join: needs room
};
// Which end of the queue an operation works at.
enum lq_end : int {
    kEndFront = 1, // list.next side; any other value is the back
    kEndBack = 2,
};
} // namespace tarn_lqueue

// Elements up to this long are kept in blocks of one size, which a queue keeps
// for reuse when their element leaves: a steady stream of short elements then
// allocates nothing, also when the queue swings between full and empty. A queue
// keeps at most kMaxSpareBlocks of them (about 100 KB), and no more than its
// element limit.
inline constexpr int64_t kSpareBytes = 64;
inline constexpr int64_t kMaxSpareBlocks = 1024;

// One queued byte string: the list node, then the address of its bytes, then
// their length. The bytes follow the record in the same heap block, so a join
// allocates once; the block has room for kSpareBytes when the element is
// shorter.
struct lq_node {
    TARN_list_node node; // first member: a node pointer is the element pointer
    void *buf;           // the element's bytes: the block right after this record
    int64_t buf_len;     // at least 1
};
static_assert(sizeof(lq_node) % alignof(std::max_align_t) == 0, "bytes after the record stay aligned");

// The queue. Every field is guarded by mutex on a thread-safe queue; a queue
// without locking is used by one thread at a time.
struct TARN_lqueue_handle {
    // The fields every call with the mutex held writes, on one line. The atomics
    // are written under mutex and also read unlocked (relaxed).
    alignas(tarn::kCacheLine) TARN_list_head list; // front (next) to back (prev); list.count is the element count
    lq_node *spare;                                // blocks of short elements that left, linked through node.next
    std::atomic<int64_t> spare_num;                // their number, at most kMaxSpareBlocks
    std::atomic<int64_t> count_view;               // copy of list.count
    std::atomic<int64_t> mem_used;                 // sum of buf_len
    int64_t max_elem_num;                          // 0: no limit; fixed at creation
    // The mutex on a line of its own, the wait words on the next (QueueSync):
    // not_empty woken once per join, not_full once per removal by get or
    // test-and-take. The wait words are written only while some thread waits.
    tarn_queue::QueueSync sync;
    int thread_safe;          // fixed at creation: sync exists
    std::atomic<bool> closed; // set once by close, under mutex; read unlocked by is_closed
};

// Lock the queue: the waiting and timed modes wait for the mutex, any other mode
// only tries. 0 when held (or the queue has no locking), -7 when the lock or the
// try failed.
int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_mode mode);
// Unlock; returns the unlock's own result, 0 without locking.
int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue);
// One wait with the mutex held, for an element for op 1, else for room; the timed
// mode until the deadline (null: no limit). -1 at once without locking or in a
// mode that does not wait; 0 after a wake-up; -8 when the deadline ended it.
int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode,
                        const timespec *deadline = nullptr);
// Admission test: 0 with the mutex held; -7, -3 (full, op 2), -5 (empty), -8
// (timed mode, deadline passed) or -9 (closed: for a join, or with nothing left
// to take) with nothing held. The waiting mode waits at most once for room or an
// element; the timed mode waits until the deadline, testing after every wake-up.
int __can_i_do_it(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode,
                  const timespec *deadline = nullptr);
// Unlink an element from its neighbours and free it with its bytes. Changes
// neither the count nor mem_used. Returns 0.
int TARN_lqueue_del_node(lq_node *node);

// The workers behind the exported operations (end 1 front, else back).
// The timed mode waits until the deadline (null: no limit); on a queue without
// locking it is the try_ mode.
int TARN_q_join_v3(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len, tarn_lqueue::lq_end end,
                   tarn_lqueue::lq_mode mode, const timespec *deadline = nullptr);
int TARN_q_get_v3(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, tarn_lqueue::lq_end end,
                  tarn_lqueue::lq_mode mode, const timespec *deadline = nullptr);
int __TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, tarn_lqueue::lq_mode mode,
                            const timespec *deadline = nullptr);
