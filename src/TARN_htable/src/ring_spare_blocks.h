// The ring queue's blocks of long elements' heap copies, handed back from the
// takers to the joiners for reuse: in lock-free mode from the one taker to the
// one joiner (rq_spare_blocks), in thread-safe mode among any number of each
// (rq_shared_spares, at the end).
//
// The joining thread allocates a long element's heap copy and the taking thread
// frees it. The C heap sends such a free back to the allocating thread's arena:
// the taker's per-thread cache fills up, the joiner's stays empty, and every
// element costs both threads a trip through the arena and its lock. Instead the
// taker hands an emptied block back through this ring of block words (one
// thread hands, one takes), and the joiner reuses it for its next element of the
// same size class. A block word is the block's address, with the block's size in
// grains in the top 16 bits; a block whose address does not fit in 48 bits (Linux
// gives user programs such addresses only when they ask) is freed, not handed back.
//
// Each side counts its words in a field of its own and publishes the count to
// the other side every kSpareBatch words only, on a cache line of its own, so
// that the count's line crosses between the threads once per batch; each side
// reads the other's published count only when its own view says empty (joiner)
// or full (taker). Blocks the joiner finds of another size are freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform.h"

inline constexpr int64_t kSpareGrain = 16;     // block sizes are multiples of this
inline constexpr int64_t kSpareMaxBytes = 4096; // longer elements are not handed back
inline constexpr uint32_t kSpareSlots = 64;     // block words the ring holds
inline constexpr uint32_t kSpareBatch = 8;      // words between two publications of a count
static_assert((kSpareSlots & (kSpareSlots - 1)) == 0 && kSpareSlots % kSpareBatch == 0);
static_assert(kSpareMaxBytes / kSpareGrain < (1 << 16), "a block's size in grains fits in 16 bits");

struct rq_spare_blocks {
    // Joiner: words taken, and the last published count of words handed it saw.
    alignas(tarn::kCacheLine) uint32_t took = 0;
    uint32_t handed_seen = 0;
    // Taker: words handed, and the last published count of words taken it saw.
    alignas(tarn::kCacheLine) uint32_t handed = 0;
    uint32_t took_seen = 0;
    // Published counts, each written by its own side every kSpareBatch words.
    alignas(tarn::kCacheLine) std::atomic<uint32_t> took_published{0};
    alignas(tarn::kCacheLine) std::atomic<uint32_t> handed_published{0};
    alignas(tarn::kCacheLine) uint64_t words[kSpareSlots];
};

// The size of the block that holds an element of len bytes (at most kSpareMaxBytes
// when the block is one to hand back).
static constexpr size_t rq_spare_block_bytes(int64_t len) {
    return static_cast<size_t>((len + kSpareGrain - 1) / kSpareGrain * kSpareGrain);
}
static constexpr bool rq_spare_kept(int64_t len) { return len <= kSpareMaxBytes; }

// True when block's address leaves the top 16 bits of a block word free.
static inline bool rq_spare_addressable(const void *block) { return reinterpret_cast<uintptr_t>(block) >> 48 == 0; }

static inline uint64_t rq_spare_word(void *block, size_t bytes) {
    return reinterpret_cast<uintptr_t>(block) | uint64_t{bytes / kSpareGrain} << 48;
}
static inline void *rq_spare_word_block(uint64_t word) {
    return reinterpret_cast<void *>(word & ((uint64_t{1} << 48) - 1));
}
static constexpr size_t rq_spare_word_bytes(uint64_t word) { return (word >> 48) * kSpareGrain; }

// Joiner: a handed-back block of exactly `bytes`, or null (then the caller allocates).
static inline void *rq_spare_take(rq_spare_blocks *s, size_t bytes) {
    if (s->took == s->handed_seen) {
        // acquire: pairs with the taker's release of the count; its copy out of
        // the blocks and its writes of their words happen before this side reuses them
        s->handed_seen = s->handed_published.load(std::memory_order_acquire);
        if (s->took == s->handed_seen) return nullptr;
    }
    const uint64_t word = s->words[s->took % kSpareSlots];
    if (++s->took % kSpareBatch == 0) {
        // release: the reads of the words before it, before the taker writes them again
        s->took_published.store(s->took, std::memory_order_release);
    }
    if (rq_spare_word_bytes(word) == bytes) return rq_spare_word_block(word);
    std::free(rq_spare_word_block(word));
    return nullptr;
}

// Taker: hands back the emptied block of bytes; false when the ring is full or the
// block's address does not fit in a word (then the caller frees it).
static inline bool rq_spare_hand(rq_spare_blocks *s, void *block, size_t bytes) {
    if (!rq_spare_addressable(block)) return false;
    if (s->handed - s->took_seen == kSpareSlots) {
        // acquire: pairs with the joiner's release; its reads of the words come first
        s->took_seen = s->took_published.load(std::memory_order_acquire);
        if (s->handed - s->took_seen == kSpareSlots) return false;
    }
    s->words[s->handed % kSpareSlots] = rq_spare_word(block, bytes);
    if (++s->handed % kSpareBatch == 0) {
        // release: the copy out of the blocks and their words, before the joiner takes them
        s->handed_published.store(s->handed, std::memory_order_release);
    }
    return true;
}

