// The lock and the two waits of a thread-safe queue, shared by the list queue
// and the ring queue: one mutex, a condition variable that takers (get, read)
// sleep on while nothing is stored, and one that joiners sleep on while there is
// no room. Both queues wait only with the mutex held, and wake under it.
#pragma once

#include <pthread.h>

#include "queue_status.h"

namespace tarn_queue {

// Which kind of waiter a wait or a wake-up is for.
enum class Side : int { take, join };

struct QueueSync {
    pthread_mutex_t mutex;           // default attributes, not recursive
    pthread_cond_t cond_not_empty;   // takers wait here for an element
    pthread_cond_t cond_not_full;    // joiners wait here for room
};

// Initialise the mutex, then both condition variables; on a failure undo what
// was made. kSuccess or kGeneralError.
inline int sync_init(QueueSync &s) {
    if (pthread_mutex_init(&s.mutex, nullptr) != 0) return kGeneralError;
    if (pthread_cond_init(&s.cond_not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&s.mutex);
        return kGeneralError;
    }
    if (pthread_cond_init(&s.cond_not_full, nullptr) != 0) {
        pthread_cond_destroy(&s.cond_not_empty);
        pthread_mutex_destroy(&s.mutex);
        return kGeneralError;
    }
    return kSuccess;
}

inline void sync_destroy(QueueSync &s) {
    pthread_mutex_destroy(&s.mutex);
    pthread_cond_destroy(&s.cond_not_empty);
    pthread_cond_destroy(&s.cond_not_full);
}

// Lock, waiting for the mutex or only trying: kSuccess, or kLockError when the
// lock or the try failed.
inline int sync_lock(QueueSync &s, bool wait) {
    const int rc = wait ? pthread_mutex_lock(&s.mutex) : pthread_mutex_trylock(&s.mutex);
    return rc == 0 ? kSuccess : kLockError;
}

// The unlock's own result (0 on success).
inline int sync_unlock(QueueSync &s) { return pthread_mutex_unlock(&s.mutex); }

inline pthread_cond_t &sync_cond(QueueSync &s, Side side) {
    return side == Side::take ? s.cond_not_empty : s.cond_not_full;
}

// One condition wait with the mutex held on entry and on return; the wait's own
// result (0 after a normal wake-up).
inline int sync_wait(QueueSync &s, Side side) { return pthread_cond_wait(&sync_cond(s, side), &s.mutex); }

// Wake one waiter of the side; called with the mutex held.
inline void sync_signal(QueueSync &s, Side side) { pthread_cond_signal(&sync_cond(s, side)); }

// Releases at scope exit a mutex that the caller has already taken, so that
// every early return unlocks. A null sync stands for a queue without locking.
class AdoptedLock {
  public:
    explicit AdoptedLock(QueueSync *s) : s_(s) {}
    ~AdoptedLock() {
        if (s_ != nullptr) sync_unlock(*s_);
    }
    AdoptedLock(const AdoptedLock &) = delete;
    AdoptedLock &operator=(const AdoptedLock &) = delete;

  private:
    QueueSync *s_;
};

}  // namespace tarn_queue
