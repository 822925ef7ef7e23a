// Entering and leaving the table: the operation's side of the expansion
// handshake (the doubling's side and the reasoning that joins both are in
// htable_expand.cpp) and the scoped guards every operation holds while inside.
//
// An operation enters by waiting out a claimed doubling, taking its stripe lock
// and raising that stripe's busy counter, then reading expanding; when a
// doubling was claimed meanwhile it backs out and starts over. With auto_expand
// 0 there is no doubling: entering is taking the stripe lock.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "htable_internal.h"
#include "platform.h"

// One entry of the calling thread into an auto-expanding table: a record on the
// stack of the guard that made it, linked into the thread's list of the entries
// it is inside, innermost first. Neither the depth nor the number of tables has
// a limit, so a callback nested inside any number of tables is still known to be
// inside each of them.
struct htable_inside_frame {
    const TARN_htable_handle *table;
    htable_inside_frame *outer;
};
inline thread_local htable_inside_frame *htable_tls_innermost = nullptr;

inline bool thread_is_inside(const TARN_htable_handle *table) {
    for (const htable_inside_frame *f = htable_tls_innermost; f != nullptr; f = f->outer)
        if (f->table == table) return true;
    return false;
}

inline void inside_push(htable_inside_frame *frame, const TARN_htable_handle *table) {
    frame->table = table;
    frame->outer = htable_tls_innermost;
    htable_tls_innermost = frame;
}

// Entries end innermost first, so the frame is found at once; the walk keeps the
// list whole whatever the order.
inline void inside_pop(htable_inside_frame *frame) {
    htable_inside_frame **link = &htable_tls_innermost;
    while (*link != nullptr && *link != frame) link = &(*link)->outer;
    if (*link != nullptr) *link = frame->outer;
}

inline std::atomic<uint32_t> &busy_counter(TARN_htable_handle *table, uint32_t index) {
    return htable_stripe_of(table, index)->busy;
}

inline bool expansion_claimed(TARN_htable_handle *table) {
    // seq_cst: the operation's half of the handshake (HOW IT WORKS in htable_expand.cpp);
    // reading 0 also acquires the arrays of the last doubling
    return table->expanding.load(std::memory_order_seq_cst) != 0;
}

// Sleeps until the claim seen is over (or a wake-up comes; the caller looks again).
// Claims last milliseconds (a doubling, or a wait for an operation inside that
// runs a callback), so there is nothing to gain by spinning first.
__attribute__((noinline)) inline void sleep_until_claim_ends(TARN_htable_handle *table) {
    // seq_cst: read before expanding; a claim that is still seen here ends by
    // advancing expand_done and waking its sleepers (end_claim), so the futex
    // either finds the word changed or is woken
    const uint32_t seen = table->expand_done.load(std::memory_order_seq_cst);
    if (!expansion_claimed(table)) return;
    htable_futex_wait(table->expand_done, seen);
}

inline void __TARN_hash_expand_exclusive(TARN_htable_handle *table) {
    if (table->auto_expand == 0) return;
    while (expansion_claimed(table)) {
        if (thread_is_inside(table)) return; // the doubling waits for this thread's outer entry
        sleep_until_claim_ends(table);
    }
}

// Ends a claim: lets operations in again and wakes those that sleep on it.
inline void end_claim(TARN_htable_handle *table) {
    // seq_cst: releases the doubling's new arrays to every operation that reads expanding as 0
    table->expanding.store(0, std::memory_order_seq_cst);
    // seq_cst: after the store above, as sleep_until_claim_ends reads the two in the other order
    table->expand_done.fetch_add(1, std::memory_order_seq_cst);
    htable_futex_wake(table->expand_done, INT_MAX);
}

// Lowers a busy counter. The doubling may sleep on the counter (wait_until_quiet
// in htable_expand.cpp) until it reads 0; whoever brings it to 0 while a doubling
// is claimed wakes it. A doubling sleeps only after its claim and after reading
// the counter non-zero, so the decrement to 0 that it waits for follows both in
// the seq_cst order, and the read of expanding after it sees the claim.
inline void busy_leave(TARN_htable_handle *table, std::atomic<uint32_t> &busy) {
    // seq_cst: the operation's half of the handshake; lowering releases this operation's writes
    if (busy.fetch_sub(1, std::memory_order_seq_cst) == 1 && expansion_claimed(table)) htable_futex_wake(busy, 1);
}

// Marks the calling thread inside the table through frame, which must live until
// the matching detach. 0 inside, -1 backed out because a doubling was claimed.
inline int __TARN_htable_attach(TARN_htable_handle *table, uint32_t index, htable_inside_frame *frame) {
    if (table->auto_expand == 0) return 0;
    std::atomic<uint32_t> &busy = busy_counter(table, index);
    // seq_cst: raise first, then read expanding (HOW IT WORKS in htable_expand.cpp)
    busy.fetch_add(1, std::memory_order_seq_cst);
    if (expansion_claimed(table) && !thread_is_inside(table)) {
        busy_leave(table, busy); // back out; the doubling may be waiting for it
        return -1;
    }
    inside_push(frame, table);
    return 0;
}

