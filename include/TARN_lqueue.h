/**
 * @file TARN_lqueue.h
 * @brief A double-ended queue of copied byte strings.
 *
 * Each element is the queue's own heap copy of the bytes given to a join; gets
 * and reads copy it out into the caller's buffer, so the queue never keeps a
 * caller's pointer. Elements are joined at either end, taken from either end,
 * read at the front without being removed, or taken from the front only when a
 * caller's test accepts them. The element count may be limited; data bytes are
 * counted but not limited.
 *
 * A queue created thread-safe has a lock for each end ("the mutex" below: the
 * locks the call needs) and two waits, one for takers and one for joiners, that
 * lose no wake-up however many threads wait. A call needs only its own end's
 * lock while enough elements lie between the ends (a join: one, a get: one left
 * that no other get has claimed, a read at the front: one), so a producer at
 * one end and a consumer at the other do not wait for each other; every other
 * call (an empty or nearly empty queue, a full or closed one, the test and take,
 * the _exactly queries, close and destroy) takes both, the front's first. A try_
 * form returns -7 only when a lock it needs is held by another call: a call at
 * its own end, a call holding both, or, when too few elements lie between the
 * ends, a call at the other end. The locks are held while an operation links,
 * unlinks or reads queued elements and while a callback runs (both locks); a
 * join copies the caller's bytes into its new element before locking, and a get
 * copies the taken element out after unlocking, so copying never keeps other
 * threads waiting long: only elements of at most 64 bytes are copied with a
 * lock held, into and out of element blocks that the queue keeps for reuse (at
 * most 1024 of them, and no more than its element limit). The plain form of an
 * operation waits: a get or read for an element, a join for room, each at most
 * once (if the element or room is gone again on waking, the call fails instead
 * of waiting again). The try_ form never waits, neither for a lock nor for an
 * element or room. A queue created without locking never waits and must be used
 * by one thread at a time.
 *
 * Status codes: 0 success, -1 general error, -2 arguments error, -3 queue
 * number full, -4 queue memory full, -5 queue empty, -6 length error, -7 get
 * lock error, -8 get lock timeout (timed forms only), -9 queue closed;
 * TARN_lqueue_strerror gives their texts.
 */
#ifndef TARN_LQUEUE_H
#define TARN_LQUEUE_H

#include <stdint.h>

#include "TARN_version.h"

#ifndef TARN_EXPORT
#define TARN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A list queue. Callers hold only pointers to it. */
typedef struct TARN_lqueue_handle TARN_lqueue_handle;

/**
 * Status codes of the list-queue functions, returned as int; TARN_lqueue_strerror
 * gives their texts.
 */
typedef enum TARN_lqueue_status {
    TARN_LQUEUE_OK = 0,            /**< "success" */
    TARN_LQUEUE_ERR_GENERAL = -1,  /**< "general error" */
    TARN_LQUEUE_ERR_ARGS = -2,     /**< "arguments error" */
    TARN_LQUEUE_ERR_NUM_FULL = -3, /**< "queue number full": no room for another element */
    TARN_LQUEUE_ERR_MEM_FULL = -4, /**< "queue memory full": the element's copy could not be allocated */
    TARN_LQUEUE_ERR_EMPTY = -5,    /**< "queue empty" */
    TARN_LQUEUE_ERR_LENGTH = -6,   /**< "length error": the buffer is shorter than the element */
    TARN_LQUEUE_ERR_LOCK = -7,     /**< "get lock error": the mutex could not be taken */
    TARN_LQUEUE_ERR_TIMEOUT = -8,  /**< "get lock timeout": a timed form reached its deadline */
    TARN_LQUEUE_ERR_CLOSED = -9    /**< "queue closed": nothing joins, and nothing is left to take */
} TARN_lqueue_status;

/** Release callback of TARN_lqueue_destroy, called once per element still queued
 * with the queue's own copy of its bytes (valid during the call; the queue frees
 * it afterwards: release only what the bytes refer to). Runs with the queue's
 * mutex held, which is not recursive: it must not call into the same queue. */
typedef void (*TARN_lqueue_free_cb)(void *data, int64_t len, void *cb_arg);

/** Test callback of TARN_lqueue_detect_get_head: sees the front element's bytes
 * and length and returns non-zero to take it, 0 to leave it. Runs with the
 * queue's mutex held, which is not recursive: it must not call into the same
 * queue, and it keeps every other thread's operation on the queue waiting. */
typedef int (*TARN_lqueue_detect_cb)(const void *data, int64_t len, void *cb_arg);

TARN_EXPORT extern const int TARN_LIST_QUEUE_VERSION_INT; /**< Date of the list queue's interface, 20160308. */
/** Text "TARN_lqueue_version_VERSION_20160308": the name of the variable itself. */
TARN_EXPORT extern const char *TARN_lqueue_version_VERSION_20160308;

