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
    kEndFront = 1, // the first element's side; any other value is the back
    kEndBack = 2,
};
} // namespace tarn_lqueue

// Elements up to this long are kept in blocks of one size, which a queue keeps
// for reuse when their element leaves: a steady stream of short elements then
// allocates nothing, also when the queue swings between full and empty. Each end
// keeps at most a third of the queue's share of blocks, and a third more can be
// on their way from one end to the other (see lq_end_state::spare); the share is
// kMaxSpareBlocks (about 100 KB), and no more than the element limit.
inline constexpr int64_t kMaxSpareBlocks = 1024;
inline constexpr int64_t kSpareBytes = 64;
// Kept blocks handed from one end to the other at a time, at most.
inline constexpr int64_t kSpareBatch = 32;

// One queued byte string: the list node, then the address of its bytes, then
// their length. The bytes follow the record in the same heap block, so a join
// allocates once; the block has room for kSpareBytes when the element is
// shorter.
struct lq_node {
    TARN_list_node node; // first member: a node pointer is the element pointer
    void *buf;           // the element's bytes: the block right after this record
    int64_t buf_len;     // at least 1; in the first block of a batch of kept blocks, their number
};
static_assert(sizeof(lq_node) % alignof(std::max_align_t) == 0, "bytes after the record stay aligned");

// One end of the queue (see "Two ends" in TARN_lqueue.cpp). Its calls are made
// one at a time under `lock`; its fields are written only with that lock held,
// and the atomics are also read by the other end's calls and by the unlocked
// queries. Four cache lines: the lock; `taken`, which the other end's takes read
// at every call; `join_claims`, which the other end's joins read at every call;
// and the end's own fields.
struct lq_end_state {
    alignas(tarn::kCacheLine) tarn_queue::EndLock lock;
    alignas(tarn::kCacheLine) std::atomic<int64_t> taken; // takes ever claimed here, less those given back
    alignas(tarn::kCacheLine) std::atomic<int64_t> join_claims; // joins ever claimed here (limited queues only)
    // The end's node: at the front its next is the first element, at the back
    // its prev the last; in an empty queue the two nodes point at each other.
    alignas(tarn::kCacheLine) TARN_list_node edge;
    std::atomic<int64_t> joined;    // joins ever completed here
    std::atomic<int64_t> removed;   // takes ever completed here
    std::atomic<int64_t> bytes_in;  // sum of buf_len of the elements joined here
    std::atomic<int64_t> bytes_out; // sum of buf_len of the elements taken here
    int64_t seen_joined;            // the other end's joined, as last read (at most its value)
    int64_t seen_removed;           // the other end's removed, as last read (at most its value)
    lq_node *spare;                 // kept blocks of short elements, linked through node.next
    std::atomic<int64_t> spare_num; // their number; also read unlocked, as a hint
};

// The queue: its two ends, the waits of takers and joiners, and what is fixed
// at creation. A queue without locking is used by one thread at a time.
struct TARN_lqueue_handle {
    lq_end_state front; // its edge.next is the first element
    lq_end_state back;  // its edge.prev is the last element
    // Takers sleep on not_empty, woken after a join; joiners on not_full, woken
    // after a removal. No lock guards them (SleepWord in queue_sync.h).
    alignas(tarn::kCacheLine) tarn_queue::SleepWord not_empty;
    alignas(tarn::kCacheLine) tarn_queue::SleepWord not_full;
    // A batch of kept blocks on its way from the end that freed them to the end
    // that joins; null when none waits.
    alignas(tarn::kCacheLine) std::atomic<lq_node *> spare_batch;
    // Read-mostly: read by every join.
    alignas(tarn::kCacheLine) int64_t max_elem_num; // 0: no limit; fixed at creation
    int thread_safe;                                // fixed at creation: the ends' locks are used
    std::atomic<bool> closed;                       // set once by close, with both locks held
};

// Lock the queue, both ends (the front's first): the waiting and timed modes
// wait for the locks, any other mode only tries. 0 when held (or the queue has
// no locking), -7 when a try failed (nothing held).
int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_mode mode);
// Unlock both ends; returns 0.
int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue);
// One wait with both locks held, for an element for op 1, else for room; the timed
// mode until the deadline (null: no limit). -1 at once without locking or in a
// mode that does not wait; 0 after a wake-up; -8 when the deadline ended it.
int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode,
                        const timespec *deadline = nullptr);
// Admission test: 0 with both locks held; -7, -3 (full, op 2), -5 (empty), -8
// (timed mode, deadline passed) or -9 (closed: for a join, or with nothing left
// to take) with nothing held. The waiting mode waits at most once for room or an
// element; the timed mode waits until the deadline, testing after every wake-up.
int __can_i_do_it(TARN_lqueue_handle *lqueue, tarn_lqueue::lq_op op, tarn_lqueue::lq_mode mode,
                  const timespec *deadline = nullptr);
// Unlink an element from its neighbours and free it with its bytes. Changes
// neither the counts nor the byte sums. Returns 0.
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
