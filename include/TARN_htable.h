/**
 * @file TARN_htable.h
 * @brief A hash table from byte-string keys to caller-owned data pointers.
 *
 * Buckets are striped over up to 1024 mutexes (bucket b is guarded by mutex
 * b % mutex_num), so operations on different stripes run in parallel; no lock
 * spans the table. Optional: an element limit with FIFO or LRU elimination that
 * asks a callback first, per-item expiry in seconds, caller-supplied comparison,
 * hashing, key duplication and data release, iteration by bucket or by age,
 * automatic doubling of the bucket array, a clock thread and a runtime log.
 *
 * A table is made in one call (TARN_htable_create) or in stages (TARN_htable_born,
 * TARN_htable_set_opt..., TARN_htable_mature) and ends with TARN_htable_destroy.
 * The table copies every key it keeps; data pointers stay the caller's and are
 * handed to a release function when their item is removed.
 *
 * Callbacks run on the calling thread under the stripe lock of the key they
 * concern. They may call back into the same table only when the mutexes are
 * recursive, and touching a key of another stripe from inside one can deadlock
 * against a thread doing the same the other way round.
 */
#ifndef TARN_HTABLE_H
#define TARN_HTABLE_H

#include <stdint.h>

#include "TARN_version.h"

#ifndef TARN_EXPORT
#define TARN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque table handle. */
typedef struct TARN_htable_handle TARN_htable_handle;

/**
 * Status codes of the hash-table functions, returned as int. TARN_htable_add
 * returns a positive chain length on success instead of TARN_HTABLE_OK.
 */
typedef enum TARN_htable_status {
    TARN_HTABLE_OK = 0,             /**< success */
    TARN_HTABLE_ERR_REFUSED = -1,   /**< refused or stopped: staged functions, a stopped TARN_htable_iterate_bytime */
    TARN_HTABLE_ERR_ARGS = -2,      /**< invalid arguments: null handle, key or callback, or a table not matured */
    TARN_HTABLE_ERR_FULL = -3,      /**< the element limit is reached and no item could be eliminated */
    TARN_HTABLE_ERR_NOMEM = -4,     /**< an item or its key copy could not be allocated (the table is unchanged) */
    TARN_HTABLE_ERR_EXISTS = -5,    /**< the key is already present */
    TARN_HTABLE_ERR_NOT_FOUND = -6, /**< the key is not present */
    TARN_HTABLE_ERR_KEY_LEN = -7,   /**< key length 0 */
    TARN_HTABLE_ERR_LOCK = -8       /**< taking the stripe lock failed */
} TARN_htable_status;

/** Key comparison: (stored key, its length, probe key, its length); 0 when equal. */
typedef int (*TARN_htable_key_comp_fn)(const void *key1, uint32_t len1, const void *key2, uint32_t len2);
/** Key hash; the table takes it modulo its slot count. Runs before any lock is taken. */
typedef uint32_t (*TARN_htable_key2index_fn)(TARN_htable_handle *table, const void *key, uint32_t key_len);
/** Asked before an item is eliminated, with its data and a TARN_HTABLE_REASON_*;
 * non-zero consents (ignored for TARN_HTABLE_REASON_MANUAL). Runs under the stripe lock. */
typedef int (*TARN_htable_expire_notify_fn)(void *data, int reason);
/** Releases the data of a removed item; also called for a null data pointer. Runs under the stripe lock. */
typedef void (*TARN_htable_data_free_fn)(void *data);
/** Makes the pointer an item keeps as its key in place of a byte copy; null counts as a failed allocation. */
typedef void *(*TARN_htable_key_dup_fn)(const void *key, uint32_t key_len);
/** Releases a key made by the key-dup callback. */
typedef void (*TARN_htable_key_free_fn)(void *key, uint32_t key_len);
/** TARN_htable_search_cb: called under the stripe lock with the item's data (null when the key is
 * absent), the caller's key and arg; its result is stored through cb_ret. */
