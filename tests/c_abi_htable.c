/* The hash-table header as a C99 caller sees it: the argument record's layout,
 * the version data, and a table made, used and released through the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "TARN_htable.h"
#include "c_abi_check.h"

/* Fixes the table's binary interface as a C99 caller finds it, then takes one table from create to
   destroy. The library calls back into count_release and read_data, and the released counter,
   shared with main, shows when the table lets go of a data pointer. Every expected count and code
   follows from the adds and deletes before it, so the steps cannot be reordered freely. */
static int released;
static void count_release(void *data) {
    (void)data;
    /* The data are locals of main, so this counts and must not free. */
    ++released;
}

static void *read_data(void *data, const void *key, uint32_t key_len, void *arg) {
    (void)key;
    (void)key_len;
    (void)arg;
    return data;
}

int main(void) {
    TARN_htable_create_args args;
    TARN_htable_handle *table;
    int one = 1, two = 2;
    void *cb_ret = NULL;

    /* These numbers assume 8-byte pointers: six 4-byte fields fill offsets 0 to 23, and six
       pointers run from 24 up to 72. */
    CHECK(sizeof(TARN_htable_create_args) == 72);
    CHECK(offsetof(TARN_htable_create_args, recursive) == 4);
    CHECK(offsetof(TARN_htable_create_args, hash_slot_size) == 8);
    CHECK(offsetof(TARN_htable_create_args, max_elem_num) == 12);
    CHECK(offsetof(TARN_htable_create_args, eliminate_type) == 16);
    CHECK(offsetof(TARN_htable_create_args, expire_time) == 20);
    CHECK(offsetof(TARN_htable_create_args, key_comp) == 24);
    CHECK(offsetof(TARN_htable_create_args, key2index) == 32);
    CHECK(offsetof(TARN_htable_create_args, data_free) == 40);
    CHECK(offsetof(TARN_htable_create_args, expire_notify) == 48);
    CHECK(offsetof(TARN_htable_create_args, complex_key_dup) == 56);
    CHECK(offsetof(TARN_htable_create_args, complex_key_free) == 64);
    CHECK(TARN_HTABLE_VERSION_INT == 20171113);
    CHECK(strcmp(TARN_htable_version_VERSION_20171113, "TARN_htable_version_VERSION_20171113") == 0);
    CHECK(THO_THREAD_SAFE == 0 && THO_KEY2INDEX == 7 && THO_AUTO_EXPAND == 18);
    CHECK(BKDR_hash_algo(NULL, "abc", 3) == 1677554u && APHash_algo(NULL, "abc", 3) == 511219427u);

    memset(&args, 0, sizeof(args));
    args.thread_safe = 4;
    args.hash_slot_size = 64;
    args.data_free = count_release;
    table = TARN_htable_create(&args, (int)sizeof(args));
    CHECK(table != NULL);
    TARN_htable_print_crtl(table, 0);
    CHECK(TARN_htable_add(table, "one", 3, &one) >= 1);
    CHECK(TARN_htable_add(table, "two", 3, &two) >= 1);
    /* A refused duplicate must leave the stored data alone: the search for "two" below still gives
       &two, not &one. */
    CHECK(TARN_htable_add(table, "two", 3, &one) == -5);
    CHECK(TARN_htable_get_elem_num(table) == 2);
    CHECK(TARN_htable_search(table, "one", 3) == &one);
    CHECK(TARN_htable_search_cb(table, "two", 3, read_data, NULL, &cb_ret) == &two && cb_ret == &two);
    CHECK(TARN_htable_del(table, "one", 3, NULL) == 0 && released == 1);
    CHECK(TARN_htable_del(table, "one", 3, NULL) == -6);
    CHECK(TARN_htable_search(table, "one", 3) == NULL);
    /* Destroy releases the one entry left, "two", which takes the counter from 1 to 2. */
    CHECK(TARN_htable_destroy(table, NULL) == 0 && released == 2);
    puts("c_abi_htable: ok");
    return 0;
}
