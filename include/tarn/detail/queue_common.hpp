// tarn/detail/queue_common.hpp - what the list-queue and ring-queue owners share: the
// release callable of destroy and the trampoline the C destroy calls it through.
#ifndef TARN_DETAIL_QUEUE_COMMON_HPP
#define TARN_DETAIL_QUEUE_COMMON_HPP

#include <cstdint>
#include <exception>
#include <string_view>

#include "callable.hpp"

namespace tarn::detail {

// Called once per element still queued when the queue is destroyed, with the queue's
// own copy of its bytes (valid during the call only).
using queue_release = unique_callable<void(std::string_view)>;

inline std::string_view element_of(const void *data, std::int64_t len) noexcept {
    return std::string_view(static_cast<const char *>(data), static_cast<std::size_t>(len));
}

// free_cb of the C destroy functions; arg is the owner's queue_release. An exception
// from the callable is dropped: destroy goes on with the next element.
inline void release_trampoline(void *data, std::int64_t len, void *arg) noexcept {
    try {
        (*static_cast<const queue_release *>(arg))(element_of(data, len));
    } catch (...) {}
}

} // namespace tarn::detail

#endif // TARN_DETAIL_QUEUE_COMMON_HPP