typedef void *(*TARN_htable_search_cb_fn)(void *data, const void *key, uint32_t key_len, void *arg);
/** TARN_htable_iterate: called under the stripe lock for each item; may delete only the item it got. */
typedef void (*TARN_htable_iterate_cb_fn)(const void *key, uint32_t key_size, void *data, void *arg);
/** TARN_htable_iterate_bytime: called under the stripe lock; returns TARN_HTABLE_ITER_* bits. */
typedef int (*TARN_htable_iterate_bytime_cb_fn)(const void *key, uint32_t key_size, void *data, void *arg);

/** Arguments of TARN_htable_create; pass sizeof(TARN_htable_create_args) (72) as args_size.
 * A size of 71 or less is read as an older record that ends after expire_notify. */
typedef struct TARN_htable_create_args {
    uint32_t thread_safe;                       /**< 0: no locking; otherwise the number of mutexes, at most 1024 */
    int32_t recursive;                          /**< non-zero: recursive mutexes (callbacks may call back in) */
    uint32_t hash_slot_size;                    /**< number of buckets, a power of two */
    uint32_t max_elem_num;                      /**< element limit, 0 = unlimited */
    int32_t eliminate_type;                     /**< TARN_HTABLE_FIFO or TARN_HTABLE_LRU; low 8 bits kept */
    uint32_t expire_time;                       /**< item lifetime in seconds, 0 = never */
    TARN_htable_key_comp_fn key_comp;           /**< null: byte comparison of equal-length keys */
    TARN_htable_key2index_fn key2index;         /**< null: BKDR_hash_algo */
    TARN_htable_data_free_fn data_free;         /**< null: data is left to the caller */
    TARN_htable_expire_notify_fn expire_notify; /**< null: limit never eliminates, expiry always does */
    TARN_htable_key_dup_fn complex_key_dup;     /**< null: keys are byte copies */
    TARN_htable_key_free_fn complex_key_free;   /**< required with complex_key_dup */
} TARN_htable_create_args;

/** Elimination orders (eliminate_type, THO_EXPIRE_TYPE); any value but 1 behaves as FIFO. */
#define TARN_HTABLE_FIFO 0 /**< first in, first out: the oldest insertion goes first */
#define TARN_HTABLE_LRU 1  /**< least recently used: a search hit makes an item the newest */

/** Reasons given to the expire-notify callback. */
#define TARN_HTABLE_REASON_FULL 1    /**< the element limit is reached */
#define TARN_HTABLE_REASON_EXPIRED 2 /**< the item has outlived expire_time */
#define TARN_HTABLE_REASON_MANUAL 3  /**< TARN_htable_del_oldest_manual removes it anyway */

/** Bits returned by a TARN_htable_iterate_bytime callback; MOVE, REMOVE and UNLINK exclude each other. */
#define TARN_HTABLE_ITER_STOP 0x02   /**< end the iteration after this item (result -1) */
#define TARN_HTABLE_ITER_REMOVE 0x04 /**< remove the item, releasing its data through data_free */
#define TARN_HTABLE_ITER_MOVE 0x08   /**< move the item to the other end of its time list */
#define TARN_HTABLE_ITER_UNLINK 0x10 /**< remove the item, leaving its data to the caller */

/** iterate_type of TARN_htable_iterate_bytime. */
#define TARN_HTABLE_ITER_FROM_NEWEST 1 /**< newest first; MOVE makes an item the oldest */
#define TARN_HTABLE_ITER_FROM_OLDEST 2 /**< oldest first; MOVE makes an item the newest */

/** Option identifiers of TARN_htable_set_opt / TARN_htable_get_opt. "int": opt_val points to an
 * int and opt_len is 4; "function": opt_val is the callback itself and opt_len is 8. */
