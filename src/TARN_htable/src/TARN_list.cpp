// Intrusive lists: the exported plain and counted operations.
//
// Every operation is one or two of the raw steps in list_steps.h applied to the
// right members. A TARN_list_head begins with the same two links as a node, so
// a head pointer serves wherever a node is expected; the plain operations accept
// a bare node as head as well. Links are read and written only through the
// accessors of list_steps.h. Nothing here locks, allocates or checks.

#include "list_steps.h"

extern "C" {

const int TARN_LIST_VERSION_INT = 20150529;
const char *TARN_list_version_VERSION_20150529 = "TARN_list_version_VERSION_20150529";

void TARN_list_init_head(TARN_list_head *head) noexcept {
    TARN_list_node *self = __TARN_list_as_node(head);
    __TARN_list_set_next(self, self);
    __TARN_list_set_prev(self, self);
}

int64_t TARN_list_get_count(TARN_list_head *head) noexcept { return head->count; }

void TARN_list_add(TARN_list_head *head, TARN_list_node *node) noexcept {
    TARN_list_node *self = __TARN_list_as_node(head);
    __TARN_list_add(node, self, __TARN_list_next(self));
}

void TARN_list_add_tail(TARN_list_head *head, TARN_list_node *node) noexcept {
    TARN_list_node *self = __TARN_list_as_node(head);
    __TARN_list_add(node, __TARN_list_prev(self), self);
}

void TARN_list_del(TARN_list_head *, TARN_list_node *node) noexcept { __TARN_list_del_entry(node); }

void TARN_list_move(TARN_list_head *head, TARN_list_node *node) noexcept {
    __TARN_list_del_entry(node);
    TARN_list_add(head, node);
}

void TARN_list_move_tail(TARN_list_head *head, TARN_list_node *node) noexcept {
    __TARN_list_del_entry(node);
    TARN_list_add_tail(head, node);
}

TARN_list_node *TARN_list_join_n(TARN_list_head *, TARN_list_node *pos, TARN_list_node *node) noexcept {
    __TARN_list_add(node, pos, __TARN_list_next(pos));
    return node;
}

TARN_list_node *TARN_list_join_p(TARN_list_head *, TARN_list_node *node, TARN_list_node *pos) noexcept {
    __TARN_list_add(node, __TARN_list_prev(pos), pos);
    return node;
}

int TARN_list_is_empty(TARN_list_head *head) noexcept {
    TARN_list_node *self = __TARN_list_as_node(head);
    TARN_list_node *next = __TARN_list_next(self);
    return next == self && __TARN_list_prev(self) == next;
}

void TARN_list_count_init_head(TARN_list_head *head) noexcept {
    TARN_list_init_head(head);
    __TARN_list_count_init(&head->count);
}

int64_t TARN_list_count_get_count(TARN_list_head *head) noexcept { return head->count; }

void TARN_list_count_add(TARN_list_head *head, TARN_list_node *node) noexcept {
    TARN_list_add(head, node);
    __TARN_list_count_inc(&head->count);
}

void TARN_list_count_add_tail(TARN_list_head *head, TARN_list_node *node) noexcept {
    TARN_list_add_tail(head, node);
    __TARN_list_count_inc(&head->count);
}

void TARN_list_count_del(TARN_list_head *head, TARN_list_node *node) noexcept {
    __TARN_list_count_del_entry(node);
    __TARN_list_count_dec(&head->count);
}

// A counted move relinks a node within one counted list, so no count changes.
void TARN_list_count_move(TARN_list_head *head, TARN_list_node *node) noexcept { TARN_list_move(head, node); }

void TARN_list_count_move_tail(TARN_list_head *head, TARN_list_node *node) noexcept { TARN_list_move_tail(head, node); }

TARN_list_node *TARN_list_count_join_n(TARN_list_head *head, TARN_list_node *pos, TARN_list_node *node) noexcept {
    TARN_list_join_n(head, pos, node);
    __TARN_list_count_inc(&head->count);
    return node;
}

TARN_list_node *TARN_list_count_join_p(TARN_list_head *head, TARN_list_node *node, TARN_list_node *pos) noexcept {
    TARN_list_join_p(head, node, pos);
    __TARN_list_count_inc(&head->count);
    return node;
}

int TARN_list_count_is_empty(TARN_list_head *head) noexcept { return TARN_list_is_empty(head); }

} // extern "C"
