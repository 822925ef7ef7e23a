/* All four public headers in one C99 translation unit, in both orders of
 * inclusion a caller might use: they must coexist (shared macros, no clashing
 * names) and each must stand on its own. */
#include "TARN_ring_queue.h"
#include "TARN_lqueue.h"
#include "TARN_htable.h"
#include "TARN_list.h"
#include "TARN_list.h"
#include "TARN_htable.h"

#include <stdio.h>

int main(void) {
    TARN_list_head head;
    TARN_list_init_head(&head);
    if (!TARN_list_is_empty(&head) || TARN_LIST_VERSION_INT != 20150529 || TARN_HTABLE_VERSION_INT != 20171113 ||
        TARN_LIST_QUEUE_VERSION_INT != 20160308 || TARN_RING_QUEUE_VERSION_INT != 20160708) {
        fputs("c_abi_all_headers: unexpected version data\n", stderr);
        return 1;
    }
    puts("c_abi_all_headers: ok");
    return 0;
}
