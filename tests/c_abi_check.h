/* CHECK for the C99 callers: on a false condition, print it with its place and
 * make the enclosing function (main) return 1. */
#ifndef TARN_C_ABI_CHECK_H
#define TARN_C_ABI_CHECK_H

#include <stdio.h>

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                  \
        }                                                              \
    } while (0)

#endif
