/* SPSC operations of ck_ring on 8- and 64-byte elements, callable from C++. */
#ifndef TARN_BENCH_CK_RING_PEER_H
#define TARN_BENCH_CK_RING_PEER_H
#include <stdbool.h>
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Keeps a ring and its separately allocated element buffer behind one opaque handle. */
struct tarn_ck_ring;
/* Returns NULL if either allocation fails; capacity must be a power of two, and elem_size must
   match the 8 or 64 of the later calls. */
struct tarn_ck_ring *tarn_ck_ring_new(unsigned int capacity, size_t elem_size);
void tarn_ck_ring_free(struct tarn_ck_ring *r);
bool tarn_ck_enqueue8(struct tarn_ck_ring *r, const void *e);
bool tarn_ck_dequeue8(struct tarn_ck_ring *r, void *e);
bool tarn_ck_enqueue64(struct tarn_ck_ring *r, const void *e);
bool tarn_ck_dequeue64(struct tarn_ck_ring *r, void *e);
#ifdef __cplusplus
}
#endif
#endif
