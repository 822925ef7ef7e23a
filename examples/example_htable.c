/* Hash table walk-through: a one-shot table mapping names to records, then a
 * staged table that keeps at most three sessions and evicts the least recently used. */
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

static const char *last_evicted;

/* Asked before an item is eliminated: consent, and remember which session went. */
static int evict_session(void *data, int reason) {
    printf("  evicting %s (%s)\n", (const char *)data, reason == TARN_HTABLE_REASON_FULL ? "table full" : "expired");
    last_evicted = data;
    return 1;
}

static void print_session(const void *key, uint32_t key_size, void *data, void *arg) {
    (void)data;
    (void)arg;
    printf("  kept %.*s\n", (int)key_size, (const char *)key);
}

static int set_int_opt(TARN_htable_handle *table, int opt, int value) {
    return TARN_htable_set_opt(table, opt, &value, (int)sizeof(value));
}

static int add_session(TARN_htable_handle *table, const char *name) {
    return TARN_htable_add(table, name, (uint32_t)strlen(name), (void *)name) < 1;
}

/* A staged table: born with defaults, given a limit and LRU order, then matured.
 * Once the table is full, every add (and every search) first offers the least
 * recently used item to evict_session. */
static int example_htable_staged(void) {
    TARN_htable_handle *table = TARN_htable_born();
    int failed = 0;

    puts("hash table: a staged LRU table holding at most 3 sessions");
    if (!table) return 1;
    failed |= set_int_opt(table, THO_HASH_SLOT_SIZE, 1024) != 0;
    failed |= set_int_opt(table, THO_MUTEX_NUM, 1) != 0; /* one stripe: one LRU order for the whole table */
    failed |= set_int_opt(table, THO_MAX_ELE_NUM, 3) != 0;
    failed |= set_int_opt(table, THO_EXPIRE_TYPE, TARN_HTABLE_LRU) != 0;
    /* a callback option has a typed setter of its own */
    failed |= TARN_htable_set_opt_expire_notify(table, evict_session) != 0;
    if (failed) {
        TARN_htable_destroy(table, NULL);
        return 1;
    }
    if (TARN_htable_mature(table) != 0) return 1; /* a failed mature has released the table */
    TARN_htable_print_crtl(table, 0);             /* no diagnostics on standard error */

    failed |= add_session(table, "alice");
    failed |= add_session(table, "bob");
    failed |= TARN_htable_search(table, "alice", 5) == NULL; /* alice is now more recent than bob */
    failed |= add_session(table, "carol");                   /* three: the table is full */
    failed |= add_session(table, "dave");                    /* bob, the least recently used, makes room */
    TARN_htable_iterate(table, print_session, NULL);
    failed |= last_evicted == NULL || strcmp(last_evicted, "bob") != 0;
    failed |= TARN_htable_get_elem_num(table) != 3;

    failed |= TARN_htable_destroy(table, NULL) != 0; /* the names are static: nothing to release */
    return failed;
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
    args.thread_safe = 4;       /* four mutexes */
    args.hash_slot_size = 1024; /* a power of two */
    table = TARN_htable_create(&args, (int)sizeof(args));
    if (!table) return 1;
    TARN_htable_print_crtl(table, 0); /* no diagnostics on standard error */

    for (i = 0; i < sizeof(cities) / sizeof(cities[0]); ++i)
        failed |= TARN_htable_add(table, cities[i].name, (uint32_t)strlen(cities[i].name), &cities[i]) < 1;
    failed |= TARN_htable_add(table, "Graz", 4, &cities[0]) != TARN_HTABLE_ERR_EXISTS; /* refused, data kept */

    found = TARN_htable_search(table, "Porto", 5);
    printf("  search Porto -> %s\n", found ? found->name : "(none)");
    failed |= found != &cities[1];

    failed |= TARN_htable_del(table, "Lyon", 4, NULL) != 0; /* the data stays ours */
    printf("  %d items after deleting Lyon:\n", TARN_htable_get_elem_num(table));
    TARN_htable_iterate(table, print_city, NULL);
    failed |= TARN_htable_get_elem_num(table) != 2;

    TARN_htable_destroy(table, NULL);
    return failed | example_htable_staged();
}