// Frees every block in the ring (no join or get runs any more).
static inline void rq_spare_free_all(rq_spare_blocks *s) {
    for (uint32_t i = s->took; i != s->handed; ++i) std::free(rq_spare_word_block(s->words[i % kSpareSlots]));
    s->took = s->handed = s->handed_seen = s->took_seen = 0;
    s->took_published.store(0, std::memory_order_relaxed); // relaxed: no other thread uses the ring
    s->handed_published.store(0, std::memory_order_relaxed);
}

// Thread-safe mode: the same hand-back for any number of takers and joiners. A
// bounded queue of block words in which each cell's turn number says whose turn
// it is: a taker hands a word into the cell of position pos when the turn is
// pos, a joiner takes it out when the turn is pos + 1, and leaves pos +
// kSpareSlots for the next lap's taker. Each side claims positions with a
// compare-exchange on its own counter, on a line of its own.
struct rq_shared_spares {
    struct alignas(16) cell {
        std::atomic<uint64_t> turn;
        uint64_t word;
    };
    alignas(tarn::kCacheLine) std::atomic<uint64_t> hand_pos{0};
    alignas(tarn::kCacheLine) std::atomic<uint64_t> take_pos{0};
    alignas(tarn::kCacheLine) cell cells[kSpareSlots];
    rq_shared_spares() {
        for (uint32_t i = 0; i < kSpareSlots; ++i) {
            cells[i].turn.store(i, std::memory_order_relaxed); // relaxed: not shared yet
            cells[i].word = 0;
        }
    }
};

// Taker: hands back the emptied block of bytes; false when the queue is full, its
// counter was taken by another taker in the same instant, or the block's address
// does not fit in a word (then the caller frees it).
static inline bool rq_shared_spare_hand(rq_shared_spares *s, void *block, size_t bytes) {
    if (!rq_spare_addressable(block)) return false;
    // relaxed: a starting guess; the compare-exchange decides
    uint64_t pos = s->hand_pos.load(std::memory_order_relaxed);
    for (;;) {
        rq_shared_spares::cell &c = s->cells[pos % kSpareSlots];
        // acquire: pairs with the joiner's release of the turn; its read of the
        // cell's last word happens before this side writes a new one
        const uint64_t turn = c.turn.load(std::memory_order_acquire);
        const auto ahead = static_cast<int64_t>(turn - pos);
        if (ahead < 0) return false; // a lap ahead of the joiners: full
        if (ahead > 0) {
            pos = s->hand_pos.load(std::memory_order_relaxed); // another taker took pos: relaxed, as above
            continue;
        }
        // relaxed: claims the position only; the turn orders the word. One
        // try: a taker that loses it to another frees its block instead, so
        // that busy takers do not queue up on the counter's line.
        if (!s->hand_pos.compare_exchange_strong(pos, pos + 1, std::memory_order_relaxed)) return false;
        c.word = rq_spare_word(block, bytes);
        // release: the copy out of the block and the word, before a joiner takes it
        c.turn.store(pos + 1, std::memory_order_release);
        return true;
    }
}

// Joiner: a handed-back block of exactly `bytes`, or null.
static inline void *rq_shared_spare_take(rq_shared_spares *s, size_t bytes) {
    // relaxed: a starting guess; the compare-exchange decides
    uint64_t pos = s->take_pos.load(std::memory_order_relaxed);
    for (;;) {
        rq_shared_spares::cell &c = s->cells[pos % kSpareSlots];
        // acquire: pairs with the taker's release of the turn (the word and the block)
        const uint64_t turn = c.turn.load(std::memory_order_acquire);
        const auto ahead = static_cast<int64_t>(turn - (pos + 1));
        if (ahead < 0) return nullptr; // nothing handed back at pos yet: empty
        if (ahead > 0) {
            pos = s->take_pos.load(std::memory_order_relaxed); // another joiner took pos: relaxed, as above
            continue;
        }
        // relaxed: claims the position only; the turn orders the word. One
        // try, as in rq_shared_spare_hand: a joiner that loses it allocates.
        if (!s->take_pos.compare_exchange_strong(pos, pos + 1, std::memory_order_relaxed)) return nullptr;
        const uint64_t word = c.word;
        // release: the read of the word, before the next lap's taker writes the cell
        c.turn.store(pos + kSpareSlots, std::memory_order_release);
        if (rq_spare_word_bytes(word) == bytes) return rq_spare_word_block(word);
        std::free(rq_spare_word_block(word));
        return nullptr;
    }
}

// Frees every block in the queue (no join or get runs any more).
static inline void rq_shared_spare_free_all(rq_shared_spares *s) {
    // relaxed: no other thread uses the queue
    const uint64_t end = s->hand_pos.load(std::memory_order_relaxed);
    for (uint64_t pos = s->take_pos.load(std::memory_order_relaxed); pos != end; ++pos)
        std::free(rq_spare_word_block(s->cells[pos % kSpareSlots].word));
}