inline void __TARN_htable_detach(TARN_htable_handle *table, uint32_t index, htable_inside_frame *frame) {
    if (table->auto_expand == 0) return;
    inside_pop(frame);
    busy_leave(table, busy_counter(table, index)); // releases this operation's writes to the doubling
}

// Starts fetching the first item of chain b (what a lookup reads of it: data up
// to an 8-byte inline key) before its stripe lock is taken or waited for, so
// that the miss is not paid while holding the lock. A hint only: the chain is
// read again under the lock, and prefetching an item freed meanwhile is harmless.
inline void prefetch_first_item(const TARN_htable_handle *table, uint32_t b) {
    if (const hash_item *first = htable_bucket_peek(table, b)) {
        __builtin_prefetch(reinterpret_cast<const char *>(first) + offsetof(hash_item, data));
        __builtin_prefetch(reinterpret_cast<const char *>(first + 1) + sizeof(uint64_t) - 1);
    }
}

// Enters the table for one bucket: waits out a doubling, takes the stripe lock of
// the bucket and marks the stripe busy. Every way out of the operation unlocks.
class StripeGuard {
  public:
    StripeGuard(TARN_htable_handle *table, uint32_t hash) : table_(table), expand_(table->auto_expand != 0) {
        if (expand_ ? enter_expandable(hash) : enter_fixed(hash)) state_ = kHeld;
    }
    StripeGuard(const StripeGuard &) = delete;
    StripeGuard &operator=(const StripeGuard &) = delete;
    ~StripeGuard() { leave_detach_first(); }

    bool locked() const { return state_ == kHeld; }
    uint32_t bucket() const { return bucket_; }

    // Clear the busy mark, then release the lock (failure paths and searches).
    void leave_detach_first() {
        if (state_ != kHeld) return;
        state_ = kLeft;
        if (expand_) __TARN_htable_detach(table_, bucket_, &frame_);
        unlock();
    }
    // Release the lock, then clear the busy mark (successful insert and delete).
    void leave_unlock_first() {
        if (state_ != kHeld) return;
        state_ = kLeft;
        unlock();
        if (expand_) __TARN_htable_detach(table_, bucket_, &frame_);
    }

  private:
    // The stripe lock of bucket_ (lock-index rule), or null without locking;
    // found once per operation rather than at each lock and unlock.
    void find_lock() { lock_ = table_->thread_safe ? &htable_stripe_of(table_, bucket_)->lock : nullptr; }
    int lock() { return lock_ ? lock_->lock() : 0; }
    void unlock() {
        if (lock_) lock_->unlock();
    }

    // A table that never doubles: its bucket array and slot count are fixed, and
    // there is no busy mark to raise. True when the lock was taken.
    bool enter_fixed(uint32_t hash) {
        bucket_ = htable_mod(hash, table_->hash_slot_size);
        prefetch_first_item(table_, bucket_);
        find_lock();
        return lock() == 0;
    }

    // Automatic expansion on: wait out a doubling, lock, mark the stripe busy,
    // and start over when a doubling was claimed or changed the slot count meanwhile.
    bool enter_expandable(uint32_t hash) {
        for (;;) {
            __TARN_hash_expand_exclusive(table_);
            bucket_ = htable_mod(hash, htable_slot_size_load(table_));
            find_lock();
            if (lock() != 0) return false;
            if (__TARN_htable_attach(table_, bucket_, &frame_) == 0) {
                // Inside: no doubling can run now. One may have finished between the
                // slot count read and attach; then the bucket may differ: start over.
                if (htable_mod(hash, table_->hash_slot_size) == bucket_) return true;
                __TARN_htable_detach(table_, bucket_, &frame_);
            }
            unlock();
        }
    }

    enum State { kNotLocked, kHeld, kLeft };
    TARN_htable_handle *table_;
    bool expand_; // auto_expand != 0: busy marks and the doubling handshake
    uint32_t bucket_ = 0;
    htable_stripe_lock *lock_ = nullptr;
    State state_ = kNotLocked;
    htable_inside_frame frame_; // this entry, while the busy mark is raised
};

// Enters the table for a whole-table operation: waits out a doubling and marks
// stripe 0 busy before any lock is taken, for the whole call.
class TableGuard {
  public:
    explicit TableGuard(TARN_htable_handle *table) : table_(table) {
        do {
            __TARN_hash_expand_exclusive(table);
        } while (__TARN_htable_attach(table, 0, &frame_) != 0);
    }
    TableGuard(const TableGuard &) = delete;
    TableGuard &operator=(const TableGuard &) = delete;
    ~TableGuard() { __TARN_htable_detach(table_, 0, &frame_); }

  private:
    TARN_htable_handle *table_;
    htable_inside_frame frame_; // this entry, for the whole call
};

// Holds one stripe lock for a scope (whole-table walks).
class LockOnly {
  public:
    LockOnly(TARN_htable_handle *table, uint32_t index)
        : table_(table), index_(index), locked_(__TARN_hash_mutex_lock(table, index) == 0) {}
    LockOnly(const LockOnly &) = delete;
    LockOnly &operator=(const LockOnly &) = delete;
    ~LockOnly() {
        if (locked_) __TARN_hash_mutex_unlock(table_, index_);
    }
    bool locked() const { return locked_; }

  private:
    TARN_htable_handle *table_;
    uint32_t index_;
    bool locked_;
};
