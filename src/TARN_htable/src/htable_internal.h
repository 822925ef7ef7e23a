// What the hash table's source files share: the internal status codes, the
// inline accessors of the records (lock-index rule, atomic views of fields a
// doubling replaces) and the functions one file defines for the others,
// grouped by the file that defines them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "TARN_htable.h"
#include "htable_chain_head.h"
#include "htable_hash.h"
#include "htable_records.h"
#include "htable_tunables.h"

// Results of the hash-table operations, with the values the callers see.
enum htable_status : int {
    kHtOk = 0,
    kHtRefused = -1,    // option or staged step refused; iteration stopped
    kHtBadArgs = -2,    // null table or argument, or a staged table not yet matured
    kHtFull = -3,       // max_elem_num reached and nothing could be eliminated
    kHtNoMemory = -4,   // the item or its key copy could not be allocated
    kHtKeyExists = -5,  // add: the key is already stored
    kHtKeyAbsent = -6,  // del: no such key
    kHtBadKeyLen = -7,  // key_len 0
    kHtLockFailed = -8, // the stripe lock could not be taken
};

// ---- inline accessors ----------------------------------------------------------

// Number of stripe records allocated.
static inline uint32_t htable_stripe_count(const TARN_htable_handle *t) { return t->mutex_num ? t->mutex_num : 1; }
// Number of time lists in use: the lock-index rule maps everything to 0 without locking.
static inline uint32_t htable_time_list_count(const TARN_htable_handle *t) { return t->thread_safe ? t->mutex_num : 1; }
// index % n, with a mask when n is a power of two (the usual case): a division
// costs more than the rest of the index arithmetic of an operation.
static inline uint32_t htable_mod(uint32_t index, uint32_t n) {
    return (n & (n - 1)) == 0 ? index & (n - 1) : index % n;
}
// The lock-index rule.
static inline uint32_t htable_stripe_index(const TARN_htable_handle *t, uint32_t index) {
    return t->thread_safe ? htable_mod(index, t->mutex_num) : 0;
}
static inline htable_stripe *htable_stripe_of(const TARN_htable_handle *t, uint32_t index) {
    return &t->stripes[htable_stripe_index(t, index)];
}
static inline TARN_list_head *htable_time_list_of(const TARN_htable_handle *t, uint32_t index) {
    return &htable_stripe_of(t, index)->time_list;
}
// Insert, search, delete, elimination and iteration refuse a staged table that
// has not matured: it has no buckets or locks yet.
static inline bool htable_is_usable(const TARN_htable_handle *t) { return t->create_state != kStateBorn; }
static inline bool htable_screen_print_on(const TARN_htable_handle *t) {
    return t->screen_print.load(std::memory_order_relaxed) != 0; // a self-contained flag: no ordering
}
// hash_slot_size read by an operation that is not yet inside the table, while a
// doubling may be storing it (it stores through htable_slot_size_store).
static inline uint32_t htable_slot_size_load(TARN_htable_handle *t) {
    // relaxed: the value is re-checked once the operation is inside (after attach)
    return std::atomic_ref<uint32_t>(t->hash_slot_size).load(std::memory_order_relaxed);
}
static inline void htable_slot_size_store(TARN_htable_handle *t, uint32_t v) {
    // relaxed: publication to operations is ordered by the store of expanding = 0
    std::atomic_ref<uint32_t>(t->hash_slot_size).store(v, std::memory_order_relaxed);
}

// ---- item layout (see hash_item) ----------------------------------------------

