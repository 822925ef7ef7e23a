// From an embedded list node back to the record that holds it.
#pragma once

#include <cstddef>

namespace tarn {

// The record of type Record whose member at byte offset Offset is *node.
// Use as record_of<hash_item, offsetof(hash_item, time_link)>(node); the
// offset is a template argument so that each use is checked at compile time
// and costs one subtraction (none when the member comes first).
template <typename Record, std::size_t Offset, typename Node>
inline Record *record_of(Node *node) {
    static_assert(Offset + sizeof(Node) <= sizeof(Record), "the node lies inside the record");
    return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) - Offset);
}

} // namespace tarn
