// List queue: a double-ended queue of copied byte strings in a counted list.
//
// Records (lqueue_records.h): the handle begins with a TARN_list_head whose
// count is the element count; each element (lq_node) is one heap block holding
// its list node, the address and length of its bytes, and the bytes themselves.
//
// Locks: on a thread-safe queue `mutex` guards every field of the handle and
// every queued element (queue_sync.h holds the mutex and both waits).
// `count_view` and `mem_used` are also read without the mutex (by
// TARN_lqueue_get_count and TARN_lqueue_get_mem_used), so they are atomics,
// written only under the mutex and read relaxed; so is `closed`, set by close.
// Waits happen only in TARN_q_cond_wait_v3: once per operation at most in the
// waiting forms, again after every wake-up until the deadline in the timed
// forms. Each successful join wakes one waiting taker, each removal one waiting
// joiner, with the mutex held, and only while some waiter of that side may
// still sleep; close wakes every waiter of both sides.
//
// Work under the mutex is kept to list links, counters and short copies. A join
// allocates and fills its element before taking the lock; a get unlinks its
// element under the lock and copies it out and frees it after unlocking, when no
// other thread can reach it any more. Elements of at most kSpareBytes are the
// exception: their blocks all have room for kSpareBytes, a get copies such an
// element out under the lock and keeps its block on the queue's spare list, and
// a join that is likely to find a spare block fills one under the lock, so a
// steady stream of short elements costs no allocation. Status codes are those
// of every operation's checks in order: an element that could not be allocated
// gives -4 only after the admission test and the limit have passed.
//
// Offers: create and destroy, the count and memory queries, the status texts,
// the lock/wait/admission helpers, the three workers, the eleven operations,
// their five timed forms, and closing.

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

bool is_short(int64_t len) { return len <= kSpareBytes; }

// A short element's block starts a cache line, so that its record and up to 32
// bytes of it share one line (and a 64-byte element spans two, not three).
constexpr size_t kShortBlockBytes =
    (sizeof(lq_node) + kSpareBytes + tarn::kCacheLine - 1) / tarn::kCacheLine * tarn::kCacheLine;
static_assert(kShortBlockBytes % tarn::kCacheLine == 0, "aligned_alloc takes a multiple of the alignment");

// Put a copy of len bytes into the element block node (room for them) and
// unlink it from everything.
lq_node *element_fill(lq_node *node, const void *data, int64_t len) {
    node->node.next = nullptr;
    node->node.prev = nullptr;
    node->buf = node + 1;
    node->buf_len = len;
    std::memcpy(node->buf, data, static_cast<size_t>(len));
    return node;
}

// A new element block for len bytes (a short one has room for kSpareBytes), or null.
lq_node *element_alloc(int64_t len) {
    static_assert(sizeof(size_t) == sizeof(int64_t), "any positive int64_t length plus the record fits in size_t");
    if (is_short(len)) return static_cast<lq_node *>(std::aligned_alloc(tarn::kCacheLine, kShortBlockBytes));
    return static_cast<lq_node *>(std::malloc(sizeof(lq_node) + static_cast<size_t>(len)));
}

// A new, unlinked element holding a copy of len bytes, or null. Called before
// the mutex is taken: allocating and copying are no part of the locked work.
lq_node *element_make(const void *data, int64_t len) {
    lq_node *node = element_alloc(len);
    return node == nullptr ? nullptr : element_fill(node, data, len);
}