/** Create an empty queue. thread_safe non-zero gives it a lock for each end and
 * two waits; max_elem_num is the most elements it may hold (0: no limit; a
 * negative limit makes every join find the queue full). Returns the handle, or
 * null when memory or a lock cannot be had. Release it with TARN_lqueue_destroy. */
TARN_EXPORT TARN_lqueue_handle *TARN_lqueue_create(int thread_safe, int64_t max_elem_num) TARN_NOEXCEPT;

/** Release the queue and every element in it. Waits for the mutex (thread-safe
 * queue; if it cannot be taken, nothing is released); then, when free_cb is not
 * null, calls free_cb(data, len, cb_arg) for each element from front to back,
 * with the mutex held, before freeing it. No thread may use or wait on the queue
 * once destroy has begun. A null lqueue is ignored. */
TARN_EXPORT void TARN_lqueue_destroy(TARN_lqueue_handle *lqueue, TARN_lqueue_free_cb free_cb,
                                     void *cb_arg) TARN_NOEXCEPT;

/** Number of queued elements, read without the mutex and never waiting: while
 * other threads change the queue the value may already be out of date (it is
 * one that the count held while the call ran or, when elements were taken
 * meanwhile, one between 0 and such a value). -1 with errno EINVAL for a null lqueue. */
