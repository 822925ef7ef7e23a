// List queue: a double-ended queue of copied byte strings in a counted list.
//
// Records (lqueue_records.h): the handle begins with a TARN_list_head whose
// count is the element count; each element (lq_node) is one heap block holding
// its list node, the address and length of its bytes, and the bytes themselves.
//
// Locks: on a thread-safe queue `mutex` guards every field of the handle and
// every queued element (queue_sync.h holds the mutex and both condition
// variables). `count_view` and `mem_used` are also read without the mutex (by
// TARN_lqueue_get_count and TARN_lqueue_get_mem_used), so they are atomics,
// written only under the mutex and read relaxed. Waits happen only in
// TARN_q_cond_wait_v3, once per operation at most; each successful join signals
// cond_not_empty once, each removal cond_not_full once, with the mutex held. The
// queue counts the threads in each wait and the signals they have not yet come
// back from (lq_waiters), so a signal that could wake nobody, because nobody
// waits or every waiter is already woken, is not sent: it would only work on
// the condition variable's words, which the waking side writes, while the
// mutex is held.
//
// Work under the mutex is kept to list links and counters. A join allocates
// and fills its element before taking the lock; a get unlinks its element under
// the lock and copies it out and frees it after unlocking, when no other thread
// can reach it any more. Status codes are those of every operation's checks in
// order: an element that could not be allocated before the lock gives -4 only
// after the admission test and the limit have passed.
//
// Offers: create and destroy, the count and memory queries, the status texts,
// the lock/wait/admission helpers, the three workers and the eleven operations.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "list_steps.h"
#include "lqueue_records.h"
#include "node_cast.h"
#include "queue_status.h"
#include "queue_sync.h"

using namespace tarn_lqueue;
using tarn_queue::Side;
using tarn_queue::Status;

