/* The named status codes, as a C99 caller uses them: each name has the value
 * that the functions return, and each queue code names the text its strerror
 * gives. The typed setters store the function they are given. */
#include <string.h>

#include "TARN_htable.h"
#include "TARN_lqueue.h"
#include "TARN_ring_queue.h"
#include "c_abi_check.h"

struct queue_code {
    int lqueue, ring_queue, value;
    const char *text;
};

static const struct queue_code queue_codes[] = {
    {TARN_LQUEUE_OK, TARN_RING_QUEUE_OK, 0, "success"},
    {TARN_LQUEUE_ERR_GENERAL, TARN_RING_QUEUE_ERR_GENERAL, -1, "general error"},
    {TARN_LQUEUE_ERR_ARGS, TARN_RING_QUEUE_ERR_ARGS, -2, "arguments error"},
    {TARN_LQUEUE_ERR_NUM_FULL, TARN_RING_QUEUE_ERR_NUM_FULL, -3, "queue number full"},
    {TARN_LQUEUE_ERR_MEM_FULL, TARN_RING_QUEUE_ERR_MEM_FULL, -4, "queue memory full"},
    {TARN_LQUEUE_ERR_EMPTY, TARN_RING_QUEUE_ERR_EMPTY, -5, "queue empty"},
    {TARN_LQUEUE_ERR_LENGTH, TARN_RING_QUEUE_ERR_LENGTH, -6, "length error"},
    {TARN_LQUEUE_ERR_LOCK, TARN_RING_QUEUE_ERR_LOCK, -7, "get lock error"},
    {TARN_LQUEUE_ERR_TIMEOUT, TARN_RING_QUEUE_ERR_TIMEOUT, -8, "get lock timeout"},
};

static const int htable_codes[][2] = {
    {TARN_HTABLE_OK, 0},
    {TARN_HTABLE_ERR_REFUSED, -1},
    {TARN_HTABLE_ERR_ARGS, -2},
    {TARN_HTABLE_ERR_FULL, -3},
    {TARN_HTABLE_ERR_NOMEM, -4},
    {TARN_HTABLE_ERR_EXISTS, -5},
    {TARN_HTABLE_ERR_NOT_FOUND, -6},
    {TARN_HTABLE_ERR_KEY_LEN, -7},
    {TARN_HTABLE_ERR_LOCK, -8},
};

static int released, asked;
static void release_data(void *data) {
    (void)data;
    released++;
}
static int refuse_elimination(void *data, int reason) {
    (void)data;
    asked += reason == TARN_HTABLE_REASON_FULL;
    return 0;
}

/* A staged table given a data release and a limit with a callback that never
 * consents: the release runs on delete, and a full table stays full. */
static int typed_setters_store_their_functions(void) {
    TARN_htable_handle *t = TARN_htable_born();
    int slots = 1024, limit = 1;
    CHECK(t != NULL);
    TARN_htable_print_crtl(t, 0);
    CHECK(TARN_htable_set_opt(t, THO_HASH_SLOT_SIZE, &slots, (int)sizeof slots) == 0);
    CHECK(TARN_htable_set_opt(t, THO_MAX_ELE_NUM, &limit, (int)sizeof limit) == 0);
    CHECK(TARN_htable_set_opt_data_free(t, release_data) == 0);
    CHECK(TARN_htable_set_opt_expire_notify(t, refuse_elimination) == 0);
    CHECK(TARN_htable_set_opt_key_compare(t, NULL) == TARN_HTABLE_ERR_REFUSED); /* null stays refused */
    CHECK(TARN_htable_mature(t) == TARN_HTABLE_OK);
    CHECK(TARN_htable_set_opt_key2index(t, BKDR_hash_algo) == TARN_HTABLE_ERR_REFUSED); /* after mature */
    CHECK(TARN_htable_add(t, "a", 1, NULL) >= 1);
    CHECK(TARN_htable_add(t, "b", 1, NULL) == TARN_HTABLE_ERR_FULL);
    CHECK(asked == 1);
    CHECK(TARN_htable_del(t, "a", 1, NULL) == TARN_HTABLE_OK);
    CHECK(released == 1);
    CHECK(TARN_htable_destroy(t, NULL) == TARN_HTABLE_OK);
    return 0;
}

int main(void) {
    size_t i;
    for (i = 0; i < sizeof queue_codes / sizeof queue_codes[0]; i++) {
        CHECK(queue_codes[i].lqueue == queue_codes[i].value && queue_codes[i].ring_queue == queue_codes[i].value);
        CHECK(strcmp(TARN_lqueue_strerror(queue_codes[i].lqueue), queue_codes[i].text) == 0);
        CHECK(strcmp(TARN_ring_queue_strerror(queue_codes[i].ring_queue), queue_codes[i].text) == 0);
    }
    for (i = 0; i < sizeof htable_codes / sizeof htable_codes[0]; i++) CHECK(htable_codes[i][0] == htable_codes[i][1]);
    return typed_setters_store_their_functions();
}