TARN_EXPORT int64_t TARN_lqueue_get_count(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

/** Number of queued elements, read while holding the mutex (waits for it): the
 * value is consistent with the rest of the queue at that moment. -1 with errno
 * ERANGE when the mutex cannot be taken, -1 with errno EINVAL for a null lqueue. */
TARN_EXPORT int64_t TARN_lqueue_get_count_exactly(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

/** Sum of the lengths of the queued elements in bytes (element records are not
 * counted), read without the mutex, never waiting; may be out of date as for
 * TARN_lqueue_get_count. -1 with errno EINVAL for a null lqueue. */
TARN_EXPORT int64_t TARN_lqueue_get_mem_used(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

/** The same sum read while holding the mutex (waits for it). -1 with errno ERANGE
 * when the mutex cannot be taken, -1 with errno EINVAL for a null lqueue. */
TARN_EXPORT int64_t TARN_lqueue_get_mem_used_exactly(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

/** Constant text of a status code: "success", "general error", ... for 0 to -9,
 * "Invalid error num" for anything else. Never fails; the text is static. */
TARN_EXPORT const char *TARN_lqueue_strerror(int code) TARN_NOEXCEPT;

/** @{ */
/** Join: copy data_len bytes from data into a new element at the front (head) or
 * back (tail). Returns 0 joined; -2 null lqueue or data, or data_len <= 0; -3
 * full; -4 the copy cannot be allocated (queue unchanged); -7 lock not taken.
 * The plain forms wait for the mutex and, once, for room when the queue is full
 * (-3 when there is still none on waking); the try_ forms return -7 when a
 * lock they need is held and -3 when full. The caller keeps its buffer. */
TARN_EXPORT int TARN_lqueue_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_try_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_try_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len) TARN_NOEXCEPT;
/** @} */

/** @{ */
/** Get: take the front (head) or back (tail) element, copying its bytes into data,
 * whose size is *data_len on entry; on success *data_len is the element's length.
 * Returns 0 taken; -2 null lqueue, data or data_len; -5 empty; -6 the buffer is
 * shorter than the element (it stays queued, *data_len unchanged); -7 lock not
 * taken. The plain forms wait for the mutex and, once, for an element (-5 when
 * there is still none on waking); the try_ forms never wait. */
TARN_EXPORT int TARN_lqueue_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_try_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_try_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
/** @} */

/** @{ */
/** Read: copy the front element into data (size *data_len on entry, the element's
 * length on success) and leave it queued; signals nothing. Returns 0 copied; -5
 * empty (tested first, even for null pointers); -2 null data or data_len, or a
 * buffer shorter than the element (also for a null lqueue). The waiting form
 * waits for the mutex and once for an element, and reports a failed lock or wait,
 * or an empty queue without locking, as -1. The try_ form never waits; -7 when
 * the mutex is held. */
TARN_EXPORT int TARN_lqueue_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
TARN_EXPORT int TARN_lqueue_try_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len) TARN_NOEXCEPT;
/** @} */

/** Test and take: waits for the mutex (never for an element) and calls
 * detect_cb(bytes, len, cb_arg) on the front element with the mutex held. When
 * it returns non-zero and the element fits in data (size *data_len), the element
 * is copied out, *data_len set to its length and the element removed. Returns 0
 * taken or left by detect_cb (*data_len is written only when taken); -2 null
 * lqueue, detect_cb, data or data_len; -5 empty (detect_cb not called); -6
 * accepted but longer than *data_len (stays queued, *data_len unchanged); -7 lock
 * not taken. */
TARN_EXPORT int TARN_lqueue_detect_get_head(TARN_lqueue_handle *lqueue, TARN_lqueue_detect_cb detect_cb, void *data,
                                            int64_t *data_len, void *cb_arg) TARN_NOEXCEPT;

/* ---- Timed waits and closing ---------------------------------------------- */

/**
 * @brief Join at the front (head) or back (tail), waiting for room until a deadline.
 *
 * Like TARN_lqueue_join_head / _tail, but a full queue is waited on until there is
 * room or timeout_us microseconds (on CLOCK_MONOTONIC) have passed, testing again
 * after every wake-up. timeout_us 0 tests once without sleeping (the mutex is
 * waited for, never -7 for a held mutex); a negative timeout_us waits without
 * limit. On a queue created without locking it acts as the try_ form at once.
 * @param lqueue the queue
 * @param data the bytes to copy in (the caller keeps them)
 * @param data_len their length, above 0
 * @param timeout_us the most microseconds to wait; 0 none; negative no limit
 * @return 0 joined; -8 still full at the deadline; -9 the queue is closed
 *         (nothing stored); otherwise as TARN_lqueue_join_head.
 */
TARN_EXPORT int TARN_lqueue_timed_join_head(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len,
                                            int64_t timeout_us) TARN_NOEXCEPT;
/** @copydoc TARN_lqueue_timed_join_head */
TARN_EXPORT int TARN_lqueue_timed_join_tail(TARN_lqueue_handle *lqueue, const void *data, int64_t data_len,
                                            int64_t timeout_us) TARN_NOEXCEPT;

/**
 * @brief Take the front (head) or back (tail) element, waiting for one until a deadline.
 *
 * Like TARN_lqueue_get_head / _tail, but an empty queue is waited on until an
 * element arrives or timeout_us microseconds (CLOCK_MONOTONIC) have passed,
 * testing again after every wake-up, so an element that another taker wins does
 * not end the wait. timeout_us 0 tests once; a negative timeout_us waits without
 * limit. On a queue created without locking it acts as the try_ form at once.
 * @param lqueue the queue
 * @param data the caller's buffer
 * @param data_len in: the buffer's size; out: the element's length
 * @param timeout_us the most microseconds to wait; 0 none; negative no limit
 * @return 0 taken; -8 still empty at the deadline; -9 closed and empty;
 *         otherwise as TARN_lqueue_get_head.
 */
TARN_EXPORT int TARN_lqueue_timed_get_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len,
                                           int64_t timeout_us) TARN_NOEXCEPT;
/** @copydoc TARN_lqueue_timed_get_head */
TARN_EXPORT int TARN_lqueue_timed_get_tail(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len,
                                           int64_t timeout_us) TARN_NOEXCEPT;

/**
 * @brief Copy the front element out, waiting for one until a deadline, and leave it queued.
 *
 * Waits as TARN_lqueue_timed_get_head does; other results as TARN_lqueue_read_head.
 * @param lqueue the queue
 * @param data the caller's buffer
 * @param data_len in: the buffer's size; out: the element's length
 * @param timeout_us the most microseconds to wait; 0 none; negative no limit
 * @return 0 copied; -8 still empty at the deadline; -9 closed and empty;
 *         otherwise as TARN_lqueue_read_head.
 */
TARN_EXPORT int TARN_lqueue_timed_read_head(TARN_lqueue_handle *lqueue, void *data, int64_t *data_len,
                                            int64_t timeout_us) TARN_NOEXCEPT;

/**
 * @brief Close the queue: no element joins any more, and waiting stops.
 *
 * May be called from any thread, any number of times. Wakes every waiting call
 * of every kind at once. Afterwards every join (all forms) returns -9 and stores
 * nothing; gets, reads and TARN_lqueue_detect_get_head go on taking what is
 * queued and, once the queue is empty, return -9 at once instead of -5, -1 or
 * waiting. TARN_lqueue_destroy still releases what remains. Waits for the mutex.
 * @param lqueue the queue; null is ignored
 */
TARN_EXPORT void TARN_lqueue_close(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

/**
 * @brief Whether TARN_lqueue_close has been called on the queue.
 *
 * Read without the mutex, never waiting.
 * @param lqueue the queue
 * @return 1 closed; 0 open, or a null lqueue.
 */
TARN_EXPORT int TARN_lqueue_is_closed(TARN_lqueue_handle *lqueue) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TARN_LQUEUE_H */