// Items carry a time stamp only in a table with an item lifetime.
static inline bool htable_items_timed(const TARN_htable_handle *t) { return t->expire_time != 0; }
// Fixes the item layout from the table's settings; called once, when the table
// becomes usable (create, mature), before any item exists. The key is kept inside
// the item unless a caller's function owns it; it follows the record and, in a
// table with an item lifetime, the time stamp.
// The same moment fixes whether searches can take the plain path (plain_lookup).
int __default_hash_key_comp(const void *key1, uint32_t len1, const void *key2, uint32_t len2);
static inline void htable_item_layout_init(TARN_htable_handle *t) {
    t->item_key_inline = !t->complex_key_dup && !(t->header_version > kCreateArgsOldMax && t->complex_key_free);
    t->item_key_offset = static_cast<uint8_t>(sizeof(hash_item) + (htable_items_timed(t) ? sizeof(uint32_t) : 0));
    t->plain_lookup = t->item_key_inline && t->key_comp == __default_hash_key_comp && !t->max_elem_num &&
                      !t->expire_time && t->eliminate_type != TARN_HTABLE_LRU && t->auto_expand == 0;
    // Without memory for the records its searches simply keep taking the lock.
    if (t->plain_lookup && t->thread_safe && !t->readers) t->readers = htable_reader_set_make();
}
static inline bool htable_key_inline(const TARN_htable_handle *t) { return t->item_key_inline != 0; }
// Where the key (or the pointer to it) starts, from the item's address.
static inline size_t htable_key_offset(const TARN_htable_handle *t) { return t->item_key_offset; }
// Bytes one item takes for a key of key_len bytes.
static inline size_t htable_item_size(const TARN_htable_handle *t, uint32_t key_len) {
    return htable_key_offset(t) + (htable_key_inline(t) ? key_len : sizeof(void *));
}
static inline unsigned char *htable_item_bytes(const hash_item *item, size_t offset) {
    return reinterpret_cast<unsigned char *>(const_cast<hash_item *>(item)) + offset;
}
// The item's key: its inline bytes, or the caller's or library's separate copy.
static inline void *htable_item_key(const TARN_htable_handle *t, const hash_item *item) {
    unsigned char *at = htable_item_bytes(item, htable_key_offset(t));
    if (htable_key_inline(t)) return at;
    void *key;
    memcpy(&key, at, sizeof(key)); // stored unaligned behind a time stamp
    return key;
}
static inline void htable_item_set_key_ptr(const TARN_htable_handle *t, hash_item *item, void *key) {
    memcpy(htable_item_bytes(item, htable_key_offset(t)), &key, sizeof(key));
}
// Insertion or last LRU touch in seconds; 0 in a table without an item lifetime.
static inline uint32_t htable_item_time(const TARN_htable_handle *t, const hash_item *item) {
    uint32_t time = 0;
    if (htable_items_timed(t)) memcpy(&time, htable_item_bytes(item, sizeof(hash_item)), sizeof(time));
    return time;
}
static inline void htable_item_set_time(const TARN_htable_handle *t, hash_item *item, uint32_t time) {
    if (htable_items_timed(t)) memcpy(htable_item_bytes(item, sizeof(hash_item)), &time, sizeof(time));
}
// The bucket an item is on: its hash modulo the slot count (a doubling re-buckets every item).
static inline uint32_t htable_item_bucket(const TARN_htable_handle *t, const hash_item *item) {
    return htable_mod(item->hash, t->hash_slot_size);
}

// ---- item fields that walks without the lock read (htable_readers.h) -------------

// An item's field that a walk without the lock reads (htable_field_peek),
// written by the lock holder. relaxed: publication is the release store of the
// link to the item, and the removal counts tell a walk whether what it read holds.
template <class T>
static inline void htable_field_store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
static inline size_t htable_round_up8(size_t n) { return (n + 7) & ~size_t{7}; }

// A walk without the lock may read an item whose slot a removal has just given
// back to its slab (it stays item memory, see htable_readers.h): the functions
// that read items in such a walk are not checked by AddressSanitizer, and load
// with the atomic builtins, which stay inside them in every build.
#define HTABLE_WALK_READ __attribute__((no_sanitize_address))

// An item's field as a walk without the lock reads it.
template <class T>
HTABLE_WALK_READ static inline T htable_field_peek(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED); // relaxed: see htable_field_store
}

// An item's next link for a walk without the lock.
HTABLE_WALK_READ static inline hash_item *htable_next_peek(const hash_item *item) {
    return __atomic_load_n(&item->next, __ATOMIC_ACQUIRE); // acquire: pairs with the release of htable_link_store_word
}

// The n < 8 bytes at p as the low bytes of a word, the rest zero (what a copy
// of them into a zeroed word gives on a little-endian machine), read as one
// load of each of 4, 2 and 1 bytes that n holds: no loop and no buffer.
static inline uint64_t htable_tail_word(const unsigned char *p, uint32_t n) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the word's lowest");
    uint64_t w = 0;
    unsigned shift = 0;
    if (n & 4) {
        uint32_t v;
        memcpy(&v, p, sizeof v);
        w = v;
        p += 4;
        shift = 32;
    }
    if (n & 2) {
        uint16_t v;
        memcpy(&v, p, sizeof v);
        w |= uint64_t{v} << shift;
        p += 2;
        shift += 16;
    }
    if (n & 1) w |= uint64_t{*p} << shift;
    return w;
}

