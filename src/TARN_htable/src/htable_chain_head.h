// Chain heads: the first item of a bucket's chain, a summary of the hashes on
// the chain and its length up to 7, in one word.
//
// A head word holds the first item's address in its low 48 bits (user-space
// addresses on x86-64 and arm64 Linux lie below 2^48; an item allocated above,
// or not 8-byte aligned, is refused, see htable_item_address_fits) and a 16-bit
// summary in its top bits: bit 48 + (hash >> 28) is set for every item put on
// the chain since the chain was last empty. A key whose bit is clear is on no
// item of the chain, so a lookup that misses need not read the chain at all.
// Removals leave the summary as it is (it may claim more than the chain holds,
// never less); a chain that empties starts again from 0, so an empty chain's
// word is 0. The address's three low bits, always 0 in an aligned item, hold
// the chain's length, or 7 for a chain of 7 or more (whose length is then in
// its bucket_len byte): a lookup that the summary rules out counts the chain's
// length in the statistics without reading that byte.
//
// Writers hold the stripe lock. Readers are the lock holders, an operation
// about to take the lock that peeks at the head of its bucket to start fetching
// the first item, and, in a table whose searches walk without the lock
// (htable_readers.h), those walks. So links are read and written atomically;
// a link is stored with release, which publishes the item it points to (its
// fields written before) to a walk that loads the link with acquire. The words
// live in the table's hash_item * array: an item's own next link is a plain
// address, its summary bits always 0, so one accessor serves both kinds of link.
#pragma once

#include <atomic>
#include <cstdint>

#include "htable_records.h"

inline constexpr int kHeadAddressBits = 48;
inline constexpr uintptr_t kHeadAddressMask = (uintptr_t{1} << kHeadAddressBits) - 1;
// The chain length bits, and the address bits without them.
inline constexpr uintptr_t kHeadLenMask = 7;
inline constexpr uintptr_t kHeadItemMask = kHeadAddressMask & ~kHeadLenMask;

static_assert(sizeof(uintptr_t) == 8, "a head word holds a 48-bit address and a 16-bit summary");

// The summary bit of a hash: its top four bits, which a bucket index below 2^28
// does not use (a larger table still works, with a summary that filters less).
static inline uintptr_t htable_hash_mark(uint32_t hash) { return uintptr_t{1} << (kHeadAddressBits + (hash >> 28)); }

// True when an address lies below 2^48.
static inline bool htable_address_fits(const void *at) {
    return (reinterpret_cast<uintptr_t>(at) & ~kHeadAddressMask) == 0;
}
// True when the item's address fits a head word: below 2^48 and 8-byte aligned.
static inline bool htable_item_address_fits(const void *item) {
    return (reinterpret_cast<uintptr_t>(item) & ~kHeadItemMask) == 0;
}

// relaxed: the lock orders the chains for its holders; the peek is a hint
static inline uintptr_t htable_link_word(hash_item *const *link) {
    return reinterpret_cast<uintptr_t>(
        std::atomic_ref<hash_item *>(*const_cast<hash_item **>(link)).load(std::memory_order_relaxed));
}
// acquire: pairs with the release below, for a walk without the lock
static inline uintptr_t htable_link_word_acquire(hash_item *const *link) {
    return reinterpret_cast<uintptr_t>(
        std::atomic_ref<hash_item *>(*const_cast<hash_item **>(link)).load(std::memory_order_acquire));
}
// release: the item's fields, written before, come before the link to it
static inline void htable_link_store_word(hash_item **link, uintptr_t word) {
    std::atomic_ref<hash_item *>(*link).store(reinterpret_cast<hash_item *>(word), std::memory_order_release);
}

// The bits of a head word kept when its chain gets a new first item: the
// summary and the length, or nothing when first is null and the chain is now
// empty (computed without a branch: whether a chain empties is as hard to guess
// as a coin toss).
static inline uintptr_t htable_summary_kept(const hash_item *first) {
    return -static_cast<uintptr_t>(first != nullptr) & ~kHeadItemMask;
}

// The item a link (a head word or an item's next) points to, or null.
static inline hash_item *htable_link_item(hash_item *const *link) {
    return reinterpret_cast<hash_item *>(htable_link_word(link) & kHeadItemMask);
}

// The length bits of a head word: the chain's length, or 7 for 7 or more.
static inline uint32_t htable_head_len(uintptr_t word) { return static_cast<uint32_t>(word & kHeadLenMask); }

// Sets the length bits of a non-empty chain's head from its length (bucket_len).
static inline void htable_head_len_store(hash_item **head, uint32_t len) {
    const uintptr_t word = htable_link_word(head);
    if (word == 0) return; // empty: the word stays 0
    htable_link_store_word(head, (word & ~kHeadLenMask) | (len < kHeadLenMask ? len : kHeadLenMask));
}

// Points a link at item, keeping a head's summary; an emptied chain's summary
// is cleared.
static inline void htable_link_set(hash_item **link, hash_item *item) {
    htable_link_store_word(link,
                           (htable_link_word(link) & htable_summary_kept(item)) | reinterpret_cast<uintptr_t>(item));
}

// Puts item at the front of the chain whose head is *head; with marked, its
// hash joins the summary (an item already counted there, moved to the front,
// is not marked again).
static inline void htable_head_push(hash_item **head, hash_item *item, bool marked) {
    const uintptr_t word = htable_link_word(head);
    auto *first = reinterpret_cast<hash_item *>(word & kHeadItemMask);
    std::atomic_ref<hash_item *>(item->next).store(first, std::memory_order_relaxed); // relaxed: published below
    htable_link_store_word(head, (word & htable_summary_kept(first)) | (marked ? htable_hash_mark(item->hash) : 0) |
                                     reinterpret_cast<uintptr_t>(item));
}

// False when no item of the chain at *head can have this hash.
static inline bool htable_head_may_hold(hash_item *const *head, uint32_t hash) {
    return (htable_link_word(head) & htable_hash_mark(hash)) != 0;
}
