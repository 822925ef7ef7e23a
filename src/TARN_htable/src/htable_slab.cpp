// Item memory: the pool's regions and the slabs' chunks (see htable_slab.h).

#include "htable_slab.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "htable_chain_head.h"

struct htable_pool_region {
    htable_pool_region *next;
};

namespace {

// Each region starts with its header, padded so that chunks stay aligned.
constexpr size_t kRegionHeader = 64;
// Size and alignment of a huge page on x86-64 and most arm64 kernels.
constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
constexpr uintptr_t kSmallPage = 4096; // the smallest page size: no page is smaller
// madvise's synchronous huge-page collapse (Linux 6.1); older kernels refuse it.
#ifdef MADV_COLLAPSE
constexpr int kAdviseCollapse = MADV_COLLAPSE;
#else
constexpr int kAdviseCollapse = 25;
#endif

// Holds the pool's lock for a scope. A non-recursive lock never fails.
class PoolLock {
  public:
    explicit PoolLock(htable_item_pool *pool) : pool_(pool) { pool_->lock.lock(); }
    ~PoolLock() { pool_->lock.unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

  private:
    htable_item_pool *pool_;
};

// The bytes a region of the given size asks the heap for: the largest leave a
// small page for the heap's header, so that the region and its header map
// exactly kPoolMaxRegion bytes, which the kernel places on a huge-page boundary:
// every huge page of the region is then a whole one.
constexpr size_t region_bytes(size_t size) { return size >= kPoolMaxRegion ? size - kSmallPage : size; }

// A new region of the next size, made the pool's current one; false when out of memory.
bool add_region(htable_item_pool *pool, size_t at_least) {
    size_t size = pool->next_region ? pool->next_region : kPoolFirstRegion;
    while (region_bytes(size) < at_least + kRegionHeader) size *= 2;
    const size_t next_size = size * 2 < kPoolMaxRegion ? size * 2 : kPoolMaxRegion;
    size = region_bytes(size);
    void *mem = malloc(size);
    if (!mem) return false;
    if (!htable_address_fits(static_cast<char *>(mem) + size - 1)) { // chain heads could not hold its items
        free(mem);
        return false;
    }
    if (size >= region_bytes(kPoolMaxRegion)) htable_advise_huge_pages(mem, size);
    auto *region = static_cast<htable_pool_region *>(mem);
    region->next = pool->regions;
    pool->regions = region;
    pool->cursor = static_cast<char *>(mem) + kRegionHeader;
    pool->end = static_cast<char *>(mem) + size;
    pool->next_region = next_size;
    htable_slab_poison(pool->cursor, static_cast<size_t>(pool->end - pool->cursor));
    return true;
}

} // namespace

// Asks the kernel to back the huge pages of [mem, mem + size) with huge pages,
// counting those that begin or end in the small pages at the block's two ends:
// a block this large is usually a mapping of its own, a few bytes longer than
// size (the heap's header). Both advices are hints that keep the memory's
// contents (and other blocks' that share those small pages), and where they are
// not followed the memory works the same.
void htable_advise_huge_pages(void *mem, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(mem);
    const uintptr_t mapped_start = start & ~(kSmallPage - 1);
    const uintptr_t mapped_end = (start + size + kSmallPage - 1) & ~(kSmallPage - 1);
    const uintptr_t first = (mapped_start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = mapped_end & ~(kHugePage - 1);
    if (last <= first) return;
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    // The heap has written its header into the first small page already, so the
    // first huge page would stay in small pages: have it made a huge one now.
    if (first == mapped_start) madvise(reinterpret_cast<void *>(first), kHugePage, kAdviseCollapse);
}

void *htable_calloc_array(size_t count, size_t size) {
    void *mem = calloc(count, size);
    // calloc of this size maps fresh pages: none is touched yet, so the advice applies to all
    if (mem && count * size >= kPoolMaxRegion) htable_advise_huge_pages(mem, count * size);
    return mem;
}

void *htable_slab_refill(htable_item_pool *pool, htable_slab_class *c, size_t slot) {
    if (c->next_chunk_slots == 0) c->next_chunk_slots = kSlabFirstChunkSlots;
    const size_t bytes = slot * c->next_chunk_slots;
    char *chunk;
    {
        PoolLock lock(pool);
        if (static_cast<size_t>(pool->end - pool->cursor) < bytes && !add_region(pool, bytes)) return nullptr;
        chunk = pool->cursor;
        pool->cursor += bytes;
    }
    if (c->next_chunk_slots < kSlabMaxChunkSlots) c->next_chunk_slots *= 2;
    // The rest of the previous chunk (less than one slot) is left unused.
    c->cursor = chunk + slot;
    c->chunk_end = chunk + bytes;
    htable_slab_unpoison(chunk, slot);
    return chunk;
}

void htable_pool_release(htable_item_pool *pool) {
    for (htable_pool_region *r = pool->regions, *next; r; r = next) {
        next = r->next;
        free(r);
    }
    pool->regions = nullptr;
    pool->cursor = pool->end = nullptr;
    pool->next_region = 0;
}

// ---- retired items (tables whose searches walk without the lock) ------------------

namespace {

void batch_push(htable_retired_batch *b, void *item, size_t slot) {
    auto **word = static_cast<void **>(item);
    word[0] = b->first;
    word[1] = reinterpret_cast<void *>(slot);
    if (!b->first) b->last = item;
    b->first = item;
    ++b->count;
}

// Puts from's items after to's; both hold items of the same epoch.
void batch_append(htable_retired_batch *to, htable_retired_batch *from) {
    if (!to->first) {
        *to = *from;
    } else {
        *static_cast<void **>(to->last) = from->first;
        to->last = from->last;
        to->count += from->count;
    }
    *from = htable_retired_batch{};
}

// Gives every item of b back: a slot to the slab, a heap item to the heap
// (every heap item when heap_only, the slots then going with the pool).
void batch_release(htable_slab *slab, htable_retired_batch *b, bool heap_only) {
    for (void *item = b->first; item;) {
        auto **word = static_cast<void **>(item);
        void *next = word[0];
        const auto slot = reinterpret_cast<size_t>(word[1]);
        if (slot == 0) free(item);
        else if (!heap_only) htable_slab_free(slab, item, slot);
        item = next;
    }
    *b = htable_retired_batch{};
}

} // namespace

void htable_slab_age(htable_slab *slab, uint64_t now) {
    if (slab->closed.first && now >= slab->closed.epoch + 2) batch_release(slab, &slab->closed, false);
    if (!slab->open.first || slab->open.epoch == now) return;
    // The open batch is of an earlier epoch: it closes. A closed batch still
    // waiting is of the epoch before now, and so then is the open one.
    batch_append(&slab->closed, &slab->open);
}

void htable_slab_retire(htable_slab *slab, void *item, size_t slot, uint64_t now) {
    htable_slab_age(slab, now);
    batch_push(&slab->open, item, slot);
    slab->open.epoch = now;
    if (slot) htable_slab_poison(static_cast<char *>(item) + 2 * sizeof(void *), slot - 2 * sizeof(void *));
}

void htable_slab_drop_retired(htable_slab *slab) {
    batch_release(slab, &slab->open, true);
    batch_release(slab, &slab->closed, true);
}
