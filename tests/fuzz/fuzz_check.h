// What the fuzz targets share: a check that aborts (so libFuzzer keeps the
// input as a crash) with the mismatch it found, and the small helpers that
// decode an input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                                      \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            std::fprintf(stderr, "model mismatch: %s (%s:%d)\n", (what), __FILE__, __LINE__); \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)