enum TARN_htable_option {
    THO_THREAD_SAFE = 0,        /**< int: 0 no locking (also sets mutex_num 0), else locking; default 1 */
    THO_MUTEX_NUM = 1,          /**< int: 1..1024 locks (more is cut to 1024); default 1 */
    THO_HASH_SLOT_SIZE = 2,     /**< int: number of buckets; default 65536 */
    THO_MAX_ELE_NUM = 3,        /**< int: element limit, 0 unlimited; default 0 */
    THO_EXPIRE_TIME = 4,        /**< int: item lifetime in seconds, 0 never; default 0 */
    THO_EXPIRE_TYPE = 5,        /**< int: TARN_HTABLE_FIFO or TARN_HTABLE_LRU; default FIFO */
    THO_KEY_COMPARE = 6,        /**< function TARN_htable_key_comp_fn */
    THO_KEY2INDEX = 7,          /**< function TARN_htable_key2index_fn; default BKDR_hash_algo */
    THO_DATA_FREE = 8,          /**< function TARN_htable_data_free_fn */
    THO_EXPIRE_NOTIFY = 9,      /**< function TARN_htable_expire_notify_fn */
    THO_KEY_DUP = 10,           /**< function TARN_htable_key_dup_fn */
    THO_KEY_FREE = 11,          /**< function TARN_htable_key_free_fn */
    THO_AUTO_UPDATE_TIME = 12,  /**< int: non-zero runs a clock thread from mature to destroy; default off */
    THO_SCREEN_PRINT = 13,      /**< int: diagnostics on standard error on/off; default 1 */
    THO_COLLIDE_THRESHOLD = 14, /**< int: 0..255, stored only; default 100 */
    THO_RUNTIME_LOG = 15,       /**< path of the runtime log; opt_len is its length without the terminator */
    THO_MAX_SEARCH_TIMES = 16,  /**< get only, int: longest search so far, in chain steps */
    THO_AVG_SEARCH_TIMES = 17,  /**< get only, double (opt_len 8): mean search length; NaN before any search */
    THO_AUTO_EXPAND = 18        /**< int: growth factor of automatic doubling, 0 off; default 0 */
};

TARN_EXPORT extern const int TARN_HTABLE_VERSION_INT; /**< Date of the hash table's interface, 20171113. */
/** Text "TARN_htable_version_VERSION_20171113": the name of the variable itself. */
TARN_EXPORT extern const char *TARN_htable_version_VERSION_20171113;

/** Builds a ready table from args (read, not kept); args_size is the caller's sizeof the record,
 * and no byte past it is read. Returns the handle, or null when args is null, args_size is below
 * 56 (older than any record this library knows) or above 72, hash_slot_size is not a
 * power of two, complex_key_dup is set without complex_key_free, key_comp or key2index, or an
 * allocation fails (nothing is left behind). Prints its warnings on standard output (the
 * complex-key errors on standard error), whatever the screen-print switch says. Never waits. */
TARN_EXPORT TARN_htable_handle *TARN_htable_create(const TARN_htable_create_args *args, int args_size) TARN_NOEXCEPT;

/** Number of items (low 32 bits of the count), read without a lock: exact only when no other
 * thread changes the table meanwhile. Returns -2 for a null table. */
TARN_EXPORT int TARN_htable_get_elem_num(TARN_htable_handle *table) TARN_NOEXCEPT;

/** @{ */
/** Hash functions of the key2index shape. BKDR (multiplier 131) and AP ignore table (it may be
 * null); murmur3_32_algo is MurmurHash3 x86 32-bit seeded with the table's own random prime,
 * so it needs a valid handle and hashes a key differently in two tables. Pure; any thread. */
TARN_EXPORT uint32_t BKDR_hash_algo(TARN_htable_handle *table, const void *key, uint32_t key_len) TARN_NOEXCEPT;
TARN_EXPORT uint32_t APHash_algo(TARN_htable_handle *table, const void *key, uint32_t key_len) TARN_NOEXCEPT;
TARN_EXPORT uint32_t murmur3_32_algo(TARN_htable_handle *table, const void *key, uint32_t key_len) TARN_NOEXCEPT;
/** @} */

/** Inserts key (copied) with data (kept as given). Returns the bucket's chain length (>= 1, at
 * most 255) on success; -2 null table or key (or table not matured), -3 the limit is reached and
 * nothing could be eliminated, -4 out of memory, -5 the key is present (its data is kept),
 * -7 key_len 0, -8 the stripe lock failed. Waits for the stripe lock (and for a doubling in
 * progress); may first eliminate the stripe's oldest item. Callbacks run under the stripe lock. */
TARN_EXPORT int TARN_htable_add(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data) TARN_NOEXCEPT;