// Copies a key into an item as whole 8-byte words (the last one padded with
// zeros), each stored atomically; at is 8-byte aligned with room for
// htable_round_up8(len) bytes.
static inline void htable_key_words_store(unsigned char *at, const void *key, uint32_t len) {
    auto *words = reinterpret_cast<uint64_t *>(at);
    const auto *bytes = static_cast<const unsigned char *>(key);
    const uint32_t full = len / 8;
    for (uint32_t i = 0; i < full; ++i) htable_field_store(words[i], htable_load64(bytes + 8 * i));
    if (len % 8) htable_field_store(words[full], htable_tail_word(bytes + 8 * full, len % 8));
}

// True when the key stored by htable_key_words_store at `at` is the len bytes at
// key; read by a walk without the lock.
HTABLE_WALK_READ static inline bool htable_key_words_equal(const unsigned char *at, const void *key, uint32_t len) {
    const auto *words = reinterpret_cast<const uint64_t *>(at);
    const auto *bytes = static_cast<const unsigned char *>(key);
    if (len == 8) return htable_field_peek(words[0]) == htable_load64(bytes); // 64-bit integer keys
    const uint32_t full = len / 8;
    for (uint32_t i = 0; i < full; ++i)
        if (htable_field_peek(words[i]) != htable_load64(bytes + 8 * i)) return false;
    return len % 8 == 0 || htable_field_peek(words[full]) == htable_tail_word(bytes + 8 * full, len % 8);
}

// A chain's bucket_len byte. Atomic, relaxed: written under the stripe lock and
// read by walks without it, which only count it in the statistics.
static inline uint8_t htable_chain_len(const TARN_htable_handle *t, uint32_t index) {
    return std::atomic_ref<uint8_t>(t->bucket_len[index]).load(std::memory_order_relaxed);
}
static inline void htable_chain_len_store(TARN_htable_handle *t, uint32_t index, uint8_t len) {
    std::atomic_ref<uint8_t>(t->bucket_len[index]).store(len, std::memory_order_relaxed);
}

// Chain heads (the words and their summaries: htable_chain_head.h).
static inline hash_item *htable_bucket_peek(const TARN_htable_handle *t, uint32_t b) {
    return htable_link_item(&t->bucket[b]);
}

// The stripe lock of index; a table without thread safety takes none.
static inline int __TARN_hash_mutex_lock(TARN_htable_handle *table, uint32_t index) {
    if (!table->thread_safe) return 0;
    return htable_stripe_of(table, index)->lock.lock();
}
static inline int __TARN_hash_mutex_unlock(TARN_htable_handle *table, uint32_t index) {
    if (!table->thread_safe) return 0;
    htable_stripe_of(table, index)->lock.unlock();
    return 0;
}

static inline int __TARN_htable_get_elem_num(const TARN_htable_handle *table) {
    // relaxed: the count orders nothing else; it is exact only when the table is quiet
    return static_cast<int>(static_cast<uint32_t>(table->elem_num.load(std::memory_order_relaxed)));
}

// ---- TARN_htable.cpp: the operations and the life of an item -------------------
// (the caller holds the stripe lock of index unless said otherwise)

uint32_t __TARN_htable_get_time_now(TARN_htable_handle *table);
int __TARN_hash_time_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_time_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index);
hash_item *__TARN_hash_key_search(TARN_htable_handle *table, const void *key, uint32_t key_len, uint32_t hash,
                                  uint32_t index);
hash_item *__TARN_hash_key_search_with_status_feedback(TARN_htable_handle *table, const void *key, uint32_t key_len,
                                                       uint32_t hash, uint32_t index);
hash_item *__TARN_hash_alloc_resource(TARN_htable_handle *table, const void *key, uint32_t key_len, void *data,
                                      uint32_t hash, uint32_t index);
