// The clock thread of a staged table with THO_AUTO_UPDATE_TIME, and the
// option's handlers (set before mature, start at mature, stop at destroy).

#include <pthread.h>
#include <sched.h>
#include <signal.h> // pthread_sigmask: the clock thread takes no signals
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "htable_internal.h"
#include "htable_test_hooks.h"

// ============================================================================
// Clock
// ============================================================================
//
// A staged table with THO_AUTO_UPDATE_TIME keeps its own clock: a thread that
// refreshes clock->now every kClockTickUs and never moves it backwards, so time
// stamps are a relaxed load instead of a system call. Mature starts the thread
// (a failure fails mature); destroy raises clock->stop, which the thread reads
// once per tick, and joins it before the record is released. No cancellation:
// the thread only ever leaves through its own loop.

namespace {

// The system time in seconds, low 32 bits.
uint32_t clock_system_seconds() { return static_cast<uint32_t>(time(nullptr)); }

// Raises now to the system second; never lowers it, so a clock set back leaves
// now at the later value until the system time passes it again. A compare and
// swap, so that no other store of a later value is ever undone.
void clock_refresh(htable_clock *clock) {
    const uint32_t sys = clock_system_seconds();
    // relaxed: now is a self-contained number; nothing else is ordered by it
    uint32_t cur = clock->now.load(std::memory_order_relaxed);
    while (cur < sys &&
           !clock->now.compare_exchange_weak(cur, sys, std::memory_order_relaxed, std::memory_order_relaxed)) {}
}

} // namespace

void *__TARN_htable_update_time(void *arg) {
    auto *clock = static_cast<htable_clock *>(arg);
    // relaxed: stop carries no data; the join in the free handler orders the release of the record
    while (!clock->stop.load(std::memory_order_relaxed)) {
        clock_refresh(clock);
        usleep(kClockTickUs);
    }
    return nullptr;
}

int __THO_set_opt_auto_update_time(TARN_htable_handle *table, int, const void *opt_val, int opt_len) {
    int value;
    if (!read_int_opt(opt_val, opt_len, &value)) return -1;
    htable_clock *fresh = nullptr;
    if (value != 0) {
        fresh = new (std::nothrow) htable_clock(); // value-initialised: now 0, stop false, not started
        if (fresh == nullptr) return -1;
        fresh->enabled = value;
    }
    // Before mature no thread runs on the record being replaced.
    delete table->clock;
    table->clock = fresh;
    return 0;
}

int __THO_proc_opt_auto_update_time(TARN_htable_handle *table) {
    htable_clock *clock = table->clock;
    if (clock == nullptr || clock->enabled == 0) return 0;
    // Set now before the thread runs, so that it only ever moves forward.
    clock->now.store(clock_system_seconds(), std::memory_order_relaxed); // relaxed: see clock_refresh
    // The thread takes no signals: the caller's handlers keep running on the caller's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&clock->thread, nullptr, __TARN_htable_update_time, clock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return -1;
    clock->thread_started = true;
    sched_yield(); // let the clock thread run once
    return 0;
}

void __THO_free_opt_auto_update_time(TARN_htable_handle *table) {
    htable_clock *clock = table->clock;
    if (clock == nullptr) return;
    if (clock->thread_started) {
        clock->stop.store(true, std::memory_order_relaxed); // relaxed: see __TARN_htable_update_time
        pthread_join(clock->thread, nullptr);
    }
    delete clock;
    table->clock = nullptr;
}

void __TARN_htable_test_set_clock_now(TARN_htable_handle *table, uint32_t now) {
    table->clock->now.store(now, std::memory_order_relaxed); // relaxed: see clock_refresh
}
