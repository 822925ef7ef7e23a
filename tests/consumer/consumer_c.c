/* A C99 program built against an installed copy of the library: one short use
 * of every family, the version macros, the named status codes and a typed
 * setter. Prints one line and exits 0 when everything behaved. */
#include <stdio.h>
#include <string.h>

#include <TARN_htable.h>
#include <TARN_list.h>
#include <TARN_lqueue.h>
#include <TARN_ring_queue.h>

#if !TARN_VERSION_CHECK(1, 0, 0) || TARN_VERSION_CHECK(TARN_VERSION_MAJOR + 1, 0, 0)
#error "TARN_VERSION_CHECK disagrees with TARN_VERSION_MAJOR/MINOR/PATCH"
#endif

/* Calls one helper per library family and folds their results into the exit code. Each helper
   builds its own object, uses it briefly and gathers failures with |=, so that one failed step
   does not hide the next; it returns early only when the object could not be made ready. The
   released counter belongs to the hash-table helper alone, so the helpers do not depend on each
   other. */
static int released;

static void count_release(void *data) {
    (void)data;
    /* The data is a static variable, so the callback counts and frees nothing. */
    released++;
}

/* The result is inverted, 1 for a failure and 0 for success, so results can be joined with OR and
   check(0, ...) serves as a failing return value. */
static int check(int ok, const char *what) {
    if (!ok) fprintf(stderr, "consumer_c: %s failed\n", what);
    return !ok;
}

static int use_htable(void) {
    /* The search below compares this variable's address; the 7 itself is not read. */
    static int value = 7;
    TARN_htable_handle *t = TARN_htable_born();
    int slots = 1024, failed = 0;
    if (!t) return check(0, "TARN_htable_born");
    TARN_htable_print_crtl(t, 0);
    failed |= check(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, (int)sizeof slots) == 0, "set_opt slots");
    failed |= check(TARN_htable_set_opt_data_free(t, count_release) == 0, "typed setter");
    if (TARN_htable_mature(t) != 0) return check(0, "TARN_htable_mature");
    failed |= check(TARN_htable_add(t, "key", 3, &value) >= 1, "add");
    failed |= check(TARN_htable_add(t, "key", 3, &value) == TARN_HTABLE_ERR_EXISTS, "add of a present key");
    failed |= check(TARN_htable_search(t, "key", 3) == &value, "search");
    failed |= check(TARN_htable_del(t, "key", 3, NULL) == TARN_HTABLE_OK, "del");
    /* Exactly 1 also shows that the refused second add did not release the data it was given. */
    failed |= check(released == 1, "data_free set by the typed setter");
    failed |= check(TARN_htable_destroy(t, NULL) == TARN_HTABLE_OK, "destroy");
    return failed;
}

static int use_list(void) {
    TARN_list_head head;
    TARN_list_node a, b;
    TARN_list_count_init_head(&head);
    TARN_list_count_add_tail(&head, &a);
    TARN_list_count_add_tail(&head, &b);
    /* The head's next is the first node and its prev the last, so two tail adds leave a in front
       and b behind. */
    return check(TARN_list_count_get_count(&head) == 2 && head.next == &a && head.prev == &b, "counted list");
}

static int use_lqueue(void) {
    TARN_lqueue_handle *q = TARN_lqueue_create(1, 0);
    char buf[8];
    int64_t len = sizeof buf;
    int failed = 0;
    if (!q) return check(0, "TARN_lqueue_create");
    /* Besides the code, this matters for len: it is not set again before the later get, which
       needs it to be still at least 3. */
    failed |= check(TARN_lqueue_try_get_head(q, buf, &len) == TARN_LQUEUE_ERR_EMPTY, "get from an empty queue");
    failed |= check(strcmp(TARN_lqueue_strerror(TARN_LQUEUE_ERR_EMPTY), "queue empty") == 0, "strerror");
    failed |= check(TARN_lqueue_join_tail(q, "abc", 3) == TARN_LQUEUE_OK, "join");
    failed |=
        check(TARN_lqueue_get_head(q, buf, &len) == TARN_LQUEUE_OK && len == 3 && memcmp(buf, "abc", 3) == 0, "get");
    TARN_lqueue_destroy(q, NULL, NULL);
    return failed;
}

static int use_ring_queue(void) {
    TARN_ring_queue_head *rq = TARN_ring_queue_born();
    int max_num = 4, len, failed = 0;
    char buf[8];
    if (!rq) return check(0, "TARN_ring_queue_born");
    failed |= check(TARN_ring_queue_set_opt(rq, RQO_MAX_ELEMENT_NUM, &max_num, (int)sizeof max_num) == 0, "set_opt");
    failed |= check(TARN_ring_queue_mature(rq) == TARN_RING_QUEUE_OK, "mature");
    failed |= check(TARN_ring_queue_join(rq, "xy", 2) == TARN_RING_QUEUE_OK, "join");
    len = (int)sizeof buf;
    failed |= check(TARN_ring_queue_get(rq, buf, &len) == TARN_RING_QUEUE_OK && len == 2, "get");
    /* The get above stored 2 in len, so the buffer size has to be put back. */
    len = (int)sizeof buf;
    failed |= check(TARN_ring_queue_try_get(rq, buf, &len) == TARN_RING_QUEUE_ERR_EMPTY, "get from an empty ring");
    TARN_ring_queue_destroy(rq, NULL, NULL);
    return failed;
}

int main(void) {
    int failed = check(TARN_HTABLE_VERSION_INT == 20171113, "hash-table version data");
    /* The single | does not short-circuit, so every helper runs even after one has failed; C
       leaves their order open. */
    failed |= use_htable() | use_list() | use_lqueue() | use_ring_queue();
    printf("consumer_c %s: library %s, %s\n", failed ? "FAILED" : "ok", TARN_VERSION_STRING,
           TARN_htable_version_VERSION_20171113);
    return failed;
}