// Copy an element that no other thread can reach any more out to the caller,
// and free it. Called after the mutex is released.
void element_hand_over(lq_node *node, void *data, int64_t *data_len) {
    std::memcpy(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    std::free(node);
}

// ---- spare blocks, under the mutex -----------------------------------------

// The number of spare blocks: written with the mutex held, also read without
// it as a hint for a join about to lock. Relaxed: the mutex orders the writes
// and the reads under it; the hint needs only some value the field held.
int64_t spare_count(const TARN_lqueue_handle *q) { return q->spare_num.load(std::memory_order_relaxed); }

void set_spare_count_unlocked(TARN_lqueue_handle *q, int64_t n) { q->spare_num.store(n, std::memory_order_relaxed); }

bool spare_likely(const TARN_lqueue_handle *q) { return spare_count(q) > 0; }

// A spare block holding a copy of the short element, or a new one (null when
// memory runs out).
lq_node *element_from_spare_unlocked(TARN_lqueue_handle *q, const void *data, int64_t len) {
    lq_node *node = q->spare;
    if (node == nullptr) return element_make(data, len); // another join took the last one meanwhile
    q->spare = reinterpret_cast<lq_node *>(node->node.next);
    set_spare_count_unlocked(q, spare_count(q) - 1);
    return element_fill(node, data, len);
}

// A short element that was just unlinked: copy it out (a copy of at most
// kSpareBytes under the mutex) and keep its block. False, with nothing done,
// when the element is long or enough blocks are kept: the caller then hands it
// over after unlocking.
bool hand_over_keeping_block_unlocked(TARN_lqueue_handle *q, lq_node *node, void *data, int64_t *data_len) {
    const int64_t keep = q->max_elem_num > 0 && q->max_elem_num < kMaxSpareBlocks ? q->max_elem_num : kMaxSpareBlocks;
    if (!is_short(node->buf_len) || spare_count(q) >= keep) return false;
    std::memcpy(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    node->node.next = reinterpret_cast<TARN_list_node *>(q->spare);
    q->spare = node;
    set_spare_count_unlocked(q, spare_count(q) + 1);
    return true;
}

void free_spares(TARN_lqueue_handle *q) {
    for (lq_node *node = q->spare, *next; node != nullptr; node = next) {
        next = reinterpret_cast<lq_node *>(node->node.next);
        std::free(node);
    }
    q->spare = nullptr;
    set_spare_count_unlocked(q, 0);
}

// ---- bookkeeping under the mutex ------------------------------------------

TARN_list_node *head_node(TARN_lqueue_handle *q) { return __TARN_list_as_node(&q->list); }

bool is_empty_unlocked(TARN_lqueue_handle *q) { return q->list.next == head_node(q); }

bool is_full_unlocked(const TARN_lqueue_handle *q) { return q->max_elem_num != 0 && q->list.count >= q->max_elem_num; }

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

// Wake one thread waiting for the side, unless every waiter is already woken.
void signal_unlocked(TARN_lqueue_handle *q, Side side) {
    if (q->thread_safe) tarn_queue::sync_wake_one(q->sync, side);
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

bool must_wait_unlocked(TARN_lqueue_handle *q, lq_op op) {
    return op == kOpJoin ? is_full_unlocked(q) : is_empty_unlocked(q);
}

// After close a join stores nothing, and a taker takes what is left, then is
// refused at once.
bool closed_for_unlocked(TARN_lqueue_handle *q, lq_op op) {
    // relaxed: written with the mutex held, as this thread holds it
    return q->closed.load(std::memory_order_relaxed) && (op == kOpJoin || is_empty_unlocked(q));
}

// What a call that finds the queue empty reports: -5, or -9 once closed.
int empty_status_unlocked(TARN_lqueue_handle *q) {
    // relaxed: as in closed_for_unlocked
    return q->closed.load(std::memory_order_relaxed) ? Status::kClosed : Status::kEmpty;
}

// A queue without locking cannot wait: its timed forms are its try_ forms.
lq_mode effective_mode(const TARN_lqueue_handle *q, lq_mode mode) {
    return mode == kModeTimed && !q->thread_safe ? kModeTry : mode;
}

// A call that leaves what it may have been woken for, an element for takers or
// room for joiners, hands the wake-up on to the next waiter of its side. Sent
// only while some waiter may sleep (see signal_unlocked), so a call that was not
// woken costs nothing here; and a waiter asleep beside what it waits for is
// woken, whoever sent the wake-up it missed.
void pass_wake_on_unlocked(TARN_lqueue_handle *q, Side side) { signal_unlocked(q, side); }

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

} // namespace

// ---- lock, wait and admission ---------------------------------------------

int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, lq_mode mode) {
    if (!lqueue->thread_safe) return Status::kSuccess;
    return tarn_queue::sync_lock(lqueue->sync, mode == kModeWait || mode == kModeTimed);
}

int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue) {
    return lqueue->thread_safe ? tarn_queue::sync_unlock(lqueue->sync) : 0;
}