int __TARN_hash_list_insert(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_list_delete(TARN_htable_handle *table, hash_item *item, uint32_t index);
void __TARN_hash_free_resource(TARN_htable_handle *table, hash_item *item, TARN_htable_data_free_fn data_free_fn);
void __TARN_hash_item_pick(TARN_htable_handle *table, hash_item *item);
void __TARN_hash_del_node(TARN_htable_handle *table, hash_item *item, uint32_t index,
                          TARN_htable_data_free_fn data_free_fn);
void __TARN_hash_time_list_lru(TARN_htable_handle *table, hash_item *item, uint32_t index);
// Moves the item that *link points to to the front of chain index.
void __TARN_hash_bucket_lru(TARN_htable_handle *table, hash_item **link, uint32_t index);
// Releases every item of every chain (no lock, no count or time-list update): destroy's first step.
void __TARN_hash_free_all_items(TARN_htable_handle *table, TARN_htable_data_free_fn data_free_fn);
int __TARN_hash_eliminate(TARN_htable_handle *table, uint32_t index);
int __check_ret_val(int value);

// ---- htable_hash.cpp: default comparison (declared above) and the seed of murmur3_32_algo

int __is_Prime(uint32_t n);
uint32_t __find_a_random_big_prime_num(void);

// ---- htable_lifecycle.cpp: handles, stripes, options, log -----------------------

int number_is_2N(uint32_t n);
// A zero-initialised handle (all atomics 0), or null when out of memory.
TARN_htable_handle *__TARN_htable_handle_alloc(void);
// Fills the handle with kHandlePoisonByte and frees it; owned resources must be gone.
void __TARN_htable_handle_release(TARN_htable_handle *table);
// Allocates max(mutex_count, 1) stripes with empty time lists and zero counters and
// initialises mutex_count stripe locks (recursive ones when recursive) into
// table->stripes. Returns 0, or -1 with nothing allocated.
int __TARN_htable_stripes_alloc(TARN_htable_handle *table, uint32_t mutex_count, bool recursive);
// Frees the stripes (null is fine).
void __TARN_htable_stripes_free(TARN_htable_handle *table);
// A heap copy of "./log/htable_runtime_<pid>_<sec>.<usec>.log", or null.
char *__TARN_htable_default_log_path(void);
void __TARN_htable_set_default_opt(TARN_htable_handle *table);
// Appends one formatted line to the table's runtime log, if it can be opened.
void __TARN_hash_log(TARN_htable_handle *table, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Handler shapes of the option table.
typedef int (*htable_set_opt_fn)(TARN_htable_handle *table, int opt_type, const void *opt_val, int opt_len);
typedef int (*htable_get_opt_fn)(TARN_htable_handle *table, int opt_type, void *opt_val, int *opt_len);
typedef int (*htable_proc_opt_fn)(TARN_htable_handle *table);
typedef void (*htable_free_opt_fn)(TARN_htable_handle *table);

// Reads an int option's value; false (nothing read) when opt_len is not an int's.
inline bool read_int_opt(const void *opt_val, int opt_len, int *value) {
    if (opt_len != static_cast<int>(sizeof(int))) return false;
    memcpy(value, opt_val, sizeof(*value));
    return true;
}

// Writes a get_opt result of type T (int or double); 0, or -1 when *opt_len is not its size.
template <typename T>
int write_opt(void *opt_val, int *opt_len, T value) {
    if (opt_len == nullptr || *opt_len != static_cast<int>(sizeof(T))) return -1;
    memcpy(opt_val, &value, sizeof(value));
    return 0;
}

// ---- htable_clock.cpp: the clock thread of THO_AUTO_UPDATE_TIME -------------------

void *__TARN_htable_update_time(void *clock);
int __THO_set_opt_auto_update_time(TARN_htable_handle *, int, const void *, int);
int __THO_proc_opt_auto_update_time(TARN_htable_handle *);
void __THO_free_opt_auto_update_time(TARN_htable_handle *);

// ---- htable_expand.cpp: doubling and search statistics ------------------------------
// (the operation's side of the handshake is in htable_guard.h)

int __TARN_hash_auto_expand(TARN_htable_handle *table);
void __TARN_hash_item_move(TARN_htable_handle *table);
int __THO_set_opt_auto_expand(TARN_htable_handle *, int, const void *, int);
int __THO_get_opt_auto_expand(TARN_htable_handle *, int, void *, int *);
int __THO_get_opt_max_search_times(TARN_htable_handle *, int, void *, int *);
int __THO_get_opt_avg_search_times(TARN_htable_handle *, int, void *, int *);
int __THO_proc_opt_auto_expand(TARN_htable_handle *);