/** Removes key; its data goes to data_free_fn when given, else to the table's data_free, else
 * stays the caller's. Returns 0; -2 null table or key (or table not matured), -6 the key is
 * absent, -7 key_len 0, -8 the stripe lock failed. Waits for the stripe lock; the release
 * function runs under it. */
TARN_EXPORT int TARN_htable_del(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                TARN_htable_data_free_fn data_free_fn) TARN_NOEXCEPT;

/** Returns the data stored for key, or null (absent, bad arguments, lock failure). Under LRU a hit
 * makes the item the newest and first of its chain. In a thread-safe table another thread may
 * remove the item and release the data once this returns; prefer TARN_htable_search_cb there.
 * Waits for the stripe lock; may eliminate the stripe's oldest item first. On a thread-safe table
 * with the default key_comp, keys inside the items, no limit, no lifetime, FIFO and no automatic
 * expansion it takes no lock: it walks the chain, and removed items' memory waits until such walks end. */
TARN_EXPORT void *TARN_htable_search(TARN_htable_handle *table, const void *key, uint32_t key_len) TARN_NOEXCEPT;

/** As TARN_htable_search, and calls cb (when given) under the stripe lock with the item's data, or
 * null when the key is absent, storing its result through cb_ret when cb_ret is not null. With cb
 * given it always takes the stripe lock.
 * Returns the stored data or null; on bad arguments or a lock failure cb is not called. */
TARN_EXPORT void *TARN_htable_search_cb(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                        TARN_htable_search_cb_fn cb, void *arg, void **cb_ret) TARN_NOEXCEPT;

/** Removes the oldest item of every non-empty stripe, pass after pass, while fewer than
 * min(batch_num, item count) have gone; tells expire_notify (reason 3, result ignored) and
 * releases data through data_free_fn, else data_free. Returns the number removed (may exceed
 * batch_num by up to mutex_num - 1); 0 for a table not matured. Takes one stripe lock at a time. */
TARN_EXPORT int TARN_htable_del_oldest_manual(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn,
                                              uint32_t batch_num) TARN_NOEXCEPT;

/** Calls iterate_cb for every item, bucket by bucket, holding that bucket's stripe lock (taken
 * once per bucket); the callback may delete the item it was given and no other. Returns 0;
 * -2 null table or callback (or table not matured). Items changed by other threads meanwhile
 * may or may not be visited. */
TARN_EXPORT int TARN_htable_iterate(TARN_htable_handle *table, TARN_htable_iterate_cb_fn iterate_cb,
                                    void *arg) TARN_NOEXCEPT;

/** Walks each stripe's time list (stripe 0 first) from the newest (type 1) or oldest (type 2)
 * item under that stripe's lock; cb_fun's TARN_HTABLE_ITER_* bits move, remove or unlink the item
 * or stop. Returns 0 after a full walk; -1 stopped, or a move asked with a type other than 1 or
 * 2; -2 null table or callback (or table not matured). Moved items are not offered twice. */
TARN_EXPORT int TARN_htable_iterate_bytime(TARN_htable_handle *table, int iterate_type,
                                           TARN_htable_iterate_bytime_cb_fn cb_fun, void *arg) TARN_NOEXCEPT;

/** Makes a handle with default options (thread-safe, 1 recursive mutex, 65536 buckets, FIFO, no
 * limit, no expiry) in the born state, or null when out of memory. Set options, then mature. */
TARN_EXPORT TARN_htable_handle *TARN_htable_born(void) TARN_NOEXCEPT;

/** Sets option opt_type (THO_*) from opt_val/opt_len on a born table. Returns 0; -1 when refused:
 * null handle or opt_val, a table from TARN_htable_create, already matured, unknown or read-only
 * identifier, wrong opt_len or value. Refusals are reported on standard error while screen
 * printing is on; the options' own warnings go to standard output. Never waits. */
TARN_EXPORT int TARN_htable_set_opt(TARN_htable_handle *table, int opt_type, const void *opt_val,
                                    int opt_len) TARN_NOEXCEPT;

