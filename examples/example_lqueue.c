/* List queue between two threads: a producer joins jobs at the back of a small
 * bounded queue (waiting for room), a consumer takes them from the front
 * (waiting for work) until it takes the "stop" job. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TARN_lqueue.h"
#include "examples.h"

#define JOBS 5

/* A waiting call waits once; if another thread got there first it reports full
 * (-3) or empty (-5), and the caller simply asks again. */
static int join_job(TARN_lqueue_handle *q, const char *job) {
    int rc;
    while ((rc = TARN_lqueue_join_tail(q, job, (int64_t)strlen(job) + 1)) == -3) {}
    return rc;
}

static void *producer(void *arg) {
    TARN_lqueue_handle *q = arg;
    char job[32];
    int i;
    for (i = 1; i <= JOBS; i++) {
        snprintf(job, sizeof job, "resize image %d", i);
        if (join_job(q, job) != 0) return NULL;
        printf("lqueue: producer joined \"%s\"\n", job);
    }
    join_job(q, "stop");
    return NULL;
}

int example_lqueue(void) {
    TARN_lqueue_handle *q = TARN_lqueue_create(1, 2); /* thread-safe, at most 2 queued jobs */
    pthread_t thread;
    char job[32];
    int64_t len;
    int done = 0, rc;

    if (q == NULL || pthread_create(&thread, NULL, producer, q) != 0) return 1;
    for (;;) {
        len = sizeof job;
        rc = TARN_lqueue_get_head(q, job, &len);
        if (rc == -5) continue; /* woken, but the queue was empty again */
        if (rc != 0) {
            printf("lqueue: get failed: %s\n", TARN_lqueue_strerror(rc));
            break;
        }
        if (strcmp(job, "stop") == 0) break;
        printf("lqueue: consumer took \"%s\" (%lld bytes), %lld still queued\n", job, (long long)len,
               (long long)TARN_lqueue_get_count(q));
        done++;
    }
    pthread_join(thread, NULL);
    len = sizeof job;
    printf("lqueue: %d jobs done, queue now holds %lld (%s)\n", done, (long long)TARN_lqueue_get_count_exactly(q),
           TARN_lqueue_strerror(TARN_lqueue_try_get_head(q, job, &len)));
    TARN_lqueue_destroy(q, NULL, NULL);
    return done == JOBS ? 0 : 1;
}
