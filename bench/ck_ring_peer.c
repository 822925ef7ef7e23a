/* ck_ring's header is C only, so the SPSC operations the ring benchmark uses
 * live here. The benchmark is linked with link-time optimisation, which
 * inlines these wrappers as a C caller's compiler would inline the header. */
#include <ck_ring.h>
#include <stdlib.h>

#include "ck_ring_peer.h"

struct ck_elem8 {
    unsigned char b[8];
};
struct ck_elem64 {
    unsigned char b[64];
};
CK_RING_PROTOTYPE(e8, ck_elem8)
CK_RING_PROTOTYPE(e64, ck_elem64)

struct tarn_ck_ring {
    ck_ring_t ring;
    void *buffer;
};

struct tarn_ck_ring *tarn_ck_ring_new(unsigned int capacity, size_t elem_size) {
    struct tarn_ck_ring *r = aligned_alloc(64, 64 * ((sizeof *r + 63) / 64));
    if (r == NULL) return NULL;
    r->buffer = aligned_alloc(64, capacity * elem_size);
    if (r->buffer == NULL) {
        free(r);
        return NULL;
    }
    ck_ring_init(&r->ring, capacity);
    return r;
}

void tarn_ck_ring_free(struct tarn_ck_ring *r) {
    free(r->buffer);
    free(r);
}

bool tarn_ck_enqueue8(struct tarn_ck_ring *r, const void *e) {
    return ck_ring_enqueue_spsc_e8(&r->ring, r->buffer, (struct ck_elem8 *)e);
}
bool tarn_ck_dequeue8(struct tarn_ck_ring *r, void *e) { return ck_ring_dequeue_spsc_e8(&r->ring, r->buffer, e); }
bool tarn_ck_enqueue64(struct tarn_ck_ring *r, const void *e) {
    return ck_ring_enqueue_spsc_e64(&r->ring, r->buffer, (struct ck_elem64 *)e);
}
bool tarn_ck_dequeue64(struct tarn_ck_ring *r, void *e) { return ck_ring_dequeue_spsc_e64(&r->ring, r->buffer, e); }
