// Copies of short byte strings (queue elements, hash-table keys): those of up
// to kInlineCopyBytes are made inline in a few fixed-size moves, since a call
// into the C library's copy would cost as much as the rest of a join, get or
// insert (and, made under a lock, would hold it that much longer); longer ones
// go to memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn {

// Elements up to this size are copied inline.
inline constexpr uint32_t kInlineCopyBytes = 64;

// Copies n bytes, src and dst apart, as two fixed-size moves of Width bytes that
// overlap in the middle; Width <= n <= 2 * Width.
template <size_t Width>
inline void copy_ends(unsigned char *__restrict dst, const unsigned char *__restrict src, size_t n) {
    std::memcpy(dst, src, Width);
    std::memcpy(dst + n - Width, src + n - Width, Width);
}

// One block copy of n bytes, n at most kInlineCopyBytes.
inline void copy_short(void *dst_v, const void *src_v, size_t n) {
    auto *dst = static_cast<unsigned char *>(dst_v);
    const auto *src = static_cast<const unsigned char *>(src_v);
    if (n == 8) {
        std::memcpy(dst, src, 8);
    } else if (n >= 32) {
        copy_ends<32>(dst, src, n);
    } else if (n >= 16) {
        copy_ends<16>(dst, src, n);
    } else if (n >= 8) {
        copy_ends<8>(dst, src, n);
    } else if (n >= 4) {
        copy_ends<4>(dst, src, n);
    } else if (n > 0) { // 1 to 3 bytes: the first, the middle and the last
        const unsigned char first = src[0], middle = src[n / 2], last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

// One block copy of n bytes.
inline void copy_bytes(void *dst, const void *src, size_t n) {
    if (n > kInlineCopyBytes) std::memcpy(dst, src, n);
    else copy_short(dst, src, n);
}

} // namespace tarn