namespace {

// The queue's lock and waits, or null for a queue without locking.
tarn_queue::QueueSync *sync_of(TARN_lqueue_handle *q) { return q->thread_safe ? &q->sync : nullptr; }

// Releases at scope exit the mutex that the admission test or TARN_q_lock_v3
// has already taken, so that every early return unlocks.
class AdoptedLock : public tarn_queue::AdoptedLock {
  public:
    explicit AdoptedLock(TARN_lqueue_handle *q) : tarn_queue::AdoptedLock(sync_of(q)) {}
};

lq_node *element_of(TARN_list_node *node) { return tarn::record_of<lq_node, offsetof(lq_node, node)>(node); }

// ---- elements --------------------------------------------------------------

// A new, unlinked element holding a copy of len bytes, or null. Called before
// the mutex is taken: allocating and copying are no part of the locked work.
lq_node *element_make(const void *data, int64_t len) {
    static_assert(sizeof(size_t) == sizeof(int64_t), "any positive int64_t length plus the record fits in size_t");
    auto *node = static_cast<lq_node *>(std::malloc(sizeof(lq_node) + static_cast<size_t>(len)));
    if (node == nullptr) return nullptr;
    node->node.next = nullptr;
    node->node.prev = nullptr;
    node->buf = node + 1;
    node->buf_len = len;
    std::memcpy(node->buf, data, static_cast<size_t>(len));
    return node;
}

// Copy an element that no other thread can reach any more out to the caller,
// and free it. Called after the mutex is released.
void element_hand_over(lq_node *node, void *data, int64_t *data_len) {
    std::memcpy(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    std::free(node);
}

// ---- bookkeeping under the mutex ------------------------------------------

TARN_list_node *head_node(TARN_lqueue_handle *q) { return __TARN_list_as_node(&q->list); }

bool is_empty_unlocked(TARN_lqueue_handle *q) { return q->list.next == head_node(q); }

bool is_full_unlocked(const TARN_lqueue_handle *q) {
    return q->max_elem_num != 0 && q->list.count >= q->max_elem_num;
}

lq_node *end_element_unlocked(TARN_lqueue_handle *q, lq_end end) {
    return element_of(end == kEndFront ? q->list.next : q->list.prev);
}

// Publish the element count and add bytes to mem_used for the unlocked queries.
// Relaxed: the mutex orders these stores among writers; an unlocked reader needs
// only some value the field held, not its order against the list links.
void account_unlocked(TARN_lqueue_handle *q, int64_t bytes) {
    q->count_view.store(q->list.count, std::memory_order_relaxed);
    q->mem_used.store(q->mem_used.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

lq_waiters &waiters_of(TARN_lqueue_handle *q, Side side) { return side == Side::take ? q->takers : q->joiners; }

// Wake one thread waiting for the side, unless every waiter is already woken.
void signal_unlocked(TARN_lqueue_handle *q, Side side) {
    lq_waiters &w = waiters_of(q, side);
    if (!q->thread_safe || w.waiting <= w.woken) return;
    tarn_queue::sync_signal(q->sync, side);
    ++w.woken;
}

void link_unlocked(TARN_lqueue_handle *q, lq_node *node, lq_end end) {
    if (end == kEndFront) {
        __TARN_list_count_add(&node->node, head_node(q), q->list.next);
    } else {
        __TARN_list_count_add(&node->node, q->list.prev, head_node(q));
    }
    __TARN_list_count_inc(&q->list.count);
    account_unlocked(q, node->buf_len);
    signal_unlocked(q, Side::take);
}

// Take node out of the queue; the caller hands it over after unlocking.
void unlink_unlocked(TARN_lqueue_handle *q, lq_node *node) {
    __TARN_list_count_del_entry(&node->node);
    __TARN_list_count_dec(&q->list.count);
    account_unlocked(q, -node->buf_len);
    signal_unlocked(q, Side::join);
}

// ---- creation -------------------------------------------------------------

// The _exactly queries: read a field with the mutex held.
template <class Read>
int64_t read_exactly(TARN_lqueue_handle *q, Read read) {
    if (q == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (TARN_q_lock_v3(q, kModeWait) != 0) {
        errno = ERANGE;
        return -1;
    }
    AdoptedLock held(q);
    return read(q);
}

int64_t null_handle_query() {
    errno = EINVAL;
    return -1;
}

}  // namespace

// ---- lock, wait and admission ---------------------------------------------

int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, lq_mode mode) {
    if (!lqueue->thread_safe) return Status::kSuccess;
    return tarn_queue::sync_lock(lqueue->sync, mode == kModeWait);
}

int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue) {
    return lqueue->thread_safe ? tarn_queue::sync_unlock(lqueue->sync) : 0;
}

int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode) {
    if (!lqueue->thread_safe || mode != kModeWait) return Status::kGeneralError;
    const Side side = op == kOpTake ? Side::take : Side::join;
    lq_waiters &w = waiters_of(lqueue, side);
    // one wait only: a stolen or spurious wake-up reports empty (or full) to the caller
    ++w.waiting;
    int rc = tarn_queue::sync_wait(lqueue->sync, side);
    --w.waiting;  // the mutex is held again, whatever the wait returned
    if (w.woken > 0) --w.woken;
    return rc == 0 ? Status::kSuccess : Status::kGeneralError;
}

int __can_i_do_it(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode) {
    if (TARN_q_lock_v3(lqueue, mode) != 0) return Status::kLockError;
    bool must_wait = op == kOpJoin ? is_full_unlocked(lqueue) : is_empty_unlocked(lqueue);
    // every op other than joining takes, and so waits on cond_not_empty (op 1)
    if (!must_wait || TARN_q_cond_wait_v3(lqueue, op == kOpJoin ? kOpJoin : kOpTake, mode) == 0) {
        return Status::kSuccess;
    }
    TARN_q_unlock_v3(lqueue);
    return op == kOpJoin ? Status::kNumberFull : Status::kEmpty;
}

int TARN_lqueue_del_node(lq_node *node) {
    __TARN_list_del(node->node.prev, node->node.next);
    std::free(node);  // the bytes share the element's block
    return 0;
}

// ---- workers --------------------------------------------------------------

int TARN_q_join_v3(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len, lq_end end, lq_mode mode) {
    if (lqueue == nullptr || data == nullptr || data_len <= 0) return Status::kArgumentsError;
    lq_node *node = element_make(data, data_len);  // null: reported after the checks below
    bool full;
    {
        int rc = __can_i_do_it(lqueue, kOpJoin, mode);
        if (rc != 0) {
            std::free(node);
            return rc;
        }
        AdoptedLock held(lqueue);
        full = is_full_unlocked(lqueue);  // a waiting join may wake to find the room taken
        if (!full && node != nullptr) {
            link_unlocked(lqueue, node, end);
            return Status::kSuccess;
        }
    }
    std::free(node);
    return full ? Status::kNumberFull : Status::kMemoryFull;
}

int TARN_q_get_v3(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_end end, lq_mode mode) {
    if (lqueue == nullptr || data == nullptr || data_len == nullptr) return Status::kArgumentsError;
    lq_node *node;
    {
        int rc = __can_i_do_it(lqueue, kOpTake, mode);
        if (rc != 0) return rc;
        AdoptedLock held(lqueue);
        if (is_empty_unlocked(lqueue)) return Status::kEmpty;  // a waiting get woke to find nothing
        node = end_element_unlocked(lqueue, end);
        if (node->buf_len > *data_len) return Status::kLengthError;
        unlink_unlocked(lqueue, node);
    }
    element_hand_over(node, data, data_len);
    return Status::kSuccess;
}

int __TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_mode mode) {
    if (lqueue == nullptr) return Status::kArgumentsError;
    if (mode == kModeWait) {
        if (__can_i_do_it(lqueue, kOpTake, mode) != 0) return Status::kGeneralError;
    } else if (TARN_q_lock_v3(lqueue, mode) != 0) {
        return Status::kLockError;
    }
    AdoptedLock held(lqueue);
    if (is_empty_unlocked(lqueue)) return Status::kEmpty;
    lq_node *node = end_element_unlocked(lqueue, kEndFront);
    if (data == nullptr || data_len == nullptr || node->buf_len > *data_len) return Status::kArgumentsError;
    std::memcpy(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    return Status::kSuccess;
}

// ---- exported -------------------------------------------------------------

extern "C" {

const int TARN_LIST_QUEUE_VERSION_INT = 20160308;
const char *TARN_lqueue_version_VERSION_20160308 = "TARN_lqueue_version_VERSION_20160308";

TARN_lqueue_handle *TARN_lqueue_create(int thread_safe, int64_t max_elem_num) noexcept {
    auto *q = new (std::nothrow) TARN_lqueue_handle{};
    if (q == nullptr) return nullptr;
    q->thread_safe = thread_safe;
    q->max_elem_num = max_elem_num;
    if (thread_safe && tarn_queue::sync_init(q->sync) != Status::kSuccess) {
        delete q;
        return nullptr;
    }
    TARN_list_count_init_head(&q->list);
    return q;
}

void TARN_lqueue_destroy(TARN_lqueue_handle *lqueue, TARN_lqueue_free_cb free_cb, void *cb_arg) noexcept {
    if (lqueue == nullptr || TARN_q_lock_v3(lqueue, kModeWait) != 0) return;
    TARN_list_node *head = head_node(lqueue);
    for (TARN_list_node *n = head->next, *next; n != head; n = next) {
        next = n->next;
        lq_node *node = element_of(n);
        if (free_cb != nullptr) free_cb(node->buf, node->buf_len, cb_arg);
        TARN_lqueue_del_node(node);
    }
    TARN_q_unlock_v3(lqueue);
    if (lqueue->thread_safe) tarn_queue::sync_destroy(lqueue->sync);
    delete lqueue;
}

int64_t TARN_lqueue_get_count(TARN_lqueue_handle *lqueue) noexcept {
    if (lqueue == nullptr) return null_handle_query();
    // relaxed: any value the count held will do; pairs with nothing (see account_unlocked)
    return lqueue->count_view.load(std::memory_order_relaxed);
}

int64_t TARN_lqueue_get_count_exactly(TARN_lqueue_handle *lqueue) noexcept {
    return read_exactly(lqueue, [](TARN_lqueue_handle *q) { return q->list.count; });
}

int64_t TARN_lqueue_get_mem_used(TARN_lqueue_handle *lqueue) noexcept {
    if (lqueue == nullptr) return null_handle_query();
    // relaxed: as for the count
    return lqueue->mem_used.load(std::memory_order_relaxed);
}

int64_t TARN_lqueue_get_mem_used_exactly(TARN_lqueue_handle *lqueue) noexcept {
    // relaxed: the mutex orders this load after every store to mem_used
    return read_exactly(lqueue, [](TARN_lqueue_handle *q) { return q->mem_used.load(std::memory_order_relaxed); });
}

const char *TARN_lqueue_strerror(int code) noexcept { return tarn_queue::status_text(code); }

int TARN_lqueue_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) noexcept {
    return TARN_q_join_v3(lqueue, data, data_len, kEndFront, kModeWait);
}
int TARN_lqueue_try_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) noexcept {
    return TARN_q_join_v3(lqueue, data, data_len, kEndFront, kModeTry);
}
int TARN_lqueue_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) noexcept {
    return TARN_q_join_v3(lqueue, data, data_len, kEndBack, kModeWait);
}
int TARN_lqueue_try_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) noexcept {
    return TARN_q_join_v3(lqueue, data, data_len, kEndBack, kModeTry);
}

