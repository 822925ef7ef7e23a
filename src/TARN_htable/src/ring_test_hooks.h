// Hooks that let the ring queue's tests reach states no public call holds long
// enough: the takers' lock held by a test thread, a call paused between its claim
// of a slot and its hand-over, and allocation failure. They are
// hidden symbols of the library, reachable only from the static archive.
#pragma once

#include "TARN_ring_queue.h"

// Thread-safe mode: take / release the takers' lock, as get_count does: every
// read and get waits meanwhile, or gets -7 in its try_ form (joins take no
// lock and go on). Return 0; other modes: 0, nothing done.
int __TARN_rq_test_lock(TARN_ring_queue_head *rq);
int __TARN_rq_test_unlock(TARN_ring_queue_head *rq);

// Thread-safe mode: wake every waiting call of both sides without changing the
// ring, as a stray wake-up would. Other modes: nothing.
void __TARN_rq_test_wake_all(TARN_ring_queue_head *rq);

// Thread-safe mode: the next `gets` gets and the next `joins` joins, in the order
// they claim their slots, each sleep us microseconds between that claim and the
// hand-over (a get: before copying out and emptying the slot; a join: before
// copying in and publishing), as a thread preempted there would. (Joins claim
// without a lock, so racing joins may take their pauses in another order.) 0, 0 ends it.
void __TARN_rq_test_pause_after_claim(int gets, int joins, int us);

// Thread-safe mode: the next `joins` joins each sleep us microseconds between
// their admission (the queue open, room for one more) and their claim of a
// slot, as a thread preempted there would; the claim then finds the joined
// count moved on and checks again. 0, 0 ends it.
void __TARN_rq_test_pause_before_claim(int joins, int us);

// Make the next n allocations of any ring queue fail (0 ends the failing).
void __TARN_rq_test_fail_next_allocs(int n);
