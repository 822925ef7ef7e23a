// Small pieces the hash-table tests share: a table handle that destroys its
// table, and a hash that takes a key's first four bytes as its value, so that a
// test chooses the bucket (and stripe) of each key.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "TARN_htable.h"

namespace htable_test {

struct TableDeleter {
    void operator()(TARN_htable_handle *t) const { TARN_htable_destroy(t, nullptr); }
};
using Table = std::unique_ptr<TARN_htable_handle, TableDeleter>;

inline uint32_t IdHash(TARN_htable_handle *, const void *key, uint32_t) {
    uint32_t v;
    std::memcpy(&v, key, 4);
    return v;
}

}  // namespace htable_test
