// Records of the ring queue: its constants, one slot, and the queue head with
// its two sides on cache lines of their own. Included through ring_internal.h by
// TARN_ring_queue.cpp (the operations) and ring_lifecycle.cpp (options, building
// and freeing the ring).
//
// Records. TARN_ring_queue_head holds the options (fixed once matured), the ring
// and what its mode synchronises with. The ring has slot_count slots, numbered
// from 0, and the last is followed by slot 0 again. Each slot is an rq_slot in
// the array ring_head: the element word (up to 8 bytes of the element, or the
// address of its heap copy) and the element's length, 16 bytes, four slots to a
// cache line, so that a line crosses between the two sides once per four elements
// rather than once per one or two; with fixed-size storage a slot also owns a
// buffer in elem_bufs. Joins fill slots from write_pos on, gets empty them from
// read_pos on. The ring has kSlackSlots more slots than the max_num elements it
// holds, so that a join into a full ring fills a slot some cache lines behind the
// one the taker reads, instead of a slot on that line.
//
// Count. write_seq counts the elements ever joined and read_seq those ever taken;
// the queue holds write_seq - read_seq elements, at most max_num. The joining side
// owns write_pos, write_seq and read_seq_cache (its last view of read_seq, which it
// refreshes only when the cache says full); the taking side owns read_pos and
// read_seq, and learns that an element is there from the tag in its slot's
// elem_len word. Each group has its own cache line, so in lock-free mode the taker
// never reads the joiner's line, and the joiner reads the taker's only when full.
// Thread-safe mode: joins take no lock. A join claims element number write_seq + 1
// by a compare-and-swap of write_seq (its slot is that number's place in the
// ring, so write_pos is not used), and the word's top bit (kClosedBit) closes the
// joining side in the same word, so a join either claims before the close or
// fails. Takers claim under take_lock. With fixed-size storage a slot's word also
// tells when the get of its element is done with it (see "Thread-safe
// publication" in TARN_ring_queue.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TARN_ring_queue.h"
#include "platform.h"
#include "queue_sync.h"
#include "ring_spare_blocks.h"

inline constexpr uint32_t kRingDefaultMaxNum = 10000; // default capacity: room for bursts, 160 KB of slots
inline constexpr int64_t kInlineBytes = 8;            // elements up to this size live in the slot itself
inline constexpr size_t kSlackSlots = 16;             // slots beyond max_num: four cache lines of slots
// A slot's elem_len word: the length in the low 31 bits (a positive int), and above
// it the low 33 bits of the element's number. A ring has fewer than 2^33 slots, so
// a tag left from an earlier lap (n - slot_count) or a fresh slot's 0 never matches n.
inline constexpr unsigned kLenBits = 31;
inline constexpr uint64_t kLenMask = (uint64_t{1} << kLenBits) - 1;
inline constexpr uint64_t kTagMask = (uint64_t{1} << (64 - kLenBits)) - 1;
// Thread-safe mode: write_seq's top bit, set by close (and destroy); joins
// claim only while it is clear. Element counts stay far below it.
inline constexpr uint64_t kClosedBit = uint64_t{1} << 63;
inline constexpr unsigned kSpinPolls = 128; // lock-free wait: polls with a pause before yielding
inline constexpr unsigned kYieldPolls = 64; // then polls after sched_yield, then sleeps

enum class rq_mode : int { unsync, thread_safe, lock_free };

// One slot: the element word and the element's length, side by side so that the
// taker finds both on one cache line, four slots to a line.
struct rq_slot {
    union {
        void *buf;                         // heap copy of a long element
        unsigned char bytes[kInlineBytes]; // a short element itself
    } elem;
    // Length and tag of the element last stored here (see kLenBits); 0 in a fresh
    // slot. In lock-free mode it hands the slot over: see "Lock-free publication"
    // in TARN_ring_queue.cpp.
    std::atomic<uint64_t> elem_len;
};
static_assert(sizeof(rq_slot) == 16, "four slots to a cache line");

struct TARN_ring_queue_head {
    // Options and ring: written by born, set_opt and mature, read-only afterwards.
    rq_slot *ring_head = nullptr;       // slots 0 to slot_count - 1; null until matured
    unsigned char *elem_bufs = nullptr; // fixed-size storage: slot i's buffer at i * buf_stride
    size_t buf_stride = 0;              // fixed-size storage: bytes from one buffer to the next
    size_t slot_count = 0;              // max_num + kSlackSlots, at mature
    uint32_t max_num = 0;               // capacity in elements
    int thread_safe = 0;                // option flags as set
    int multi_thread_lock_free = 0;
    uint32_t elem_size = 0;         // above kInlineBytes: fixed-size storage
    rq_mode mode = rq_mode::unsync; // from the two flags, at mature
    bool fixed_size = false;        // elem_size above kInlineBytes, at mature
    rq_spare_blocks *spares = nullptr; // lock-free mode without fixed-size storage: blocks handed back
    rq_shared_spares *shared_spares = nullptr; // the same in thread-safe mode
    // Set once by close, from any thread; read by every join of the other modes
    // (thread-safe joins go by kClosedBit) and by a taker that finds the ring
    // empty, so it lives on this read-mostly line.
    std::atomic<bool> closed{false};
    // Thread-safe mode only, each on a line of its own: takers sleep on not_empty,
    // woken by join (and a read or get that leaves what woke it), joiners on
    // not_full, woken by get. Every call of the other side reads the word.
    alignas(tarn::kCacheLine) tarn_queue::SleepWord not_empty;
    alignas(tarn::kCacheLine) tarn_queue::SleepWord not_full;

    // Thread-safe mode: take_lock guards the taking side's group below; joins
    // take no lock. It has a line of its own, so that threads polling the
    // other side's count do not pull it away from its holder.
    alignas(tarn::kCacheLine) tarn_queue::SideLock take_lock;

    // Joining side. Thread-safe mode: write_seq (with kClosedBit) is claimed by
    // compare-and-swap, and any join may refresh read_seq_cache.
    alignas(tarn::kCacheLine) size_t write_pos = 0; // the slot the next join fills (other modes)
    std::atomic<uint64_t> write_seq{0};             // elements ever joined (claimed)
#ifndef NDEBUG
    std::atomic<bool> joining{false}; // lock-free misuse check: a join is running
#endif

    // Joining side: a read_seq seen, at most read_seq. Thread-safe mode: on a
    // line of its own, which every join reads and only a join that finds the
    // ring full writes, so that the claims on write_seq's line do not evict it.
    alignas(tarn::kCacheLine) std::atomic<uint64_t> read_seq_cache{0};

    // Taking side.
    alignas(tarn::kCacheLine) size_t read_pos = 0; // the slot of the oldest stored element
    std::atomic<uint64_t> read_seq{0};             // elements ever taken
#ifndef NDEBUG
    std::atomic<bool> taking{false}; // lock-free misuse check: a read or get is running
#endif
};