int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode, const timespec *deadline) {
    if (!lqueue->thread_safe || (mode != kModeWait && mode != kModeTimed)) return Status::kGeneralError;
    return tarn_queue::sync_wait(lqueue->sync, op == kOpTake ? Side::take : Side::join,
                                 mode == kModeTimed ? deadline : nullptr);
}

int __can_i_do_it(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode, const timespec *deadline) {
    if (TARN_q_lock_v3(lqueue, mode) != 0) return Status::kLockError;
    const lq_op side = op == kOpJoin ? kOpJoin : kOpTake; // every op other than joining takes
    int rc = Status::kSuccess;
    for (bool waited = false;; waited = true) {
        if (closed_for_unlocked(lqueue, side)) {
            rc = Status::kClosed;
            break;
        }
        if (!must_wait_unlocked(lqueue, side)) return Status::kSuccess;
        // one wait only: the caller tests again, and a stolen or spurious wake-up
        // reports empty (or full)
        if (waited && mode == kModeWait) return Status::kSuccess;
        if (mode == kModeTimed && tarn_queue::deadline_passed(deadline)) {
            rc = Status::kLockTimeout;
            break;
        }
        if (TARN_q_cond_wait_v3(lqueue, side, mode, deadline) == Status::kGeneralError) {
            rc = side == kOpJoin ? Status::kNumberFull : Status::kEmpty;
            break;
        }
    }
    TARN_q_unlock_v3(lqueue);
    return rc;
}

int TARN_lqueue_del_node(lq_node *node) {
    __TARN_list_del(node->node.prev, node->node.next);
    std::free(node); // the bytes share the element's block
    return 0;
}

// ---- workers --------------------------------------------------------------

int TARN_q_join_v3(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len, lq_end end, lq_mode mode,
                   const timespec *deadline) {
    if (lqueue == nullptr || data == nullptr || data_len <= 0) return Status::kArgumentsError;
    // A short element goes into a spare block under the mutex when one is likely
    // there; otherwise its block is made and filled before locking.
    const bool from_spare = is_short(data_len) && spare_likely(lqueue);
    lq_node *node = from_spare ? nullptr : element_make(data, data_len); // null: reported after the checks below
    bool full;
    {
        int rc = __can_i_do_it(lqueue, kOpJoin, effective_mode(lqueue, mode), deadline);
        if (rc != 0) {
            std::free(node);
            return rc;
        }
        AdoptedLock held(lqueue);
        full = is_full_unlocked(lqueue); // a waiting join may wake to find the room taken
        if (!full && from_spare) node = element_from_spare_unlocked(lqueue, data, data_len);
        if (!full && node != nullptr) {
            link_unlocked(lqueue, node, end);
            return Status::kSuccess;
        }
        if (!full) pass_wake_on_unlocked(lqueue, Side::join); // -4: the room stays free
    }
    std::free(node);
    return full ? Status::kNumberFull : Status::kMemoryFull;
}

int TARN_q_get_v3(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_end end, lq_mode mode,
                  const timespec *deadline) {
    if (lqueue == nullptr || data == nullptr || data_len == nullptr) return Status::kArgumentsError;
    lq_node *node;
    {
        int rc = __can_i_do_it(lqueue, kOpTake, effective_mode(lqueue, mode), deadline);
        if (rc != 0) return rc;
        AdoptedLock held(lqueue);
        if (is_empty_unlocked(lqueue)) return Status::kEmpty; // a waiting get woke to find nothing
        node = end_element_unlocked(lqueue, end);
        if (node->buf_len > *data_len) {
            pass_wake_on_unlocked(lqueue, Side::take); // the element stays for another taker
            return Status::kLengthError;
        }
        unlink_unlocked(lqueue, node);
        if (hand_over_keeping_block_unlocked(lqueue, node, data, data_len)) return Status::kSuccess;
    }
    element_hand_over(node, data, data_len);
    return Status::kSuccess;
}