int TARN_lqueue_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return TARN_q_get_v3(lqueue, data, data_len, kEndFront, kModeWait);
}
int TARN_lqueue_try_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return TARN_q_get_v3(lqueue, data, data_len, kEndFront, kModeTry);
}
int TARN_lqueue_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return TARN_q_get_v3(lqueue, data, data_len, kEndBack, kModeWait);
}
int TARN_lqueue_try_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return TARN_q_get_v3(lqueue, data, data_len, kEndBack, kModeTry);
}

int TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return __TARN_lqueue_read_head(lqueue, data, data_len, kModeWait);
}
int TARN_lqueue_try_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) noexcept {
    return __TARN_lqueue_read_head(lqueue, data, data_len, kModeTry);
}

int TARN_lqueue_detect_get_head(TARN_lqueue_handle *lqueue, TARN_lqueue_detect_cb detect_cb, void *data,
                                int64_t *data_len, void *cb_arg) noexcept {
    if (lqueue == nullptr || detect_cb == nullptr || data == nullptr || data_len == nullptr) {
        return Status::kArgumentsError;
    }
    lq_node *node;
    {
        if (TARN_q_lock_v3(lqueue, kModeWait) != 0) return Status::kLockError;
        AdoptedLock held(lqueue);
        if (is_empty_unlocked(lqueue)) return Status::kEmpty;
        node = end_element_unlocked(lqueue, kEndFront);
        if (!detect_cb(node->buf, node->buf_len, cb_arg)) return Status::kSuccess;
        if (node->buf_len > *data_len) return Status::kLengthError;  // accepted, but the buffer is too short
        unlink_unlocked(lqueue, node);
    }
    element_hand_over(node, data, data_len);
    return Status::kSuccess;
}

}  // extern "C"
