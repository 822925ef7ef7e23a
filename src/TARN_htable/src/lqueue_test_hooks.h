// Hooks that let the list queue's tests reach interleavings that no public call
// holds long enough: a call paused at a chosen point, as a thread preempted
// there would be. They are hidden symbols of the library, reachable only from
// the static archive.
#pragma once

// Where a call can be made to pause.
enum lq_pause_point : int {
    // A waiting call that has released both locks, before it registers on its
    // sleep word.
    kPauseBeforeWaitRegisters = 0,
    // A join that claimed room at its end alone and found none, before it gives
    // the claim back.
    kPauseBeforeJoinClaimGivenBack = 1,
};

// The next `calls` calls that pass point each sleep us microseconds there
// (0 calls ends it).
void __TARN_lq_test_pause_at(lq_pause_point point, int calls, int us);

// How many of the pauses armed at point are still to be taken (0 or less: all
// have begun).
int __TARN_lq_test_pauses_left(lq_pause_point point);
