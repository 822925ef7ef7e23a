// List queue: a double-ended queue of copied byte strings.
//
// Records (lqueue_records.h): the handle holds the two ends of a doubly linked
// list, each with a node of its own (`edge`), between which the elements lie
// from the front to the back; each element (lq_node) is one heap block holding
// its list node, the address and length of its bytes, and the bytes themselves.
//
// TWO ENDS. On a thread-safe queue each end has a lock of its own, and a call at
// one end takes only that end's lock while the queue holds enough elements that
// the calls at the two ends touch different nodes; otherwise it takes both, the
// front's first (a call at the back that finds the front's lock held lets its own
// go before waiting for the front's). A call holding one lock changes only its
// end's node and the element next to it: a join links a new element between the
// end's node and the end element, a get unlinks the end element. Two such calls
// at the two ends stay apart when the queue holds at least one element for two
// joins, two for a join and a get, and three for two gets; a read at the front
// needs one, and a get at the back must not take it. So:
//  - a get goes alone only when, after its own claim, at least one element is
//    left that no get at either end has claimed: it adds one to its end's
//    `taken` (seq_cst), then reads the other end's `taken` (seq_cst), so that of
//    two gets claiming at once at the two ends at least one sees the other's
//    claim; joins are counted as completed (`joined`, stored with release after
//    the element is linked), the other end's as last read. A get alone therefore
//    never takes the last element: only a call holding both locks empties the
//    queue, and it leaves both ends' views of each other (`seen_joined`,
//    `seen_removed`) exact;
//  - a join and a read go alone when their end's view counts at least one
//    element. That view counts the other end's removals as last seen; any it
//    misses were made by calls alone, each of which left an element behind, so
//    a view that counts an element is never wrong about the queue being empty;
//  - a join to a queue with a limit also claims room: it adds one to its end's
//    `join_claims` (seq_cst) and reads the other end's, so that two joins at the
//    two ends never both take the last room; removals count once completed
//    (`removed`), so the linked elements never exceed the limit.
// Every other call (an empty or nearly empty queue, a full one, a closed one,
// detect_get_head, the _exactly queries, close, destroy) holds both locks, and
// with both held the counters are exact: the element count is the joins less
// the removals of both ends. In a first-in, first-out stream an end writes its
// own lines only; the producer reads the consumer's lines only when its view
// says full, and the consumer the producer's only when its view says nearly
// empty.
//
// WAITS. Takers sleep on not_empty and joiners on not_full (SleepWord in
// queue_sync.h), with no lock held, once per operation at most in the waiting
// forms, again after every wake-up until the deadline in the timed forms. Each
// successful join wakes one waiting taker, each removal one waiting joiner (a
// queue without a limit has none), after unlocking and only while some waiter
// of that side may still sleep; close wakes every waiter of both sides.
//
// Work under a lock is kept to list links, counters and short copies (made
// inline, byte_copy.h). A join allocates and fills its element before locking;
// a get unlinks its element under the lock and copies it out and frees it after
// unlocking, when no other thread can reach it any more. Elements of at most
// kSpareBytes are the exception: their blocks all have room for kSpareBytes, a
// get copies such an element out under the lock and keeps its block at its end,
// and a join that is likely to find a kept block fills one under the lock. An
// end with enough kept blocks passes a batch of them to the other end through
// `spare_batch`, so the blocks freed by the gets at the front serve the joins
// at the back. Status codes are those of every operation's checks in order: an
// element that could not be allocated gives -4 only after the admission test
// and the limit have passed.
//
// Offers: create and destroy, the count and memory queries, the status texts,
// the lock/wait/admission helpers, the three workers, the eleven operations,
// their five timed forms, closing, and the hidden test hooks.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "byte_copy.h"
#include "list_steps.h"
#include "lqueue_records.h"
#include "lqueue_test_hooks.h"
#include "node_cast.h"
#include "queue_status.h"
#include "queue_sync.h"

using namespace tarn_lqueue;
using tarn_queue::Side;
using tarn_queue::Status;

