/* The ring queue header as a C99 caller sees it: every function once. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TARN_ring_queue.h"
#include "c_abi_check.h"

/* Takes one ring from birth through its options and mature to use, closing and destruction, on a
   single thread. Elements leave in the order they joined, and the checks follow that order by
   length: 5, 16, then 3 and 5 left over for the release callback. */
static int released;

static void count_release(void *data, int64_t len, void *cb_arg) {
    (void)data;
    /* Summing lengths rather than calls shows which elements were released, not just how many. */
    released += (int)len;
    (void)cb_arg;
}

int main(void) {
    TARN_ring_queue_head *rq = TARN_ring_queue_born();
    int value = 4, len;
    char buf[32];

    CHECK(TARN_RING_QUEUE_VERSION_INT == 20160708);
    CHECK(strcmp(TARN_rqueue_version_VERSION_20160708, "TARN_rqueue_version_VERSION_20160708") == 0);
    CHECK(rq != NULL);
    CHECK(TARN_ring_queue_set_opt(rq, RQO_MAX_ELEMENT_NUM, &value, (int)sizeof value) == 0);
    value = 0;
    CHECK(TARN_ring_queue_set_opt(rq, RQO_FIXED_ELEMENT_SIZE, &value, (int)sizeof value) == 0);
    CHECK(TARN_ring_queue_set_opt(rq, RQO_THREAD_SAFE, &value, (int)sizeof value) == 0);
    value = 1;
    CHECK(TARN_ring_queue_set_opt(rq, RQO_MULTI_THREAD_LOCK_FREE, &value, (int)sizeof value) == 0);
    CHECK(TARN_ring_queue_mature(rq) == 0);

    CHECK(TARN_ring_queue_join(rq, "hello", 5) == 0);
    /* With the fixed element size set to 0, a 16-byte element may follow a 5-byte one. */
    CHECK(TARN_ring_queue_try_join(rq, "a longer element", 16) == 0);
    CHECK(TARN_ring_queue_get_count(rq) == 2);
    len = sizeof buf;
    CHECK(TARN_ring_queue_read(rq, buf, &len) == 0 && len == 5 && memcmp(buf, "hello", 5) == 0);
    len = sizeof buf;
    CHECK(TARN_ring_queue_try_read(rq, buf, &len) == 0 && len == 5);
    len = sizeof buf;
    CHECK(TARN_ring_queue_get(rq, buf, &len) == 0 && len == 5);
    /* The 16-byte element is now at the head, so a 3-byte buffer fails with -6; the element stays
       and is read below. */
    len = 3;
    CHECK(TARN_ring_queue_try_get(rq, buf, &len) == -6 && len == 3);
    CHECK(TARN_ring_queue_try_join(rq, "xyz", 3) == 0);
    CHECK(strcmp(TARN_ring_queue_strerror(-6), "length error") == 0);
    CHECK(TARN_ring_queue_timed_join(rq, "timed", 5, 0) == 0);
    len = sizeof buf;
    CHECK(TARN_ring_queue_timed_read(rq, buf, &len, 0) == 0 && len == 16);
    len = sizeof buf;
    CHECK(TARN_ring_queue_timed_get(rq, buf, &len, -1) == 0 && len == 16);

    CHECK(TARN_ring_queue_is_closed(rq) == 0);
    TARN_ring_queue_close(rq);
    /* Two of the four places are taken, so the refusal comes from the close and not from a full
       ring. */
    CHECK(TARN_ring_queue_is_closed(rq) == 1 && TARN_ring_queue_try_join(rq, "z", 1) == -9);
    CHECK(strcmp(TARN_ring_queue_strerror(-9), "queue closed") == 0);
    TARN_ring_queue_destroy(rq, count_release, NULL);
    /* "xyz" and "timed" were never taken out, hence 3 + 5. */
    CHECK(released == 3 + 5);
    return 0;
}
