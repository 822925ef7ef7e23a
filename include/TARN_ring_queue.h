/**
 * @file TARN_ring_queue.h
 * @brief A fixed-capacity first-in, first-out ring of copied byte
 * strings.
 *
 * A queue is made in stages: TARN_ring_queue_born gives a handle with defaults,
 * TARN_ring_queue_set_opt changes options, TARN_ring_queue_mature builds the ring
 * (max_num elements, all slots allocated at once), TARN_ring_queue_destroy ends it.
 * Every element is copied in by join and copied out by read and get; the queue
 * never keeps a caller's pointer.
 *
 * Modes (chosen before mature):
 *  - thread-safe (default): a lock for the reads and gets ("the mutex" below);
 *    joins take no lock (they claim their slots by an atomic compare-and-swap);
 *    any number of threads join, read and get; the plain forms wait for the
 *    lock, if any, and then once for an element or room;
 *  - lock-free (RQO_THREAD_SAFE 0, RQO_MULTI_THREAD_LOCK_FREE 1): one thread
 *    joins while one other thread reads and gets; no lock; the plain forms poll;
 *  - unsynchronised (both 0): one thread; the plain forms never wait.
 *
 * Status codes: 0 success, -1 general error, -2 arguments error, -3 queue number
 * full, -4 queue memory full, -5 queue empty, -6 length error, -7 get lock error,
 * -8 get lock timeout (timed forms only), -9 queue closed.
 * TARN_ring_queue_strerror gives the texts.
 */
#ifndef TARN_RING_QUEUE_H
#define TARN_RING_QUEUE_H

#include <stdint.h>

#include "TARN_version.h"

#ifndef TARN_EXPORT
#define TARN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque queue handle. */
typedef struct TARN_ring_queue_head TARN_ring_queue_head;

/**
 * Status codes of the ring-queue functions, returned as int; TARN_ring_queue_strerror
 * gives their texts.
 */
typedef enum TARN_ring_queue_status {
    TARN_RING_QUEUE_OK = 0,            /**< "success" */
    TARN_RING_QUEUE_ERR_GENERAL = -1,  /**< "general error" */
    TARN_RING_QUEUE_ERR_ARGS = -2,     /**< "arguments error" */
    TARN_RING_QUEUE_ERR_NUM_FULL = -3, /**< "queue number full": no room for another element */
    TARN_RING_QUEUE_ERR_MEM_FULL = -4, /**< "queue memory full": the element's copy could not be allocated */
    TARN_RING_QUEUE_ERR_EMPTY = -5,    /**< "queue empty" */
    TARN_RING_QUEUE_ERR_LENGTH = -6,   /**< "length error": the buffer is shorter than the element */
    TARN_RING_QUEUE_ERR_LOCK = -7,     /**< "get lock error": the mutex could not be taken */
    TARN_RING_QUEUE_ERR_TIMEOUT = -8,  /**< "get lock timeout": a timed form reached its deadline */
    TARN_RING_QUEUE_ERR_CLOSED = -9    /**< "queue closed": nothing joins, and nothing is left to take */
} TARN_ring_queue_status;

/** Option identifiers for TARN_ring_queue_set_opt; each value is an int. */
#define RQO_THREAD_SAFE 0            /**< non-zero: thread-safe mode (default 1) */
#define RQO_MAX_ELEMENT_NUM 1        /**< capacity in elements (default 10000) */
#define RQO_FIXED_ELEMENT_SIZE 2     /**< above 8: every slot owns a buffer of this size (default 0) */
#define RQO_MULTI_THREAD_LOCK_FREE 3 /**< non-zero: lock-free mode (default 0) */

/** Release callback of TARN_ring_queue_destroy: called once per stored element,
 * oldest first, with the element's bytes (valid only during the call), its length
 * and the caller's cb_arg. In thread-safe mode the queue mutex is held; the
 * callback must not call back into the queue. */
typedef void (*TARN_ring_queue_free_cb)(void *data, int64_t len, void *cb_arg);

