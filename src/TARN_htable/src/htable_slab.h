// Item memory: items of up to kSlabMaxItem bytes come from per-stripe slabs
// instead of one heap block each, which saves the allocator's header and
// rounding per item, keeps a stripe's items close together and makes an
// allocation a few instructions under the stripe lock the operation holds.
//
// Records:
//   htable_slab (one per stripe, guarded by that stripe's lock, or used by the
//   one thread of a table without locking): per size class (8-byte steps) a
//   list of free slots and the unused rest of the chunk it carves from.
//   htable_item_pool (one per table, its own lock): hands out chunks for
//   the slabs from heap regions that grow from kPoolFirstRegion to
//   kPoolMaxRegion bytes; the largest are advised to the kernel as huge-page
//   memory, which saves most TLB misses of a lookup in a large table.
//
// A freed slot goes back to the free list of the stripe whose lock the freeing
// operation holds; as slots of one class are interchangeable, an item that a
// doubling moved to another stripe is simply freed there. Regions are given
// back to the system when the table is destroyed: a table keeps the memory of
// its largest size for its later inserts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "htable_lock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Items larger than this are allocated from the heap one by one.
inline constexpr size_t kSlabMaxItem = 128;
// Slots are 8-byte aligned: an item holds pointers.
inline constexpr size_t kSlabAlign = 8;
// The smallest slot: no item is smaller (a 40-byte record and a key byte).
inline constexpr size_t kSlabMinSlot = 48;
inline constexpr size_t kSlabClasses = (kSlabMaxItem - kSlabMinSlot) / kSlabAlign + 1;
// Slots in a stripe's first chunk of a class, doubled for each later chunk up to
// kSlabMaxChunkSlots: a stripe of a table with many locks and few items holds
// little unused memory, a full one a chunk at most per class.
inline constexpr uint32_t kSlabFirstChunkSlots = 4;
inline constexpr uint32_t kSlabMaxChunkSlots = 16;
// Regions of the pool: the first is small, each next twice the last, up to
// kPoolMaxRegion, which holds at least one whole aligned huge page wherever the
// heap places it; regions of that size are advised as huge pages.
inline constexpr size_t kPoolFirstRegion = 16 * 1024;
inline constexpr size_t kPoolMaxRegion = 4 * 1024 * 1024;

struct htable_slab_class {
    void *free_slots; // singly linked through each slot's first word
    char *cursor;     // next unused slot of the current chunk
    char *chunk_end;  // end of the current chunk
    uint32_t next_chunk_slots;
};

// Removed items of a table whose searches walk without the lock, waiting until
// no walk can still read them (see htable_readers.h): linked through their
// first word, their second holding their slot size (0: a heap item).
struct htable_retired_batch {
    void *first;
    void *last;
    uint64_t epoch; // the table's grace-period epoch when the batch's last item was added
    uint32_t count;
};

struct htable_slab {
    htable_slab_class cls[kSlabClasses];
    // `open` gathers the items removed in the current epoch, `closed` those of
    // earlier epochs (the one before at the latest); retired_count counts both.
    htable_retired_batch open;
    htable_retired_batch closed;
};

// Retires a removed item (slot: its slot size, 0 for a heap item) at the
// table's epoch now; first frees what the epoch allows (htable_slab_age).
void htable_slab_retire(htable_slab *slab, void *item, size_t slot, uint64_t now);
// Frees the retired items that no walk can read any more at epoch now: those
// retired at least two epochs before it.
void htable_slab_age(htable_slab *slab, uint64_t now);
// Frees every retired heap item (the table is being released; slots go with the pool).
void htable_slab_drop_retired(htable_slab *slab);
// Items retired in the slab, waiting.
static inline uint32_t htable_slab_retired(const htable_slab *slab) { return slab->open.count + slab->closed.count; }

struct htable_pool_region; // header at the start of each region

struct htable_item_pool {
    // Held to carve one chunk, or to add a region; the stripes' lock type, not
    // recursive (free as made: the handle is value-initialised).
    htable_stripe_lock lock;
    htable_pool_region *regions; // newest first
    char *cursor;                // unused rest of the newest region
    char *end;
    size_t next_region; // size of the next region; 0 before the first
};

// The slot size of an item of `bytes` bytes, or 0 when it comes from the heap.
static inline size_t htable_slab_slot_size(size_t bytes) {
    if (bytes > kSlabMaxItem) return 0;
    if (bytes < kSlabMinSlot) return kSlabMinSlot;
    return (bytes + kSlabAlign - 1) & ~(kSlabAlign - 1);
}

static inline htable_slab_class *htable_slab_class_of(htable_slab *slab, size_t slot) {
    return &slab->cls[(slot - kSlabMinSlot) / kSlabAlign];
}

// Slow path of htable_slab_alloc: a new chunk for class c. Null when out of memory.
void *htable_slab_refill(htable_item_pool *pool, htable_slab_class *c, size_t slot);
// Asks the kernel to back the whole huge pages inside [mem, mem + size) with
// huge pages. A hint: where it is not followed, the memory works the same.
void htable_advise_huge_pages(void *mem, size_t size);
// calloc(count, size), with a large array advised as huge pages (the bucket
// arrays: a lookup's first memory touch); released with free().
void *htable_calloc_array(size_t count, size_t size);
// Releases every region of the pool (destroy).
void htable_pool_release(htable_item_pool *pool);
// Marks slot memory unusable / usable for AddressSanitizer (nothing in other
// builds), so that a use of a freed item is reported as with heap blocks.
static inline void htable_slab_poison(void *slot, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(slot, bytes);
#else
    (void)slot, (void)bytes;
#endif
}
static inline void htable_slab_unpoison(void *slot, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(slot, bytes);
#else
    (void)slot, (void)bytes;
#endif
}

// A slot of `slot` bytes (htable_slab_slot_size) from the slab, or null.
static inline void *htable_slab_alloc(htable_item_pool *pool, htable_slab *slab, size_t slot) {
    htable_slab_class *c = htable_slab_class_of(slab, slot);
    if (void *s = c->free_slots) {
        htable_slab_unpoison(s, slot);
        c->free_slots = *static_cast<void **>(s);
        return s;
    }
    if (c->cursor && static_cast<size_t>(c->chunk_end - c->cursor) >= slot) {
        void *s = c->cursor;
        c->cursor += slot;
        htable_slab_unpoison(s, slot);
        return s;
    }
    return htable_slab_refill(pool, c, slot);
}

// Gives a slot back to the slab of the stripe whose lock the caller holds.
static inline void htable_slab_free(htable_slab *slab, void *s, size_t slot) {
    htable_slab_class *c = htable_slab_class_of(slab, slot);
    *static_cast<void **>(s) = c->free_slots;
    c->free_slots = s;
    htable_slab_poison(static_cast<char *>(s) + sizeof(void *), slot - sizeof(void *));
}
