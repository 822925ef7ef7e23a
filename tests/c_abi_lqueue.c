/* The list-queue header as a C99 caller sees it: every function once. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TARN_lqueue.h"
#include "c_abi_check.h"

/* Drives one list queue on a single thread through joins, reads, gets, timed calls, closing and
   destruction. Each step relies on the exact contents left by the one before, so a call inserted
   midway shifts the later expectations. The len argument carries the buffer size in and the
   element length out, which is why it is set again between calls. */
static int released;

static void count_release(void *data, int64_t len, void *cb_arg) {
    (void)data;
    (void)len;
    /* The argument points at main's variable one, so each released element adds 1. */
    released += *(int *)cb_arg;
}

static int accept_short(const void *data, int64_t len, void *cb_arg) {
    (void)data;
    (void)cb_arg;
    return len < 4;
}

int main(void) {
    TARN_lqueue_handle *q = TARN_lqueue_create(1, 8);
    char buf[8];
    int64_t len = sizeof buf;
    int one = 1;

    CHECK(q != NULL);
    CHECK(TARN_LIST_QUEUE_VERSION_INT == 20160308);
    CHECK(strcmp(TARN_lqueue_version_VERSION_20160308, "TARN_lqueue_version_VERSION_20160308") == 0);
    CHECK(strcmp(TARN_lqueue_strerror(-6), "length error") == 0);

    CHECK(TARN_lqueue_join_tail(q, "bb", 2) == 0);
    CHECK(TARN_lqueue_try_join_tail(q, "ccc", 3) == 0);
    CHECK(TARN_lqueue_join_head(q, "a", 1) == 0);
    CHECK(TARN_lqueue_try_join_head(q, "zzzz", 4) == 0); /* zzzz a bb ccc */
    CHECK(TARN_lqueue_get_count(q) == 4 && TARN_lqueue_get_count_exactly(q) == 4);
    /* Only the data bytes count: 4 + 1 + 2 + 3 = 10. */
    CHECK(TARN_lqueue_get_mem_used(q) == 10 && TARN_lqueue_get_mem_used_exactly(q) == 10);

    /* The predicate refuses the 4-byte head, yet the call returns 0; the untouched len of 8 is
       what shows that nothing was taken. */
    CHECK(TARN_lqueue_detect_get_head(q, accept_short, buf, &len, NULL) == 0 && len == sizeof buf); /* left */
    CHECK(TARN_lqueue_read_head(q, buf, &len) == 0 && len == 4 && memcmp(buf, "zzzz", 4) == 0);
    len = sizeof buf;
    CHECK(TARN_lqueue_try_read_head(q, buf, &len) == 0 && len == 4);
    len = sizeof buf;
    CHECK(TARN_lqueue_get_head(q, buf, &len) == 0 && len == 4);
    len = sizeof buf;
    CHECK(TARN_lqueue_detect_get_head(q, accept_short, buf, &len, NULL) == 0 && len == 1 && buf[0] == 'a');
    len = sizeof buf;
    CHECK(TARN_lqueue_get_tail(q, buf, &len) == 0 && len == 3 && memcmp(buf, "ccc", 3) == 0);
    len = 1;
    /* "bb" needs 2 bytes, so a size of 1 fails with -6 and the element stays for the next get. */
    CHECK(TARN_lqueue_try_get_tail(q, buf, &len) == -6 && len == 1);
    len = sizeof buf;
    CHECK(TARN_lqueue_try_get_head(q, buf, &len) == 0 && len == 2);
    CHECK(TARN_lqueue_try_get_head(q, buf, &len) == -5);

    CHECK(TARN_lqueue_timed_join_head(q, "t", 1, 0) == 0 && TARN_lqueue_timed_join_tail(q, "u", 1, -1) == 0);
    len = sizeof buf;
    CHECK(TARN_lqueue_timed_read_head(q, buf, &len, 0) == 0 && len == 1 && buf[0] == 't');
    len = sizeof buf;
    CHECK(TARN_lqueue_timed_get_tail(q, buf, &len, 1000) == 0 && buf[0] == 'u');
    len = sizeof buf;
    CHECK(TARN_lqueue_timed_get_head(q, buf, &len, 1000) == 0 && buf[0] == 't');
    /* An empty queue gives -8 once the wait runs out, where the try form above gives -5. */
    CHECK(TARN_lqueue_timed_get_head(q, buf, &len, 1000) == -8);

    /* Cleared first, so that the EINVAL seen next must come from this call. */
    errno = 0;
    CHECK(TARN_lqueue_get_count(NULL) == -1 && errno == EINVAL);
    /* These two stay queued through the close, so that destroy has exactly two elements to
       release. */
    CHECK(TARN_lqueue_try_join_tail(q, "x", 1) == 0 && TARN_lqueue_try_join_tail(q, "y", 1) == 0);
    CHECK(TARN_lqueue_is_closed(q) == 0);
    TARN_lqueue_close(q);
    CHECK(TARN_lqueue_is_closed(q) == 1 && TARN_lqueue_try_join_tail(q, "z", 1) == -9);
    CHECK(strcmp(TARN_lqueue_strerror(-9), "queue closed") == 0);
    TARN_lqueue_destroy(q, count_release, &one);
    CHECK(released == 2);
    puts("c_abi_lqueue: ok");
    return 0;
}