TARN_EXPORT extern const int TARN_RING_QUEUE_VERSION_INT; /**< Date of the ring queue's interface, 20160708. */
/** Text "TARN_rqueue_version_VERSION_20160708": the name of the variable itself. */
TARN_EXPORT extern const char *TARN_rqueue_version_VERSION_20160708;

/** Make a handle with the default options and no ring yet. Returns null when
 * memory runs out. The caller releases it with TARN_ring_queue_destroy. */
TARN_EXPORT TARN_ring_queue_head *TARN_ring_queue_born(void) TARN_NOEXCEPT;

/** Set option opt_type to the int at opt_val (the value is not checked). Returns
 * 0; -1 for an unknown identifier, an opt_len below sizeof(int) or a matured
 * queue (nothing changes); -2 when rq or opt_val is null. Never waits. */
TARN_EXPORT int TARN_ring_queue_set_opt(TARN_ring_queue_head *rq, int opt_type, const void *opt_val,
                                        int opt_len) TARN_NOEXCEPT;

/** Build the ring: max_num elements, and with a fixed element size above 8 one
 * buffer of that size per slot. Returns 0; -1 when thread-safe and lock-free mode
 * are both asked for (a message on standard output), when max_num is 0, when
 * memory runs out or when the queue is already matured (the handle then stays as
 * it was); -2 when rq is null. Never waits. */
TARN_EXPORT int TARN_ring_queue_mature(TARN_ring_queue_head *rq) TARN_NOEXCEPT;

/** Number of stored elements. Thread-safe mode takes the takers' lock (waits for
 * it) and counts every join that has claimed its slot;
 * lock-free mode reads both positions without locking, so the result may be
 * behind by the operations running meanwhile. -2 for a null or unmatured handle. */
TARN_EXPORT int TARN_ring_queue_get_count(TARN_ring_queue_head *rq) TARN_NOEXCEPT;

/** Release the queue and everything it holds. free_cb, when not null, is called
 * for every stored element, oldest first (see TARN_ring_queue_free_cb). Thread-
 * safe mode takes the takers' lock and first waits for joins still copying in
 * after their claim and, with fixed-size storage, for gets still copying out;
 * every other call must have returned. No thread may use or wait in the queue
 * any more. A born queue that never matured is released too; null is ignored. */
TARN_EXPORT void TARN_ring_queue_destroy(TARN_ring_queue_head *rq, TARN_ring_queue_free_cb free_cb,
                                         void *cb_arg) TARN_NOEXCEPT;

/** Constant text of a status code ("Invalid error num" outside 0..-9); the caller
 * must not release or change it. */
TARN_EXPORT const char *TARN_ring_queue_strerror(int code) TARN_NOEXCEPT;

/** @{ */
/** Copy the oldest element into data, whose size *data_len gives; on success set
 * *data_len to the element's length. read leaves the element in the queue, get
 * removes it. Returns 0; -5 no element; -6 buffer shorter than the element
 * (nothing copied, *data_len kept, the element stays); -7 mutex not obtained;
 * -2 null argument or unmatured queue. The plain forms wait (thread-safe: for the
 * mutex, then once for an element, so they can still return -5; lock-free: poll
 * until an element arrives); the try_ forms never wait (thread-safe: -7 when
 * another thread holds the mutex). data stays the caller's. */