namespace {

// ---- test hooks (lqueue_test_hooks.h) ----------------------------------------

// Pauses armed by a test at each point, and their length. relaxed, all: a
// test's switch, read by the calls that pass the point; it orders nothing.
std::atomic<int> g_lq_pauses_left[2];
std::atomic<int> g_lq_pause_us[2];

void lq_test_pause(lq_pause_point point) {
    std::atomic<int> &left = g_lq_pauses_left[point];
    // relaxed: see g_lq_pauses_left
    if (left.load(std::memory_order_relaxed) <= 0 || left.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
    usleep(static_cast<useconds_t>(g_lq_pause_us[point].load(std::memory_order_relaxed)));
}

lq_node *element_of(TARN_list_node *node) { return tarn::record_of<lq_node, offsetof(lq_node, node)>(node); }

lq_end_state &end_state(TARN_lqueue_handle *q, lq_end end) { return end == kEndFront ? q->front : q->back; }
lq_end_state &other_end(TARN_lqueue_handle *q, lq_end end) { return end == kEndFront ? q->back : q->front; }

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
    tarn::copy_bytes(node->buf, data, static_cast<size_t>(len));
    return node;
}

// A new element block for len bytes (a short one has room for kSpareBytes), or null.
lq_node *element_alloc(int64_t len) {
    static_assert(sizeof(size_t) == sizeof(int64_t), "any positive int64_t length plus the record fits in size_t");
    if (is_short(len)) return static_cast<lq_node *>(std::aligned_alloc(tarn::kCacheLine, kShortBlockBytes));
    return static_cast<lq_node *>(std::malloc(sizeof(lq_node) + static_cast<size_t>(len)));
}

// A new, unlinked element holding a copy of len bytes, or null. Called before
// locking: allocating and copying are no part of the locked work.
lq_node *element_make(const void *data, int64_t len) {
    lq_node *node = element_alloc(len);
    return node == nullptr ? nullptr : element_fill(node, data, len);
}

// Copy an element that no other thread can reach any more out to the caller,
// and free it. Called after unlocking.
void element_hand_over(lq_node *node, void *data, int64_t *data_len) {
    tarn::copy_bytes(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    std::free(node);
}

// ---- kept blocks, under the end's lock ----------------------------------------

// The number of an end's kept blocks: written with its lock held, also read
// without it as a hint for a join about to lock. Relaxed: the lock orders the
// writes and the reads under it; the hint needs only some value the field held.
int64_t spare_count(const lq_end_state &e) { return e.spare_num.load(std::memory_order_relaxed); }

void set_spare_count(lq_end_state &e, int64_t n) { e.spare_num.store(n, std::memory_order_relaxed); }

// Blocks an end keeps at most: a third of the queue's share, which is
// kMaxSpareBlocks and no more than the limit (a third more may be on their way
// in spare_batch). 0 for a queue whose limit is below 3: it keeps none.
int64_t spare_cap(const TARN_lqueue_handle *q) {
    const int64_t share = q->max_elem_num > 0 && q->max_elem_num < kMaxSpareBlocks ? q->max_elem_num : kMaxSpareBlocks;
    return share / 3;
}

// A batch waits for the joining end. Relaxed: a hint; the exchange in
// spare_take_batch decides.
bool spare_batch_waits(const TARN_lqueue_handle *q) {
    return q->spare_batch.load(std::memory_order_relaxed) != nullptr;
}

bool spare_likely(const TARN_lqueue_handle *q, const lq_end_state &e) {
    return spare_count(e) > 0 || spare_batch_waits(q);
}

// Pass all of the end's kept blocks to the other end, unless a batch still waits.
void spare_offer_batch(TARN_lqueue_handle *q, lq_end_state &e) {
    if (e.spare == nullptr || spare_batch_waits(q)) return;
    e.spare->buf_len = spare_count(e); // the batch's length rides in its first block
    lq_node *none = nullptr;
    // release: the blocks' links and the length before the end that takes the
    // batch reads them (acquire in spare_take_batch)
    if (!q->spare_batch.compare_exchange_strong(none, e.spare, std::memory_order_release, std::memory_order_relaxed))
        return;
    e.spare = nullptr;
    set_spare_count(e, 0);
}

// Take the waiting batch, if any, as the end's kept blocks (the end has none).
void spare_take_batch(TARN_lqueue_handle *q, lq_end_state &e) {
    if (!spare_batch_waits(q)) return;
    // acquire: pairs with the release in spare_offer_batch
    lq_node *batch = q->spare_batch.exchange(nullptr, std::memory_order_acquire);
    if (batch == nullptr) return;
    e.spare = batch;
    set_spare_count(e, batch->buf_len);
}

// A kept block holding a copy of the short element, or a new one (null when
// memory runs out).
lq_node *element_from_spare(TARN_lqueue_handle *q, lq_end_state &e, const void *data, int64_t len) {
    if (e.spare == nullptr) spare_take_batch(q, e);
    lq_node *node = e.spare;
    if (node == nullptr) return element_make(data, len); // another join took the last one meanwhile
    e.spare = reinterpret_cast<lq_node *>(node->node.next);
    set_spare_count(e, spare_count(e) - 1);
    return element_fill(node, data, len);
}

// A short element that was just unlinked at end e: copy it out (a copy of at
// most kSpareBytes under the lock) and keep its block. False, with nothing
// done, when the element is long or enough blocks are kept: the caller then
// hands it over after unlocking.
bool hand_over_keeping_block(TARN_lqueue_handle *q, lq_end_state &e, lq_node *node, void *data, int64_t *data_len) {
    const int64_t cap = spare_cap(q);
    if (!is_short(node->buf_len)) return false;
    if (spare_count(e) >= cap) spare_offer_batch(q, e);
    if (spare_count(e) >= cap) return false;
    tarn::copy_bytes(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    node->node.next = reinterpret_cast<TARN_list_node *>(e.spare);
    e.spare = node;
    set_spare_count(e, spare_count(e) + 1);
    if (spare_count(e) >= std::min(cap, kSpareBatch)) spare_offer_batch(q, e);
    return true;
}

void free_block_chain(lq_node *node) {
    for (lq_node *next; node != nullptr; node = next) {
        next = reinterpret_cast<lq_node *>(node->node.next);
        std::free(node);
    }
}

// Destroy, with both locks held and no other thread left.
void free_spares(TARN_lqueue_handle *q) {
    for (lq_end_state *e : {&q->front, &q->back}) {
        free_block_chain(e->spare);
        e->spare = nullptr;
        set_spare_count(*e, 0);
    }
    // relaxed: destroy runs alone
    free_block_chain(q->spare_batch.exchange(nullptr, std::memory_order_relaxed));
}

// ---- counters -------------------------------------------------------------

// An end's own counter, read by its lock holder. Relaxed: only the holder writes it.
int64_t own(const std::atomic<int64_t> &counter) { return counter.load(std::memory_order_relaxed); }

// Add to an end's own counter, with the end's lock held. Release for the counts
// that another end reads to learn of elements and room: the links and bytes
// before the count that shows them (acquire loads in refresh_view and the waits).
void add_own(std::atomic<int64_t> &counter, int64_t n, std::memory_order order = std::memory_order_release) {
    counter.store(own(counter) + n, order);
}

// Read the other end's completed joins and removals into end e's view. acquire:
// pairs with add_own; the elements counted are linked and their bytes written.
void refresh_view(lq_end_state &e, const lq_end_state &other) {
    e.seen_joined = other.joined.load(std::memory_order_acquire);
    e.seen_removed = other.removed.load(std::memory_order_acquire);
}

// Elements in the queue as end e knows them: its own joins and removals, the
// other end's as last seen.
int64_t view_count(const lq_end_state &e) { return own(e.joined) + e.seen_joined - own(e.removed) - e.seen_removed; }

// With both locks held: the element count, exact. Relaxed: every writer holds a
// lock this thread holds.
int64_t exact_count(const TARN_lqueue_handle *q) {
    return own(q->front.joined) + own(q->back.joined) - own(q->front.removed) - own(q->back.removed);
}

// With both locks held, before they are released: each end's view of the other
// made exact.
void sync_views(TARN_lqueue_handle *q) {
    refresh_view(q->front, q->back);
    refresh_view(q->back, q->front);
}

// Without a lock: the added counts of both ends less the subtracted ones, a
// value the difference held while the queries ran. The subtracted counts are
// read before and after the added ones; when they did not change meanwhile the
// result is the difference at some moment between the reads of the added
// counts, otherwise a value between 0 and the difference when the added counts
// were read. acquire: keeps the reads in this order.
template <std::atomic<int64_t> lq_end_state::*Added, std::atomic<int64_t> lq_end_state::*Subtracted>
int64_t unlocked_difference(const TARN_lqueue_handle *q) {
    auto read = [q](std::atomic<int64_t> lq_end_state::*field) {
        return (q->front.*field).load(std::memory_order_acquire) + (q->back.*field).load(std::memory_order_acquire);
    };
    const int64_t before = read(Subtracted);
    const int64_t added = read(Added);
    const int64_t after = read(Subtracted);
    if (before == after) return added - after;
    return added > after ? added - after : 0;
}

// ---- locks ----------------------------------------------------------------

// Lock one end, waiting for its lock or only trying; true when held (always on
// a queue without locking).
bool lock_end(TARN_lqueue_handle *q, lq_end_state &e, bool wait) {
    if (!q->thread_safe) return true;
    if (!wait) return e.lock.try_lock();
    e.lock.lock();
    return true;
}

void unlock_end(TARN_lqueue_handle *q, lq_end_state &e) {
    if (q->thread_safe) e.lock.unlock();
}

// With the lock of end held, take the other end's too. The front's lock comes
// first: a call at the back tries the front's lock, and when another call holds
// it lets its own go before waiting for both in order. True with both held;
// false, with neither held, when only trying and another call holds a lock.
bool lock_other_end(TARN_lqueue_handle *q, lq_end end, bool wait) {
    if (!q->thread_safe) return true;
    if (end == kEndFront) {
        if (!lock_end(q, q->back, wait)) {
            q->front.lock.unlock();
            return false;
        }
        return true;
    }
    if (q->front.lock.try_lock()) return true;
    q->back.lock.unlock();
    if (!wait) return false;
    q->front.lock.lock();
    q->back.lock.lock();
    return true;
}

void unlock_both(TARN_lqueue_handle *q) {
    sync_views(q);
    unlock_end(q, q->back);
    unlock_end(q, q->front);
}

// Releases at scope exit both locks, already taken, so that every early return
// unlocks.
class BothHeld {
  public:
    explicit BothHeld(TARN_lqueue_handle *q) : q_(q) {}
    ~BothHeld() { unlock_both(q_); }
    BothHeld(const BothHeld &) = delete;
    BothHeld &operator=(const BothHeld &) = delete;

  private:
    TARN_lqueue_handle *q_;
};

// ---- waits ------------------------------------------------------------------

tarn_queue::SleepWord &sleep_word(TARN_lqueue_handle *q, Side side) {
    return side == Side::take ? q->not_empty : q->not_full;
}

// Wake one thread waiting for the side, unless every waiter is already woken.
// Called after unlocking, once what the waiters wait for is published. A queue
// without a limit never makes a joiner wait for room (is_full_exact), so its
// removals skip the check and its fence.
void wake(TARN_lqueue_handle *q, Side side) {
    if (!q->thread_safe || (side == Side::join && q->max_elem_num == 0)) return;
    sleep_word(q, side).wake_one();
}

// relaxed: the flag is written with both locks held; callers hold one, or read
// it after a wait's fence as a hint
bool is_closed(const TARN_lqueue_handle *q) { return q->closed.load(std::memory_order_relaxed); }

// Without a lock: a hint that the side may go on, from the counters alone.
// relaxed: the waiter reads them after registering and a fence (see SleepWord),
// and tests again under the locks.
bool side_looks_ready(const TARN_lqueue_handle *q, Side side) {
    if (is_closed(q)) return true;
    auto sum = [q](std::atomic<int64_t> lq_end_state::*field) {
        return (q->front.*field).load(std::memory_order_relaxed) + (q->back.*field).load(std::memory_order_relaxed);
    };
    const int64_t removed = sum(&lq_end_state::removed);
    if (side == Side::take) return sum(&lq_end_state::joined) > removed;
    if (q->max_elem_num == 0) return true;
    return q->max_elem_num > 0 && sum(&lq_end_state::join_claims) - removed < q->max_elem_num;
}

// One sleep on the side's word, with no lock held: register, test again, sleep
// until woken or the deadline (null: none). True when the deadline ended it.
bool sleep_once(TARN_lqueue_handle *q, Side side, const timespec *deadline) {
    tarn_queue::SleepWord &word = sleep_word(q, side);
    uint32_t seen;
    lq_test_pause(kPauseBeforeWaitRegisters);
    if (!word.enter(&seen)) { // every place on the word taken: poll instead
        usleep(tarn::kPollSleepUs);
        return tarn_queue::deadline_passed(deadline);
    }
    tarn_queue::store_load_fence(); // the registration before the test (see SleepWord)
    const bool timed_out = !side_looks_ready(q, side) && word.sleep(seen, deadline);
    word.leave();
    return timed_out;
}

// ---- bookkeeping under the locks -------------------------------------------

bool is_full_exact(const TARN_lqueue_handle *q) {
    return q->max_elem_num != 0 && exact_count(q) >= q->max_elem_num;
}

lq_node *end_element(TARN_lqueue_handle *q, lq_end end) {
    return element_of(end == kEndFront ? q->front.edge.next : q->back.edge.prev);
}

// Link node in at the end and count it there.
void link_at(TARN_lqueue_handle *q, lq_end end, lq_node *node) {
    if (end == kEndFront) {
        __TARN_list_add(&node->node, &q->front.edge, q->front.edge.next);
    } else {
        __TARN_list_add(&node->node, q->back.edge.prev, &q->back.edge);
    }
    lq_end_state &e = end_state(q, end);
    // relaxed: read by the unlocked queries, after bytes_out; the release of
    // joined below, and the remover's of bytes_out, carry it to them
    add_own(e.bytes_in, node->buf_len, std::memory_order_relaxed);
    add_own(e.joined, 1);
}

// Take node out of the queue at the end; the caller hands it over.
void unlink_at(TARN_lqueue_handle *q, lq_end end, lq_node *node) {
    __TARN_list_del_entry(&node->node);
    lq_end_state &e = end_state(q, end);
    // release: the element's bytes_in (before its joined, which this end
    // acquired) before this sum, so that the unlocked query, which reads the
    // sums taken out first (acquire), never counts bytes out without theirs in
    add_own(e.bytes_out, node->buf_len);
    add_own(e.removed, 1);
}

// With both locks held no claim is open: a join or get counts its own claim
// directly. relaxed: the other end's readers of the claim hold a lock this
// thread holds.
void count_claim(std::atomic<int64_t> &claims) { add_own(claims, 1, std::memory_order_relaxed); }

// Give back a claim that the call will not use. relaxed: a claim read too high
// only sends the other end's call to take both locks.
void give_back(std::atomic<int64_t> &claims) { claims.fetch_sub(1, std::memory_order_relaxed); }

bool must_wait_exact(const TARN_lqueue_handle *q, lq_op op) {
    return op == kOpJoin ? is_full_exact(q) : exact_count(q) == 0;
}

// After close a join stores nothing, and a taker takes what is left, then is
// refused at once.
bool closed_for_exact(const TARN_lqueue_handle *q, lq_op op) {
    return is_closed(q) && (op == kOpJoin || exact_count(q) == 0);
}

// What a call that finds the queue empty reports: -5, or -9 once closed.
int empty_status(const TARN_lqueue_handle *q) { return is_closed(q) ? Status::kClosed : Status::kEmpty; }

// A queue without locking cannot wait: its timed forms are its try_ forms.
lq_mode effective_mode(const TARN_lqueue_handle *q, lq_mode mode) {
    return mode == kModeTimed && !q->thread_safe ? kModeTry : mode;
}

bool waits_for_locks(lq_mode mode) { return mode == kModeWait || mode == kModeTimed; }

// ---- one end alone ------------------------------------------------------------

// A get at end, with its lock held: claim the end element. True with the claim
// made when the get may go alone (an unclaimed element is left behind); false,
// with nothing claimed, when the call needs both locks.
bool claim_take_alone(TARN_lqueue_handle *q, lq_end end) {
    lq_end_state &e = end_state(q, end);
    const lq_end_state &other = other_end(q, end);
    // seq_cst, both: of two gets at the two ends, each claiming and then reading
    // the other's claims, at least one sees the other's claim
    const int64_t mine = e.taken.fetch_add(1, std::memory_order_seq_cst) + 1;
    const int64_t theirs = other.taken.load(std::memory_order_seq_cst);
    auto left = [&] { return own(e.joined) + e.seen_joined - mine - theirs; };
    if (left() < 1) refresh_view(e, other);
    if (left() >= 1) return true;
    give_back(e.taken);
    return false;
}

// A join or read at end, with its lock held: true when the end's view counts
// an element (then the queue holds one, see "Two ends").
bool view_holds_an_element(TARN_lqueue_handle *q, lq_end end) {
    lq_end_state &e = end_state(q, end);
    if (view_count(e) >= 1) return true;
    refresh_view(e, other_end(q, end));
    return view_count(e) >= 1;
}

// A join at end, with its lock held: true, with the room claimed on a queue
// with a limit, when the join may go alone; false, with nothing claimed, when it
// needs both locks (to wait for room, to report full or closed, or to link into
// an empty queue).
bool claim_join_alone(TARN_lqueue_handle *q, lq_end end) {
    if (is_closed(q) || q->max_elem_num < 0 || !view_holds_an_element(q, end)) return false;
    if (q->max_elem_num == 0) return true;
    lq_end_state &e = end_state(q, end);
    lq_end_state &other = other_end(q, end);
    // seq_cst, both: as in claim_take_alone, for two joins claiming the last room
    const int64_t mine = e.join_claims.fetch_add(1, std::memory_order_seq_cst) + 1;
    const int64_t theirs = other.join_claims.load(std::memory_order_seq_cst);
    auto stored = [&] { return mine + theirs - own(e.removed) - e.seen_removed; };
    if (stored() > q->max_elem_num) refresh_view(e, other);
    if (stored() <= q->max_elem_num) return true;
    lq_test_pause(kPauseBeforeJoinClaimGivenBack);
    give_back(e.join_claims);
    return false;
}

// ---- the _exactly queries -------------------------------------------------------

// Read a figure with both locks held.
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
    BothHeld held(q);
    return read(q);
}

int64_t null_handle_query() {
    errno = EINVAL;
    return -1;
}

// The admission test, entered with both locks held: as __can_i_do_it.
int admit_held(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode, const timespec *deadline) {
    const lq_op side = op == kOpJoin ? kOpJoin : kOpTake; // every op other than joining takes
    int rc = Status::kSuccess;
    for (bool waited = false;; waited = true) {
        if (closed_for_exact(lqueue, side)) {
            rc = Status::kClosed;
            break;
        }
        if (!must_wait_exact(lqueue, side)) return Status::kSuccess;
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

// From holding the lock of end to the admission test with both held (see
// lock_other_end): its result, 0 with both locks held.
int admit_with_both(TARN_lqueue_handle *q, lq_end end, lq_op op, lq_mode mode, const timespec *deadline) {
    if (!lock_other_end(q, end, waits_for_locks(mode))) return Status::kLockError;
    return admit_held(q, op, mode, deadline);
}

// ---- the workers' two ways ------------------------------------------------------

// A join with both locks held, admitted: link node (or fill a kept block) unless
// the queue is full again. Its status; the locks are released.
int join_with_both(TARN_lqueue_handle *q, lq_node *node, bool from_spare, const void *data, int64_t len, lq_end end) {
    bool full, joined = false;
    {
        BothHeld held(q);
        full = is_full_exact(q); // a waiting join may wake to find the room taken
        if (!full && from_spare) node = element_from_spare(q, end_state(q, end), data, len);
        if (!full && node != nullptr) {
            if (q->max_elem_num > 0) count_claim(end_state(q, end).join_claims);
            link_at(q, end, node);
            joined = true;
        }
    }
    if (joined) {
        wake(q, Side::take);
        return Status::kSuccess;
    }
    if (!full) wake(q, Side::join); // -4: the room stays free
    std::free(node);
    return full ? Status::kNumberFull : Status::kMemoryFull;
}

// A get of node at end, whose claim is counted: unlink it, copy a short one
// out and keep its block. True when the element is copied out already; else
// the caller hands it over after unlocking.
bool take_element(TARN_lqueue_handle *q, lq_end end, lq_node *node, void *data, int64_t *data_len) {
    unlink_at(q, end, node);
    return hand_over_keeping_block(q, end_state(q, end), node, data, data_len);
}

// A get with both locks held, admitted. Its status; the locks are released.
int get_with_both(TARN_lqueue_handle *q, void *data, int64_t *data_len, lq_end end) {
    lq_node *node;
    bool copied;
    {
        BothHeld held(q);
        if (exact_count(q) == 0) return Status::kEmpty; // a waiting get woke to find nothing
        node = end_element(q, end);
        if (node->buf_len > *data_len) node = nullptr;
        else {
            count_claim(end_state(q, end).taken);
            copied = take_element(q, end, node, data, data_len);
        }
    }
    if (node == nullptr) {
        wake(q, Side::take); // the element stays for another taker
        return Status::kLengthError;
    }
    wake(q, Side::join);
    if (!copied) element_hand_over(node, data, data_len);
    return Status::kSuccess;
}

} // namespace

// ---- lock, wait and admission ---------------------------------------------

int TARN_q_lock_v3(TARN_lqueue_handle *lqueue, lq_mode mode) {
    if (!lock_end(lqueue, lqueue->front, waits_for_locks(mode))) return Status::kLockError;
    return lock_other_end(lqueue, kEndFront, waits_for_locks(mode)) ? Status::kSuccess : Status::kLockError;
}

int TARN_q_unlock_v3(TARN_lqueue_handle *lqueue) {
    unlock_both(lqueue);
    return 0;
}

int TARN_q_cond_wait_v3(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode, const timespec *deadline) {
    if (!lqueue->thread_safe || !waits_for_locks(mode)) return Status::kGeneralError;
    unlock_both(lqueue);
    const bool timed_out = sleep_once(lqueue, op == kOpTake ? Side::take : Side::join,
                                      mode == kModeTimed ? deadline : nullptr);
    TARN_q_lock_v3(lqueue, kModeWait); // waiting for the locks cannot fail
    return timed_out ? Status::kLockTimeout : Status::kSuccess;
}

int __can_i_do_it(TARN_lqueue_handle *lqueue, lq_op op, lq_mode mode, const timespec *deadline) {
    if (TARN_q_lock_v3(lqueue, mode) != 0) return Status::kLockError;
    return admit_held(lqueue, op, mode, deadline);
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
    mode = effective_mode(lqueue, mode);
    lq_end_state &e = end_state(lqueue, end);
    // A short element goes into a kept block under the lock when one is likely
    // there; otherwise its block is made and filled before locking.
    const bool from_spare = is_short(data_len) && spare_likely(lqueue, e);
    lq_node *node = from_spare ? nullptr : element_make(data, data_len); // null: reported after the checks below
    if (!lock_end(lqueue, e, waits_for_locks(mode))) {
        std::free(node);
        return Status::kLockError;
    }
    if (claim_join_alone(lqueue, end)) {
        if (from_spare) node = element_from_spare(lqueue, e, data, data_len);
        if (node != nullptr) link_at(lqueue, end, node);
        else if (lqueue->max_elem_num > 0) give_back(e.join_claims);
        unlock_end(lqueue, e);
        wake(lqueue, node != nullptr ? Side::take : Side::join); // -4: the room stays free
        return node != nullptr ? Status::kSuccess : Status::kMemoryFull;
    }
    if (int rc = admit_with_both(lqueue, end, kOpJoin, mode, deadline); rc != 0) {
        std::free(node);
        // A try_ join that gave back its claim of room: a joiner that counted the
        // claim while it stood may sleep beside room that no removal wakes it for.
        if (rc == Status::kLockError && lqueue->max_elem_num > 0) wake(lqueue, Side::join);
        return rc;
    }
    return join_with_both(lqueue, node, from_spare, data, data_len, end);
}

int TARN_q_get_v3(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_end end, lq_mode mode,
                  const timespec *deadline) {
    if (lqueue == nullptr || data == nullptr || data_len == nullptr) return Status::kArgumentsError;
    mode = effective_mode(lqueue, mode);
    lq_end_state &e = end_state(lqueue, end);
    if (!lock_end(lqueue, e, waits_for_locks(mode))) return Status::kLockError;
    if (claim_take_alone(lqueue, end)) {
        lq_node *node = end_element(lqueue, end);
        const bool fits = node->buf_len <= *data_len;
        bool copied = false;
        if (fits) copied = take_element(lqueue, end, node, data, data_len);
        else give_back(e.taken);
        unlock_end(lqueue, e);
        wake(lqueue, fits ? Side::join : Side::take); // -6: the element stays for another taker
        if (!fits) return Status::kLengthError;
        if (!copied) element_hand_over(node, data, data_len);
        return Status::kSuccess;
    }
    if (int rc = admit_with_both(lqueue, end, kOpTake, mode, deadline); rc != 0) return rc;
    return get_with_both(lqueue, data, data_len, end);
}

// Copy the front element out for a read, which found one (with a lock held).
int read_front(TARN_lqueue_handle *q, void *data, int64_t *data_len) {
    lq_node *node = end_element(q, kEndFront);
    if (data == nullptr || data_len == nullptr || node->buf_len > *data_len) return Status::kArgumentsError;
    tarn::copy_bytes(data, node->buf, static_cast<size_t>(node->buf_len));
    *data_len = node->buf_len;
    return Status::kSuccess;
}

int __TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len, lq_mode mode,
                            const timespec *deadline) {
    if (lqueue == nullptr) return Status::kArgumentsError;
    mode = effective_mode(lqueue, mode);
    const bool waits = waits_for_locks(mode);
    if (!lock_end(lqueue, lqueue->front, waits)) return Status::kLockError;
    int rc;
    if (view_holds_an_element(lqueue, kEndFront)) {
        rc = read_front(lqueue, data, data_len);
        unlock_end(lqueue, lqueue->front);
    } else {
        if (waits) {
            // the waiting read reports every other failure of its admission as -1
            rc = admit_with_both(lqueue, kEndFront, kOpTake, mode, deadline);
            if (rc == Status::kClosed || rc == Status::kLockTimeout) return rc;
            if (rc != 0) return Status::kGeneralError;
        } else if (!lock_other_end(lqueue, kEndFront, false)) {
            return Status::kLockError;
        }
        BothHeld held(lqueue);
        if (exact_count(lqueue) == 0) return empty_status(lqueue);
        rc = read_front(lqueue, data, data_len);
    }
    wake(lqueue, Side::take); // a read leaves the element for a taker
    return rc;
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
    // an empty queue: the two end nodes point at each other
    q->front.edge.next = &q->back.edge;
    q->back.edge.prev = &q->front.edge;
    return q;
}

void TARN_lqueue_destroy(TARN_lqueue_handle *lqueue, TARN_lqueue_free_cb free_cb, void *cb_arg) noexcept {
    if (lqueue == nullptr || TARN_q_lock_v3(lqueue, kModeWait) != 0) return;
    TARN_list_node *last = &lqueue->back.edge;
    for (TARN_list_node *n = lqueue->front.edge.next, *next; n != last; n = next) {
        next = n->next;
        lq_node *node = element_of(n);
        if (free_cb != nullptr) free_cb(node->buf, node->buf_len, cb_arg);
        TARN_lqueue_del_node(node);
    }
    free_spares(lqueue);
    TARN_q_unlock_v3(lqueue);
    delete lqueue;
}

int64_t TARN_lqueue_get_count(TARN_lqueue_handle *lqueue) noexcept {
    if (lqueue == nullptr) return null_handle_query();
    return unlocked_difference<&lq_end_state::joined, &lq_end_state::removed>(lqueue);
}

int64_t TARN_lqueue_get_count_exactly(TARN_lqueue_handle *lqueue) noexcept {
    return read_exactly(lqueue, exact_count);
}

int64_t TARN_lqueue_get_mem_used(TARN_lqueue_handle *lqueue) noexcept {
    if (lqueue == nullptr) return null_handle_query();
    return unlocked_difference<&lq_end_state::bytes_in, &lq_end_state::bytes_out>(lqueue);
}

int64_t TARN_lqueue_get_mem_used_exactly(TARN_lqueue_handle *lqueue) noexcept {
    // relaxed: both locks order these loads after every store to the sums
    return read_exactly(lqueue, [](TARN_lqueue_handle *q) {
        return own(q->front.bytes_in) + own(q->back.bytes_in) - own(q->front.bytes_out) - own(q->back.bytes_out);
    });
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
    bool copied;
    {
        // Both locks: the callback sees the front element while no call at either end runs.
        if (TARN_q_lock_v3(lqueue, kModeWait) != 0) return Status::kLockError;
        BothHeld held(lqueue);
        if (exact_count(lqueue) == 0) return empty_status(lqueue);
        node = end_element(lqueue, kEndFront);
        if (!detect_cb(node->buf, node->buf_len, cb_arg)) return Status::kSuccess;
        if (node->buf_len > *data_len) return Status::kLengthError; // accepted, but the buffer is too short
        count_claim(lqueue->front.taken);
        copied = take_element(lqueue, kEndFront, node, data, data_len);
    }
    wake(lqueue, Side::join);
    if (!copied) element_hand_over(node, data, data_len);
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
    // relaxed: both locks order it before every later call's test; is_closed needs only the value
    lqueue->closed.store(true, std::memory_order_relaxed);
    TARN_q_unlock_v3(lqueue);
    if (lqueue->thread_safe) {
        lqueue->not_empty.wake_all();
        lqueue->not_full.wake_all();
    }
}

int TARN_lqueue_is_closed(TARN_lqueue_handle *lqueue) noexcept {
    // relaxed: any value the flag held will do
    return lqueue != nullptr && is_closed(lqueue) ? 1 : 0;
}

} // extern "C"

// ---- test hooks (hidden; see lqueue_test_hooks.h) ------------------------------

void __TARN_lq_test_pause_at(lq_pause_point point, int calls, int us) {
    // relaxed: see g_lq_pauses_left
    g_lq_pause_us[point].store(us, std::memory_order_relaxed);
    g_lq_pauses_left[point].store(calls, std::memory_order_relaxed);
}

int __TARN_lq_test_pauses_left(lq_pause_point point) {
    return g_lq_pauses_left[point].load(std::memory_order_relaxed); // relaxed: see g_lq_pauses_left
}
