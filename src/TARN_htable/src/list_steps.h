// Raw link steps of the intrusive lists, shared by the list functions and by the
// containers that keep their own lists (time lists, queue elements, ring slots).
// They check nothing: the caller knows the neighbours and serialises access.
#pragma once

#include <cassert>
#include <cstdint>

#include "TARN_list.h"

// Every link is read and written as a __TARN_list_link. A head is a
// TARN_list_head reached through node pointers, and its owner reads the same
// words as head->next and head->prev: typed as plain node members, the compiler
// may take a store through a node and a load through the head for different
// objects and keep a stale link (it does once the calls are inlined, as under
// link-time optimisation). A link of this type aliases every other access.
typedef TARN_list_node *__attribute__((__may_alias__)) __TARN_list_link;

static inline TARN_list_node *__TARN_list_next(const TARN_list_node *node) {
    return *reinterpret_cast<const __TARN_list_link *>(&node->next);
}
static inline TARN_list_node *__TARN_list_prev(const TARN_list_node *node) {
    return *reinterpret_cast<const __TARN_list_link *>(&node->prev);
}
static inline void __TARN_list_set_next(TARN_list_node *node, TARN_list_node *next) {
    *reinterpret_cast<__TARN_list_link *>(&node->next) = next;
}
static inline void __TARN_list_set_prev(TARN_list_node *node, TARN_list_node *prev) {
    *reinterpret_cast<__TARN_list_link *>(&node->prev) = prev;
}

// Link node between the adjacent members prev and next.
static inline void __TARN_list_add(TARN_list_node *node, TARN_list_node *prev, TARN_list_node *next) {
    __TARN_list_set_prev(next, node);
    __TARN_list_set_next(node, next);
    __TARN_list_set_prev(node, prev);
    __TARN_list_set_next(prev, node);
}

// Join prev and next around whatever stood between them.
static inline void __TARN_list_del(TARN_list_node *prev, TARN_list_node *next) {
    __TARN_list_set_prev(next, prev);
    __TARN_list_set_next(prev, next);
}

// Unlink node and null its links.
static inline void __TARN_list_del_entry(TARN_list_node *node) {
    TARN_list_node *prev = __TARN_list_prev(node);
    TARN_list_node *next = __TARN_list_next(node);
    assert(__TARN_list_next(prev) == node && __TARN_list_prev(next) == node);
    __TARN_list_del(prev, next);
    __TARN_list_set_next(node, nullptr);
    __TARN_list_set_prev(node, nullptr);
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