TARN_EXPORT int TARN_ring_queue_read(TARN_ring_queue_head *rq_head, void *data, int *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_ring_queue_try_read(TARN_ring_queue_head *rq_head, void *data, int *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_ring_queue_get(TARN_ring_queue_head *rq_head, void *data, int *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_ring_queue_try_get(TARN_ring_queue_head *rq_head, void *data, int *data_len) TARN_NOEXCEPT;
/** @} */

/** @{ */
/** Append a copy of data_len bytes at data (data stays the caller's). Returns 0;
 * -3 no room; -4 the copy of an element longer than 8 bytes could not be
 * allocated (thread-safe mode makes that copy before it claims a slot or waits,
 * so -4 comes at once, ahead of -3, -8 and -9); -6 longer than the fixed element
 * size; -2 null data, data_len of 0 or less, or unmatured queue. Nothing is
 * stored on failure. A join takes no lock in any mode, so it never returns -7.
 * join waits (thread-safe: once for room, so it can still return -3; lock-free:
 * polls until there is room); try_join never waits. */
TARN_EXPORT int TARN_ring_queue_join(TARN_ring_queue_head *rq_head, const void *data, int data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_ring_queue_try_join(TARN_ring_queue_head *rq_head, const void *data, int data_len) TARN_NOEXCEPT;
/** @} */

/* ---- Timed waits and closing ---------------------------------------------- */

/**
 * @brief Copy (read) or take (get) the oldest element, waiting for one until a deadline.
 *
 * Like TARN_ring_queue_read / _get, but an empty queue is waited on until an
 * element arrives or timeout_us microseconds (on CLOCK_MONOTONIC) have passed,
 * testing again after every wake-up, so an element that another taker wins does
 * not end the wait. timeout_us 0 tests once without sleeping (the mutex is waited
 * for, never -7 for a held mutex); a negative timeout_us waits without limit.
 * Lock-free mode polls until the deadline; unsynchronised mode acts as the try_
 * form at once.
 * @param rq_head the queue
 * @param data the caller's buffer
 * @param data_len in: the buffer's size; out: the element's length
 * @param timeout_us the most microseconds to wait; 0 none; negative no limit
 * @return 0 copied (read) or taken (get); -8 still empty at the deadline; -9
 *         closed and empty; otherwise as TARN_ring_queue_read / _get.
 */
TARN_EXPORT int TARN_ring_queue_timed_read(TARN_ring_queue_head *rq_head, void *data, int *data_len,
                                           int64_t timeout_us) TARN_NOEXCEPT;
/** @copydoc TARN_ring_queue_timed_read */
TARN_EXPORT int TARN_ring_queue_timed_get(TARN_ring_queue_head *rq_head, void *data, int *data_len,
                                          int64_t timeout_us) TARN_NOEXCEPT;

/**
 * @brief Append a copy of an element, waiting for room until a deadline.
 *
 * Like TARN_ring_queue_join, but a full queue is waited on until there is room
 * or the deadline passes, testing again after every wake-up; timeouts as for
 * TARN_ring_queue_timed_get.
 * @param rq_head the queue
 * @param data the element's bytes (the caller keeps them)
 * @param data_len their length, above 0
 * @param timeout_us the most microseconds to wait; 0 none; negative no limit
 * @return 0 joined; -8 still full at the deadline; -9 the queue is closed
 *         (nothing stored); otherwise as TARN_ring_queue_join.
 */
TARN_EXPORT int TARN_ring_queue_timed_join(TARN_ring_queue_head *rq_head, const void *data, int data_len,
                                           int64_t timeout_us) TARN_NOEXCEPT;

/**
 * @brief Close the queue: no element joins any more, and waiting stops.
 *
 * May be called from any thread, any number of times. Wakes every waiting call
 * of every kind at once (lock-free mode: polling calls see it at their next
 * poll). Afterwards every join (all forms) returns -9 and stores nothing; reads
 * and gets go on taking what is stored and, once the queue is empty, return -9
 * at once instead of -5 or waiting. TARN_ring_queue_destroy still releases what
 * remains. Thread-safe mode takes no lock: a join running at the same time
 * either claims its slot before the close (its element stays, to be taken) or
 * returns -9.
 * @param rq the queue; null is ignored
 */
TARN_EXPORT void TARN_ring_queue_close(TARN_ring_queue_head *rq) TARN_NOEXCEPT;

/**
 * @brief Whether TARN_ring_queue_close has been called on the queue.
 *
 * Never waits.
 * @param rq the queue
 * @return 1 closed; 0 open, or a null rq.
 */
TARN_EXPORT int TARN_ring_queue_is_closed(TARN_ring_queue_head *rq) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TARN_RING_QUEUE_H */
