/* Hash table walk-through: a one-shot table mapping names to records. */
#include <stdio.h>
#include <string.h>

#include "TARN_htable.h"
#include "examples.h"

struct city {
    const char *name;
    int population_k;
};

static void print_city(const void *key, uint32_t key_size, void *data, void *arg) {
    const struct city *c = data;
    (void)arg;
    printf("  %.*s: %d thousand\n", (int)key_size, (const char *)key, c->population_k);
}

int example_htable(void) {
    static struct city cities[] = {{"Lyon", 522}, {"Porto", 232}, {"Graz", 291}};
    TARN_htable_create_args args;
    TARN_htable_handle *table;
    struct city *found;
    size_t i;
    int failed = 0;

    puts("hash table: a one-shot table with 4 lock stripes and 1024 buckets");
    memset(&args, 0, sizeof(args));
    args.thread_safe = 4;         /* four mutexes */
    args.hash_slot_size = 1024;   /* a power of two */
    table = TARN_htable_create(&args, (int)sizeof(args));
    if (!table) return 1;
    TARN_htable_print_crtl(table, 0); /* no diagnostics on standard error */

    for (i = 0; i < sizeof(cities) / sizeof(cities[0]); ++i)
        failed |= TARN_htable_add(table, cities[i].name, (uint32_t)strlen(cities[i].name), &cities[i]) < 1;
    failed |= TARN_htable_add(table, "Graz", 4, &cities[0]) != -5; /* present: refused, data kept */

    found = TARN_htable_search(table, "Porto", 5);
    printf("  search Porto -> %s\n", found ? found->name : "(none)");
    failed |= found != &cities[1];

    failed |= TARN_htable_del(table, "Lyon", 4, NULL) != 0; /* the data stays ours */
    printf("  %d items after deleting Lyon:\n", TARN_htable_get_elem_num(table));
    TARN_htable_iterate(table, print_city, NULL);
    failed |= TARN_htable_get_elem_num(table) != 2;

    TARN_htable_destroy(table, NULL);
    return failed;
}
