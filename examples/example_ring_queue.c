/* Ring queue between two threads: a thread-safe ring (one mutex, any number of
 * threads) and a lock-free ring (one producer, one consumer). In both a producer
 * thread joins numbered messages and a consumer thread takes them in order. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "TARN_ring_queue.h"
#include "examples.h"

/* Sends the same numbered messages through a ring twice, once per locking mode, and checks that
   they arrive intact and in sequence. run_pipe builds the ring through make_ring and shares one
   pipe_run record with both threads. It reads the mismatch count and destroys the ring only after
   joining them. */
enum { kMessages = 100000, kShown = 3 };

struct pipe_run {
    TARN_ring_queue_head *rq;
    const char *name;
    /* Written by the consumer alone and read after pthread_join, so it needs no lock or atomic. */
    int out_of_order;
};

static void *produce(void *arg) {
    struct pipe_run *run = arg;
    char msg[32];
    int i;
    for (i = 0; i < kMessages; i++) {
        int len = snprintf(msg, sizeof msg, "message %d", i);
        /* Stepping i back cancels the loop's increment: a join refused at i = 7 leaves 6, and the
           next pass formats message 7 again. */
        if (TARN_ring_queue_join(run->rq, msg, len) != 0) i--; /* thread-safe join waits once: retry */
        else if (i < kShown) printf("ring queue (%s): producer joined \"%s\"\n", run->name, msg);
    }
    return NULL;
}

static void *consume(void *arg) {
    struct pipe_run *run = arg;
    char msg[32], want[32];
    int i;
    for (i = 0; i < kMessages; i++) {
        /* len is reset on every pass because the get overwrites it with the size received.
           Offering 31 of the 32 bytes keeps room for the terminator, which the producer's length
           leaves out. */
        int len = sizeof msg - 1, rc = TARN_ring_queue_get(run->rq, msg, &len);
        if (rc != 0) { /* thread-safe get waits once: retry */
            i--;
            continue;
        }
        msg[len] = '\0';
        snprintf(want, sizeof want, "message %d", i);
        if (strcmp(msg, want) != 0) run->out_of_order++;
        if (i < kShown) printf("ring queue (%s): consumer got \"%s\"\n", run->name, msg);
    }
    return NULL;
}

static TARN_ring_queue_head *make_ring(int thread_safe, int lock_free, int max_num) {
    TARN_ring_queue_head *rq = TARN_ring_queue_born();
    if (!rq) return NULL;
    TARN_ring_queue_set_opt(rq, RQO_THREAD_SAFE, &thread_safe, (int)sizeof thread_safe);
    TARN_ring_queue_set_opt(rq, RQO_MULTI_THREAD_LOCK_FREE, &lock_free, (int)sizeof lock_free);
    TARN_ring_queue_set_opt(rq, RQO_MAX_ELEMENT_NUM, &max_num, (int)sizeof max_num);
    if (TARN_ring_queue_mature(rq) != 0) {
        /* Unlike TARN_htable_mature, a failed mature here leaves the handle for the caller to
           destroy. */
        TARN_ring_queue_destroy(rq, NULL, NULL);
        return NULL;
    }
    return rq;
}

static int run_pipe(const char *name, int thread_safe, int lock_free) {
    struct pipe_run run = {NULL, name, 0};
    pthread_t producer, consumer;
    run.rq = make_ring(thread_safe, lock_free, 256);
    if (!run.rq) return 1;
    pthread_create(&consumer, NULL, consume, &run);
    pthread_create(&producer, NULL, produce, &run);
    /* run lives on this stack frame, so both threads must end before the function returns. */
    pthread_join(producer, NULL);
    pthread_join(consumer, NULL);
    printf("ring queue (%s): %d messages passed through 256 slots, %d out of order, %d left\n", name, kMessages,
           run.out_of_order, TARN_ring_queue_get_count(run.rq));
    TARN_ring_queue_destroy(run.rq, NULL, NULL);
    return run.out_of_order != 0;
}

int example_ring_queue(void) {
    int failed = run_pipe("thread-safe", 1, 0);
    /* The bitwise form runs the second pipe even when the first has failed. */
    failed |= run_pipe("lock-free", 0, 1);
    return failed;
}
