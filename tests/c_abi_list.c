/* The list header as a C99 caller sees it: record layout and every function. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "TARN_list.h"
#include "c_abi_check.h"

/* Passes the same three nodes through the counted functions on one head and then the uncounted
   ones on another, with no allocation: the links live inside nodes on main's stack. */
int main(void) {
    TARN_list_head head, plain;
    TARN_list_node a, b, c;

    CHECK(offsetof(TARN_list_node, next) == 0 && offsetof(TARN_list_node, prev) == sizeof(void *));
    CHECK(offsetof(TARN_list_head, count) == 2 * sizeof(void *) && sizeof(TARN_list_head) == 24);
    CHECK(TARN_LIST_VERSION_INT == 20150529);
    CHECK(strcmp(TARN_list_version_VERSION_20150529, "TARN_list_version_VERSION_20150529") == 0);

    TARN_list_count_init_head(&head);
    TARN_list_count_add(&head, &a);
    TARN_list_count_add_tail(&head, &b);
    TARN_list_count_join_n(&head, &a, &c);
    TARN_list_count_move(&head, &b);
    TARN_list_count_move_tail(&head, &b);
    TARN_list_count_del(&head, &c);
    CHECK(TARN_list_count_join_p(&head, &c, &b) == &c);
    /* Two adds and join_n make 3, the moves change nothing, the delete gives 2 and join_p brings
       back 3. */
    CHECK(TARN_list_count_get_count(&head) == 3 && !TARN_list_count_is_empty(&head));

    /* A planted value: the uncounted functions must leave it alone, so it is still 7 at the end. */
    plain.count = 7;
    TARN_list_init_head(&plain);
    /* A node has one pair of links, so it must leave head before it joins plain. */
    TARN_list_del(&head, &a);
    TARN_list_add(&plain, &a);
    TARN_list_del(&head, &b);
    TARN_list_add_tail(&plain, &b);
    TARN_list_move(&plain, &b);
    TARN_list_move_tail(&plain, &b);
    TARN_list_del(&plain, &a);
    CHECK(TARN_list_join_n(&plain, &b, &a) == &a);
    TARN_list_del(&plain, &a);
    CHECK(TARN_list_join_p(&plain, &a, &b) == &a);
    CHECK(TARN_list_get_count(&plain) == 7 && !TARN_list_is_empty(&plain));
    puts("c_abi_list: ok");
    return 0;
}