int __TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_mode mode,
                            const timespec *deadline) {
    if (lqueue == nullptr) return Status::kArgumentsError;
    mode = effective_mode(lqueue, mode);
    if (mode == kModeWait || mode == kModeTimed) {
        // the waiting read reports every other failure of its admission as -1
        int rc = __can_i_do_it(lqueue, kOpTake, mode, deadline);
        if (rc == Status::kClosed || rc == Status::kLockTimeout) return rc;
        if (rc != 0) return Status::kGeneralError;
    } else if (TARN_q_lock_v3(lqueue, mode) != 0) {
        return Status::kLockError;
    }
    AdoptedLock held(lqueue);
    if (is_empty_unlocked(lqueue)) return empty_status_unlocked(lqueue);
    pass_wake_on_unlocked(lqueue, Side::take); // a read leaves the element for a taker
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
    free_spares(lqueue);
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
        if (is_empty_unlocked(lqueue)) return empty_status_unlocked(lqueue);
        node = end_element_unlocked(lqueue, kEndFront);
        if (!detect_cb(node->buf, node->buf_len, cb_arg)) return Status::kSuccess;
        if (node->buf_len > *data_len) return Status::kLengthError; // accepted, but the buffer is too short
        unlink_unlocked(lqueue, node);
        if (hand_over_keeping_block_unlocked(lqueue, node, data, data_len)) return Status::kSuccess;
    }
    element_hand_over(node, data, data_len);
    return Status::kSuccess;
}

// ---- timed forms and closing ------------------------------------------------

int TARN_lqueue_timed_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len,
                                int64_t timeout_us) noexcept {
    timespec at;
    return TARN_q_join_v3(lqueue, data, data_len, kEndFront, kModeTimed, tarn_queue::deadline_after(timeout_us, &at));
}
int TARN_lqueue_timed_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len,
                                int64_t timeout_us) noexcept {
    timespec at;
    return TARN_q_join_v3(lqueue, data, data_len, kEndBack, kModeTimed, tarn_queue::deadline_after(timeout_us, &at));
}
int TARN_lqueue_timed_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, int64_t timeout_us) noexcept {
    timespec at;
    return TARN_q_get_v3(lqueue, data, data_len, kEndFront, kModeTimed, tarn_queue::deadline_after(timeout_us, &at));
}
int TARN_lqueue_timed_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, int64_t timeout_us) noexcept {
    timespec at;
    return TARN_q_get_v3(lqueue, data, data_len, kEndBack, kModeTimed, tarn_queue::deadline_after(timeout_us, &at));
}
int TARN_lqueue_timed_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len,
                                int64_t timeout_us) noexcept {
    timespec at;
    return __TARN_lqueue_read_head(lqueue, data, data_len, kModeTimed, tarn_queue::deadline_after(timeout_us, &at));
}

void TARN_lqueue_close(TARN_lqueue_handle *lqueue) noexcept {
    if (lqueue == nullptr || TARN_q_lock_v3(lqueue, kModeWait) != 0) return;
    // relaxed: the mutex orders it before every later operation; is_closed needs only the value
    lqueue->closed.store(true, std::memory_order_relaxed);
    if (lqueue->thread_safe) {
        tarn_queue::sync_wake_all(lqueue->sync, Side::take);
        tarn_queue::sync_wake_all(lqueue->sync, Side::join);
    }
    TARN_q_unlock_v3(lqueue);
}

int TARN_lqueue_is_closed(TARN_lqueue_handle *lqueue) noexcept {
    // relaxed: any value the flag held will do, as for the count
    return lqueue != nullptr && lqueue->closed.load(std::memory_order_relaxed) ? 1 : 0;
}

} // extern "C"