/**
 * @name Typed setters of the function options
 * Each sets one function option of a born table as TARN_htable_set_opt does,
 * with the same results (0, or -1 when refused; a null function is refused),
 * taking the callback with its own type. A function option passes the function
 * itself as opt_val; ISO C has no conversion from a function pointer to
 * <tt>const void *</tt>, so these pass it through a union (in C++, a
 * reinterpret_cast) and compile cleanly under -Wpedantic.
 */
/** @{ */
/** @cond TARN_INTERNAL */
#ifdef __cplusplus
#define TARN_HTABLE_SET_FN_OPT_(table, opt, fn_type, fn) \
    return TARN_htable_set_opt((table), (opt), reinterpret_cast<const void *>(fn), static_cast<int>(sizeof(fn_type)))
#else
#define TARN_HTABLE_SET_FN_OPT_(table, opt, fn_type, fn) \
    union {                                              \
        fn_type function;                                \
        const void *pointer;                             \
    } opt_val_;                                          \
    opt_val_.function = (fn);                            \
    return TARN_htable_set_opt((table), (opt), opt_val_.pointer, (int)sizeof(fn_type))
#endif
/** @endcond */

/** Sets THO_KEY_COMPARE: the key comparison. */
static inline int TARN_htable_set_opt_key_compare(TARN_htable_handle *table, TARN_htable_key_comp_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_KEY_COMPARE, TARN_htable_key_comp_fn, fn);
}
/** Sets THO_KEY2INDEX: the key hash. */
static inline int TARN_htable_set_opt_key2index(TARN_htable_handle *table, TARN_htable_key2index_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_KEY2INDEX, TARN_htable_key2index_fn, fn);
}
/** Sets THO_DATA_FREE: the release of a removed item's data. */
static inline int TARN_htable_set_opt_data_free(TARN_htable_handle *table, TARN_htable_data_free_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_DATA_FREE, TARN_htable_data_free_fn, fn);
}
/** Sets THO_EXPIRE_NOTIFY: the consent asked before an item is eliminated. */
static inline int TARN_htable_set_opt_expire_notify(TARN_htable_handle *table, TARN_htable_expire_notify_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_EXPIRE_NOTIFY, TARN_htable_expire_notify_fn, fn);
}
/** Sets THO_KEY_DUP: the key duplication that replaces byte copies. */
static inline int TARN_htable_set_opt_key_dup(TARN_htable_handle *table, TARN_htable_key_dup_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_KEY_DUP, TARN_htable_key_dup_fn, fn);
}
/** Sets THO_KEY_FREE: the release of keys made by the key duplication. */
static inline int TARN_htable_set_opt_key_free(TARN_htable_handle *table, TARN_htable_key_free_fn fn) {
    TARN_HTABLE_SET_FN_OPT_(table, THO_KEY_FREE, TARN_htable_key_free_fn, fn);
}
/** @} */

/** Reads THO_MAX_SEARCH_TIMES, THO_AVG_SEARCH_TIMES or THO_AUTO_EXPAND into opt_val; *opt_len
 * holds the buffer size (read, never written) and must equal the value's size. Returns 0, or -1
 * (nothing written). Any state, any thread; statistics may be a little behind. */
TARN_EXPORT int TARN_htable_get_opt(TARN_htable_handle *table, int opt_type, void *opt_val, int *opt_len) TARN_NOEXCEPT;

/** Builds a born table from its options (locks, buckets, clock thread). Returns 0; -2 null handle;
 * -1 already matured or made by TARN_htable_create (handle unchanged), or a resource could not be
 * built, in which case the handle has been released and must not be used again. */
TARN_EXPORT int TARN_htable_mature(TARN_htable_handle *table) TARN_NOEXCEPT;

/** Releases the table and every item; each item's data goes to data_free_fn when given, else to
 * data_free. Stops the clock thread. Returns 0, or -2 for a null handle. No other thread may
 * use the table any more; no lock is taken. The handle is invalid afterwards. */
TARN_EXPORT int TARN_htable_destroy(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn) TARN_NOEXCEPT;

/** Turns the table's diagnostics on standard error on (flag's low byte non-zero) or off. Any
 * state, any thread; a null handle is ignored. */
TARN_EXPORT void TARN_htable_print_crtl(TARN_htable_handle *table, int flag) TARN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TARN_HTABLE_H */
