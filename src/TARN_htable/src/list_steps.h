// Raw link steps of the intrusive lists, shared by the list functions and by the
// containers that keep their own lists (time lists, queue elements, ring slots).
// They check nothing: the caller knows the neighbours and serialises access.
#pragma once

#include <cassert>
#include <cstdint>

#include "TARN_list.h"

// Link node between the adjacent members prev and next.
static inline void __TARN_list_add(TARN_list_node *node, TARN_list_node *prev, TARN_list_node *next) {
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Join prev and next around whatever stood between them.
static inline void __TARN_list_del(TARN_list_node *prev, TARN_list_node *next) {
    next->prev = prev;
    prev->next = next;
}

// Unlink node and null its links.
static inline void __TARN_list_del_entry(TARN_list_node *node) {
    assert(node->prev->next == node && node->next->prev == node);
    __TARN_list_del(node->prev, node->next);
    node->next = nullptr;
    node->prev = nullptr;
}

// The counted flavour's link steps are the same steps.
static inline void __TARN_list_count_add(TARN_list_node *node, TARN_list_node *prev, TARN_list_node *next) {
    __TARN_list_add(node, prev, next);
}
static inline void __TARN_list_count_del(TARN_list_node *prev, TARN_list_node *next) { __TARN_list_del(prev, next); }
static inline void __TARN_list_count_del_entry(TARN_list_node *node) { __TARN_list_del_entry(node); }

// Count bookkeeping: plain read-modify-write, serialised by the list's user.
static inline void __TARN_list_count_init(int64_t *count) { *count = 0; }
static inline void __TARN_list_count_inc(int64_t *count) { ++*count; }
static inline void __TARN_list_count_dec(int64_t *count) { --*count; }

// A head is a node followed by its count: its address serves as a node.
static inline TARN_list_node *__TARN_list_as_node(TARN_list_head *head) {
    return reinterpret_cast<TARN_list_node *>(head);
}
